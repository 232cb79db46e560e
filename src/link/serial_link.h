// The byte transport to the instrument's serial port, and the write-slot table of outstanding
// writes. No framing: each command and reply is a raw byte sequence of a fixed length.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace vesk {

// The open port, shared so that a close never pulls it from under a read or write in progress:
// the port is closed when the last holder lets go. All three take portMutex for a moment.
void installPort(PlatformPort* opened);       // makes `opened` the connection's port
std::shared_ptr<PlatformPort> takePort();     // removes the port (null if none) for closing
std::shared_ptr<PlatformPort> currentPort();  // a reference to the port, or null

// Opens the port for the probe; null when it is not usable (see platformOpenPort).
PlatformPort* openPort(const char* name);

// Writes `length` bytes. The caller holds linkLock around the call. Returns the bytes counted as
// written: `length` on success, fewer when the system refused a request (the link is then
// dropped), 0 when no connection is open. Non-blocking mode counts a request as written once the
// system accepted it; blocking mode waits for each request and sends the rest of a short one
// again (at most kBlockingZeroWrites requests in a row that move no byte).
int32_t writePort(int32_t length, const uint8_t* data, bool wait);

// Takes linkLock, calls writePort once and releases it: the way every command is sent.
int32_t sendToInstrument(const uint8_t* data, int32_t length, bool wait = false);

// Places up to `length` received bytes into `buffer`; never waits. 0 when nothing arrived, the
// read failed, or no connection is open. Takes no lock.
int32_t readPort(int32_t length, uint8_t* buffer);

// Empties the write-slot table without releasing the records to the system's care (they are
// handed back to the platform, which frees them once the system is done with them).
void emptyWriteSlots();

constexpr int kBlockingZeroWrites = 3;

}  // namespace vesk
