// The entry point of VESK_SDK.dll, in front of the C runtime's (DllMainCRTStartup).
//
// When the process exits (DLL_PROCESS_DETACH with a non-null reserved pointer), ExitProcess has
// already ended the library's receive and monitor threads wherever they were: possibly inside
// the threading runtime, holding one of its locks, which is then never released. Seen under Wine
// on x86: a thread ended while being started (in pthread_create's start-up and std::thread's
// detach) left a runtime mutex locked, and the runtime's teardown of this DLL (an exit-table
// handler run from DllMainCRTStartup, in _pth_remove_use_for_key) waited on it for ever; about
// one exit in a thousand right after InitVESK hung so. At process exit the library therefore lets
// the runtime tear nothing down: the system reclaims its memory and handles. A FreeLibrary before
// the library ever started a thread (afterwards it is pinned and never unloaded) tears down
// normally.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI VeskDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(instance, reason, reserved);
}
