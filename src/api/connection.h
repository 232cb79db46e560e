// The connection operations that other parts of the library use.
#pragma once

#include <cstdint>

namespace vesk {

// True while connected: a port whose handshake has finished, and, inside an operation (see
// serial_link.h), still the connection the operation began with. False during a probe for
// everyone but the probing thread's own reads and writes, which do not ask.
bool isConnected();

// The one link-drop procedure: closes the port, clears linkUpEvent and lynx2Variant, and tells
// ConnectCallback 0. `generation` names the connection to end (0: this thread's, see takePort);
// nothing happens when it has already ended. Safe on any thread, with or without linkLock held.
void dropLink(uint64_t generation = 0);

// Starts the receive thread once per process.
void ensureReceiverStarted();

}  // namespace vesk
