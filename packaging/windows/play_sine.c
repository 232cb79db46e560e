/* Connects to the instrument, plays a 10 Hz sine of 500 uV for two seconds, then closes.
 *   MSVC:   cl /nologo play_sine.c /I ..\include ..\x64\VESK_SDK.lib   (or ..\x86\ for 32-bit)
 *   MinGW:  gcc play_sine.c -I../include ../x64/VESK_SDK.lib -o play_sine.exe
 * VESK_SDK.dll of the same bitness goes beside play_sine.exe. */
#include <stdio.h>
#include <windows.h>

#include "vesk_sdk.h"

static volatile LONG frames; /* TimeAmpCallback runs on the library's receive thread */

static void VESK_CALL onConnect(bool connected) {
    printf("instrument %s\n", connected ? "connected" : "gone");
}

static void VESK_CALL onFrame(double time, double amplitude) {
    (void)time;
    (void)amplitude;
    InterlockedIncrement(&frames);
}

int main(void) {
    printf("VESK SDK %s\n", GetSDKVersion());
    RegistConnectCB(onConnect);
    RegisterTimeAmpCB(onFrame);
    if (!InitVESK()) {
        fprintf(stderr, "no instrument found\n");
        return 1;
    }
    printf("port %s, serial %s\n", GetUSBPort(), GetSerialNo() ? GetSerialNo() : "?");
    int32_t rc = SetFrequency(10.0);       /* Hz */
    if (rc == 0) rc = SetAmplitude(500.0); /* uV peak to peak */
    if (rc == 0) rc = SetOutputFunc(1);    /* sine */
    if (rc == 0) Sleep(2000);
    printf("result %d, %ld frames played\n", (int)rc, (long)frames);
    RegistConnectCB(NULL); /* no reconnection by the monitor after the close */
    CloseVESK();           /* restores the defaults; about 1.1 s */
    return rc == 0 ? 0 : 2;
}
