// Windows source of device-change notifications: a hidden top-level window on the monitor
// thread. Top-level windows receive the system's WM_DEVICECHANGE broadcasts (DBT_DEVNODES_CHANGED
// whenever a device comes or goes) without any registration; the window is never shown.
//
// One plug or unplug of a USB serial device is a burst of WM_DEVICECHANGE messages (the device,
// its interfaces and its port each change the device tree, and DBT_DEVNODES_CHANGED comes once
// per change). The burst is one change: every WM_DEVICECHANGE (re)starts a one-shot timer of
// kBurstQuietMs, unless the burst began kBurstLongestMs ago, and when the timer fires the
// handlers see one WM_DEVICECHANGE with the parameters of the last message. The system still gets
// the default answer for every message at once.
#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/platform.h"

namespace vesk {

namespace {

constexpr size_t kClassNameCapacity = 128;  // 127 characters and the end mark
// IDI_APPLICATION and IDC_ARROW as wide resource names (the plain macros follow UNICODE).
constexpr WORD kApplicationIconId = 32512;
constexpr WORD kArrowCursorId = 32512;
constexpr UINT kDeviceChange = 0x0219;  // WM_DEVICECHANGE
constexpr UINT_PTR kBurstTimer = 0x5645;
constexpr UINT kBurstQuietMs = 100;
constexpr ULONGLONG kBurstLongestMs = 1000;

std::atomic<MonitorDispatch> monitorDispatch{nullptr};
std::atomic<HWND> monitorWindow{nullptr};

// The burst being held, on the monitor thread only.
bool burstOpen = false;
ULONGLONG burstFirst = 0;
WPARAM burstWordParam = 0;
LPARAM burstLongParam = 0;

LRESULT CALLBACK monitorWindowProc(HWND window, UINT message, WPARAM wordParam, LPARAM longParam) {
    MonitorDispatch dispatch = monitorDispatch.load(std::memory_order_acquire);
    if (message == kDeviceChange) {
        const ULONGLONG now = GetTickCount64();
        if (!burstOpen) burstFirst = now;
        burstOpen = true;
        burstWordParam = wordParam;
        burstLongParam = longParam;
        if (now - burstFirst < kBurstLongestMs)
            SetTimer(window, kBurstTimer, kBurstQuietMs, nullptr);
    } else if (message == WM_TIMER && wordParam == kBurstTimer) {
        KillTimer(window, kBurstTimer);
        burstOpen = false;
        if (dispatch != nullptr) {
            dispatch(kDeviceChange, static_cast<uintptr_t>(burstWordParam),
                     static_cast<intptr_t>(burstLongParam));
        }
        return 0;
    } else if (dispatch != nullptr) {
        dispatch(message, static_cast<uintptr_t>(wordParam), static_cast<intptr_t>(longParam));
    }
    // The system always gets the default answer, also for device changes.
    return DefWindowProcW(window, message, wordParam, longParam);
}

}  // namespace

bool platformRunMonitorLoop(int32_t portNumber, MonitorDispatch dispatch) {
    monitorDispatch.store(dispatch, std::memory_order_release);
    wchar_t className[kClassNameCapacity];
    std::swprintf(className, kClassNameCapacity, L"MsgMonitorWndKOLT%d", portNumber);
    HINSTANCE instance = GetModuleHandleW(nullptr);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = monitorWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(kApplicationIconId));
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(kArrowCursorId));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = className;
    windowClass.hIconSm = LoadIconW(nullptr, MAKEINTRESOURCEW(kApplicationIconId));
    if (RegisterClassExW(&windowClass) == 0) return false;

    HWND window =
        CreateWindowExW(0, className, L"title", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return false;
    monitorWindow.store(window, std::memory_order_release);

    MSG message;
    // -1 (an error of the wait) is handled like a message; only WM_QUIT (0) ends the loop, and
    // nothing posts it.
    while (GetMessageW(&message, nullptr, 0, 0) != 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

bool platformPostMonitorMessage(uint32_t message, uintptr_t wordParam, intptr_t longParam) {
    HWND window = monitorWindow.load(std::memory_order_acquire);
    if (window == nullptr) return false;
    return PostMessageW(window, message, static_cast<WPARAM>(wordParam),
                        static_cast<LPARAM>(longParam)) != 0;
}

}  // namespace vesk
