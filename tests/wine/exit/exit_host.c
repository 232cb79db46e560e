/* A host that exits at once after InitVESK, many times over. Run without arguments, it starts
 * itself as a child again and again (without callbacks, with callbacks, and with InitVESK still
 * running on another thread; exiting 0 to 975 us after it, in steps of 25 us) and waits for each
 * child to exit with the code it chose; a child that has not exited after 20 s counts as hung.
 * Prints "N exits, N hung, N failed" and exits 0 only when every child exited cleanly. The child
 * links VESK_SDK.dll through its import library, as a host program does. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "vesk_sdk.h"

enum { kChildExitCode = 37, kRuns = 120, kHangMs = 20000 };

static void VESK_CALL onConnect(bool connected) {
    (void)connected;
}

static void VESK_CALL onTimeAmp(double t, double amplitude) {
    (void)t;
    (void)amplitude;
}

static DWORD WINAPI connectThread(LPVOID unused) {
    (void)unused;
    InitVESK();
    return 0;
}

/* mode 0: InitVESK, no callbacks; 1: with callbacks; 2: with callbacks, InitVESK on a thread of
 * its own, so that the exit can also fall inside it. */
/* delaySteps: 25 us each. */
static int child(int delaySteps, int mode) {
    if (mode >= 1) {
        RegistConnectCB(onConnect);
        RegisterTimeAmpCB(onTimeAmp);
    }
    if (mode == 2) {
        HANDLE thread = CreateThread(NULL, 0, connectThread, NULL, 0, NULL);
        if (thread != NULL) CloseHandle(thread);
    } else {
        InitVESK();
    }
    /* A busy wait: Sleep's granularity would miss the first milliseconds of the threads. */
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 40000 < delaySteps * frequency.QuadPart);
    return kChildExitCode; /* returning from main is ExitProcess with the library's threads running
                            */
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "child") == 0) return child(atoi(argv[2]), atoi(argv[3]));

    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    int runs = argc > 1 ? atoi(argv[1]) : kRuns;
    int exits = 0, hung = 0, failed = 0;
    for (int i = 0; i < runs; ++i) {
        char command[MAX_PATH + 64];
        snprintf(command, sizeof command, "\"%s\" child %d %d", self, i % 40, (i / 40) % 3);
        STARTUPINFOA startup;
        PROCESS_INFORMATION process;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
            printf("cannot start a child: error %lu\n", GetLastError());
            return 2;
        }
        DWORD code = 0;
        if (WaitForSingleObject(process.hProcess, kHangMs) != WAIT_OBJECT_0) {
            ++hung;
            printf("run %d (%s) hung\n", i, command);
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
        } else if (!GetExitCodeProcess(process.hProcess, &code) || code != kChildExitCode) {
            ++failed;
            printf("run %d (%s) exited with 0x%lx\n", i, command, code);
        } else {
            ++exits;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    printf("%d exits, %d hung, %d failed\n", exits, hung, failed);
    return hung == 0 && failed == 0 ? 0 : 1;
}
