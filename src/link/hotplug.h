// The hot-plug monitor: a thread of its own that hears device changes and drops or re-makes the
// connection.
#pragma once

#include <cstdint>

namespace vesk {

// Enters the device-change handler into handlerMap and starts the monitor thread, detached.
// Called once per process, by InitVESK.
void startMonitor();

// The monitor's window procedure: looks the message up in handlerMap and runs its handler.
void dispatchMonitorMessage(uint32_t message, uintptr_t wordParam, intptr_t longParam);

// The device-change handler.
void onDeviceChange(uint32_t message, uintptr_t wordParam, intptr_t longParam);

}  // namespace vesk
