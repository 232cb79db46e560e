// The byte transport to the instrument and the table of outstanding writes.
//
// Writes are asynchronous requests. A non-blocking write hands the bytes to the system and counts
// them as written at once; the request's record stays in `writeSlots` until a later write finds it
// complete (the sweep), so completions are collected lazily and a 3200-byte sample block never
// waits for the USB transfer. A blocking write waits for its request and sends what the device did
// not take (a request completes short when the device takes nothing for 1000 ms) as a new request.
//
// At most 255 records are ever in the table (indices 0..254). When a write would need a 256th
// entry, the table is emptied: its records are handed back to the platform, which frees each one
// only when the system can no longer write into it.
//
// The system refusing a request means the device is gone: the link is dropped once, here.
#include "link/serial_link.h"

#include "api/connection.h"
#include "api/device_context.h"
#include "platform/platform.h"

namespace vesk {

namespace {

void sweepWriteSlots(DeviceContext& c) {
    for (int i = 0; i < c.writeSlotCount; ++i) {
        PlatformWrite* write = c.writeSlots[i];
        if (write == nullptr) continue;
        int32_t transferred = 0;
        if (platformPollWrite(write, false, &transferred) == WriteState::Done) {
            platformReleaseWrite(write);
            c.writeSlots[i] = nullptr;
        }
    }
    while (c.writeSlotCount > 0 && c.writeSlots[c.writeSlotCount - 1] == nullptr) {
        --c.writeSlotCount;
    }
}

int takeFreeSlot(DeviceContext& c) {
    for (;;) {
        for (int i = 0; i < c.writeSlotCount; ++i) {
            if (c.writeSlots[i] == nullptr) return i;
        }
        int index = c.writeSlotCount++;
        if (c.writeSlotCount < kWriteSlotTableSize) return index;
        emptyWriteSlots();
    }
}

}  // namespace

std::shared_ptr<PlatformPort> currentPort() {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    return c.port;
}

void installPort(PlatformPort* opened) {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    c.port = std::shared_ptr<PlatformPort>(opened, platformClosePort);
    c.portValid.store(true, std::memory_order_release);
}

std::shared_ptr<PlatformPort> takePort() {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    std::shared_ptr<PlatformPort> old = std::move(c.port);
    c.port.reset();
    c.portValid.store(false, std::memory_order_release);
    return old;
}

PlatformPort* openPort(const char* name) {
    return platformOpenPort(name);
}

void emptyWriteSlots() {
    DeviceContext& c = ctx();
    for (PlatformWrite*& write : c.writeSlots) {
        if (write != nullptr) platformReleaseWrite(write);
        write = nullptr;
    }
    c.writeSlotCount = 0;
}

int32_t writePort(int32_t length, const uint8_t* data, bool wait) {
    DeviceContext& c = ctx();
    std::shared_ptr<PlatformPort> port = currentPort();
    if (!port) return 0;
    sweepWriteSlots(c);

    int32_t remaining = length;
    int zeroRuns = 0;
    while (remaining > 0) {
        int index = takeFreeSlot(c);
        PlatformWrite* write = platformStartWrite(port.get(), data, remaining);
        if (write == nullptr) {
            // Refused: the instrument is gone.
            dropLink();
            return length - remaining;
        }
        c.writeSlots[index] = write;
        int32_t counted = remaining;
        if (wait) {
            counted = 0;
            platformPollWrite(write, true, &counted);
            // A request that moved nothing while the port stays open would be repeated for
            // ever; give up after a few.
            if (counted <= 0) {
                counted = 0;
                if (++zeroRuns >= kBlockingZeroWrites) return length - remaining;
            } else {
                zeroRuns = 0;
            }
        }
        data += counted;
        remaining -= counted;
    }
    return length;
}

int32_t sendToInstrument(const uint8_t* data, int32_t length, bool wait) {
    LibraryLock guard(ctx().linkLock);
    return writePort(length, data, wait);
}

int32_t readPort(int32_t length, uint8_t* buffer) {
    std::shared_ptr<PlatformPort> port = currentPort();
    if (!port) return 0;
    return platformReadPort(port.get(), buffer, length);
}

}  // namespace vesk
