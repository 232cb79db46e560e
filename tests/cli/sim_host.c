/* A host program written against the shipped shared library and nothing else: connects, streams a
 * sine, and keeps streaming across an unplug and a replug of the instrument. Under `vesk sim --`
 * it finds the virtual instrument through the library's ordinary discovery.
 *
 *   vesk_sim_host_example [SECONDS]
 *
 * Prints one line per connection change ("connected" / "disconnected") and, at the end, how many
 * times each happened; exits 0 when it was connected at the end and saw at least one drop and
 * one reconnection, 1 otherwise, 3 when no instrument was found. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vesk_sdk.h"

static atomic_int connects;
static atomic_int drops;
static atomic_bool connected;
static atomic_long frames;

static void VESK_CALL onConnect(bool up) {
    atomic_store(&connected, up);
    if (up) {
        atomic_fetch_add(&connects, 1);
    } else {
        atomic_fetch_add(&drops, 1);
    }
    printf("%s\n", up ? "connected" : "disconnected");
    fflush(stdout);
}

static void VESK_CALL onTimeAmp(double time, double amplitude) {
    (void)time;
    (void)amplitude;
    atomic_fetch_add(&frames, 1);
}

static void pause10ms(void) {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    RegistConnectCB(onConnect);
    RegisterTimeAmpCB(onTimeAmp);
    if (!InitVESK()) {
        printf("no instrument\n");
        return 3;
    }
    printf("port %s serial %s\n", GetUSBPort(), GetSerialNo() ? GetSerialNo() : "?");
    fflush(stdout);
    SetAmplitude(500);
    SetOutputFunc(1);
    int streamingAgain = 0;
    long framesAtReconnect = -1;
    int lastConnects = atomic_load(&connects);
    for (long ticks = 0; ticks < (long)(seconds * 100); ++ticks) {
        pause10ms();
        int now = atomic_load(&connects);
        if (now != lastConnects && atomic_load(&connected)) {
            /* After a replug the settings are still ours; start the output again. */
            lastConnects = now;
            SetOutputFunc(0);
            SetOutputFunc(1);
            framesAtReconnect = atomic_load(&frames);
        }
        if (framesAtReconnect >= 0 && atomic_load(&frames) > framesAtReconnect + 100) {
            streamingAgain = 1;
        }
    }
    const int ok = atomic_load(&connected) && atomic_load(&drops) >= 1 &&
                   atomic_load(&connects) >= 2 && streamingAgain;
    printf("connects %d drops %d frames %ld streaming after replug %s\n", atomic_load(&connects),
           atomic_load(&drops), atomic_load(&frames), streamingAgain ? "yes" : "no");
    CloseVESK();
    return ok ? 0 : 1;
}
