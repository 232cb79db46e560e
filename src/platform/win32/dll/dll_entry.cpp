// The entry point of VESK_SDK.dll, in front of the C runtime's (DllMainCRTStartup).
//
// When the process exits (DLL_PROCESS_DETACH with a non-null reserved pointer), ExitProcess has
// already ended the library's receive and monitor threads wherever they were: possibly inside
// the C runtime, the heap or the threading runtime, holding a lock that will never be released.
// The runtime's teardown of this DLL would then run its static and thread-local destructors,
// and those take such locks (the heap's, the thread-key table's), so a host that exited soon
// after InitVESK could hang or crash on the way out. At process exit the library therefore
// does nothing: the system reclaims its memory and handles. A FreeLibrary before the library
// ever started a thread (afterwards it is pinned and never unloaded) tears down normally.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI VeskDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(instance, reason, reserved);
}
