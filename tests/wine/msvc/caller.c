/* A C caller built for the MSVC target (clang, lld-link) against VESK_SDK.lib, with no C library:
 * only the public header and the few kernel32 functions declared here. Exits 0 when the exports
 * answer as documented with no instrument present. Built once with /DELAYLOAD:VESK_SDK.dll, where
 * delay_helper.c resolves the imports at their first call. */
#include "vesk_sdk.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The compiler references this marker in any program using floating point; the C library that
 * would define it is absent. */
int _fltused = 0;

static int sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static int connectNotices = 0;

static void VESK_CALL onConnect(bool connected) {
    if (!connected) ++connectNotices;
}

void __cdecl callerEntry(void) {
    unsigned int failures = 0;
    if (!sameText(GetSDKVersion(), VESK_EXPECTED_VERSION)) failures |= 1u;
    if (SetAmplitude(200.0) != -1) failures |= 2u; /* not connected yet */
    if (GetAmplitude() != 100.0) failures |= 4u;   /* the default, through a double return */
    RegistConnectCB(onConnect);
    if (InitVESK()) failures |= 8u;           /* nothing to connect to */
    if (connectNotices != 1) failures |= 16u; /* the callback crossed back as cdecl */
    RegistConnectCB(0);
    ExitProcess(failures);
}
