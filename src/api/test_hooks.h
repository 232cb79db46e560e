// Entry points for the library's own tests and tools. Not exported from the shared library.
#pragma once

#include <cstdint>

namespace vesk {

// Points discovery at a test device tree (see platformSetDeviceRoots).
void testSetDeviceRoots(const char* sysRoot, const char* devRoot);

// Feeds one device-change message to the monitor thread, as the system would. False when the
// monitor is not running.
bool testInjectDeviceChange();

// Probes one named port directly, as InitVESK would after discovery, and makes it the
// connection (for systems on which discovery cannot see a test port).
bool testConnectToPort(const char* portName);

}  // namespace vesk
