// Small Windows services: thread names and keeping the library mapped.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace vesk {

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

}  // namespace

// SetThreadDescription exists from Windows 10 1607 on; it is looked up so that the library still
// loads on older systems, where threads simply stay unnamed.
void platformNameThisThread(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr || name == nullptr) return;
    auto setDescription = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (setDescription == nullptr) return;
    std::wstring wide;
    for (const char* at = name; *at != '\0'; ++at) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*at)));
    }
    setDescription(GetCurrentThread(), wide.c_str());
}

// The receive and monitor threads are never stopped, so the DLL must never be unmapped under
// them: the first connection attempt pins it (a FreeLibrary by the host then leaves it loaded).
// Not done in DllMain, where the loader lock is held.
void platformPinLibrary() {
    static std::atomic<bool> pinned{false};
    if (pinned.load(std::memory_order_acquire)) return;
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&platformPinLibrary)),
                           &self)) {
        pinned.store(true, std::memory_order_release);
    }
}

}  // namespace vesk
