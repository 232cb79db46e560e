// The shipped VESK_SDK.dll itself, loaded as a host would load it. The harness passes its path in
// VESK_DLL_PATH.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace {

using InitFunction = bool(__cdecl*)();
using TextFunction = const char*(__cdecl*)();

template <typename F>
F exported(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(SharedLibrary, LoadsAloneAndStaysMappedAfterAConnectionAttempt) {
    const char* path = std::getenv("VESK_DLL_PATH");
    ASSERT_NE(path, nullptr) << "no VESK_DLL_PATH";
    // Its imports are looked for in its own directory first, as for a host that ships it beside
    // the program; nothing but the DLL is there.
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    auto version = exported<TextFunction>(module, "GetSDKVersion");
    auto init = exported<InitFunction>(module, "InitVESK");
    ASSERT_NE(version, nullptr);
    ASSERT_NE(init, nullptr);
    EXPECT_STREQ(version(), "1.5.7");
    EXPECT_EQ(exported<TextFunction>(module, "testConnectToPort"), nullptr);
    EXPECT_FALSE(init());  // no instrument listed; the receive thread is now running

    // The attempt pinned the library: its threads' code stays mapped however often the host
    // lets go (the runtime holds a few references of its own for threads with thread-local
    // destructors, so one FreeLibrary alone would not tell).
    for (int i = 0; i < 16; ++i) FreeLibrary(module);
    HMODULE still = nullptr;
    EXPECT_TRUE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "VESK_SDK.dll", &still));
    EXPECT_EQ(still, module);
}

}  // namespace
