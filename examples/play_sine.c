/* Connects to the instrument, plays a 10 Hz sine of 500 µV for two seconds, then closes. */
#include <stdatomic.h>
#include <stdio.h>
#include <threads.h>
#include <vesk_sdk.h>

static atomic_int frames; /* TimeAmp runs on the library's receive thread */

static void VESK_CALL onConnect(bool connected) {
    printf("instrument %s\n", connected ? "connected" : "gone");
}
static void VESK_CALL onFrame(double time, double amplitude) {
    (void)time, (void)amplitude;
    ++frames;
}

int main(void) {
    printf("VESK SDK %s\n", GetSDKVersion());
    RegistConnectCB(onConnect);
    RegisterTimeAmpCB(onFrame);
    if (!InitVESK()) return fprintf(stderr, "no instrument found\n"), 1;
    printf("port %s, serial %s\n", GetUSBPort(), GetSerialNo() ? GetSerialNo() : "?");
    int32_t rc = SetFrequency(10.0);       /* Hz */
    if (rc == 0) rc = SetAmplitude(500.0); /* µV peak to peak */
    if (rc == 0) rc = SetOutputFunc(1);    /* sine */
    if (rc == 0) thrd_sleep(&(struct timespec){.tv_sec = 2}, NULL);
    printf("result %d, %d frames played\n", (int)rc, atomic_load(&frames));
    CloseVESK(); /* restores the defaults; about 1.1 s */
    return rc == 0 ? 0 : 2;
}
