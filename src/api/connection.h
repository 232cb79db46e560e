// The connection operations that other parts of the library use.
#pragma once

namespace vesk {

// True while a port is open.
bool isConnected();

// The one link-drop procedure: closes the port, clears linkUpEvent and lynx2Variant, and tells
// ConnectCallback 0. Does nothing when no connection is open. Safe on any thread, with or
// without linkLock held.
void dropLink();

// Starts the receive thread once per process.
void ensureReceiverStarted();

}  // namespace vesk
