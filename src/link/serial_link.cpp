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

namespace {

// 0: not in an operation. kNoConnection: in one that began with no connection.
constexpr uint64_t kNoConnection = UINT64_MAX;
thread_local uint64_t operationGeneration = 0;
thread_local uint64_t probeGeneration = 0;  // 0: not probing

// The port this thread may use; portMutex held.
bool mayUse(const DeviceContext& c) {
    if (!c.port) return false;
    if (probeGeneration != 0) return c.portGeneration == probeGeneration;
    if (!c.portValid.load(std::memory_order_relaxed)) return false;
    return operationGeneration == 0 || operationGeneration == c.portGeneration;
}

}  // namespace

void beginOperation() {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    operationGeneration =
        c.port && c.portValid.load(std::memory_order_relaxed) ? c.portGeneration : kNoConnection;
}

void endOperation() {
    operationGeneration = 0;
}

bool operationConnected() {
    DeviceContext& c = ctx();
    if (operationGeneration == 0) return c.portValid.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(c.portMutex);
    return c.port && c.portValid.load(std::memory_order_relaxed) &&
           operationGeneration == c.portGeneration;
}

std::shared_ptr<PlatformPort> currentPort(uint64_t* generation) {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    if (!mayUse(c)) return nullptr;
    if (generation != nullptr) *generation = c.portGeneration;
    return c.port;
}

void installPort(PlatformPort* opened) {
    DeviceContext& c = ctx();
    std::shared_ptr<PlatformPort> replaced;  // closed after the mutex is released
    std::lock_guard<std::mutex> guard(c.portMutex);
    replaced = std::move(c.port);
    c.port = std::shared_ptr<PlatformPort>(opened, platformClosePort);
    probeGeneration = ++c.portGeneration;
    c.portValid.store(false, std::memory_order_release);
}

bool markConnected() {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    const uint64_t probed = probeGeneration;
    probeGeneration = 0;
    if (!c.port || c.portGeneration != probed) return false;
    c.portValid.store(true, std::memory_order_release);
    if (operationGeneration != 0) operationGeneration = probed;
    return true;
}

void endProbe() {
    probeGeneration = 0;
}

bool probeStillOpen() {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    return probeGeneration != 0 && c.port && c.portGeneration == probeGeneration;
}

std::shared_ptr<PlatformPort> takePort(uint64_t generation) {
    DeviceContext& c = ctx();
    std::lock_guard<std::mutex> guard(c.portMutex);
    if (generation == 0) {
        if (!mayUse(c)) return nullptr;
    } else if (!c.port || c.portGeneration != generation) {
        return nullptr;  // that connection has already ended
    }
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
    uint64_t generation = 0;
    std::shared_ptr<PlatformPort> port = currentPort(&generation);
    if (!port) return 0;  // no connection, or not the one this write was made for
    sweepWriteSlots(c);

    int32_t remaining = length;
    int zeroRuns = 0;
    while (remaining > 0) {
        int index = takeFreeSlot(c);
        PlatformWrite* write = platformStartWrite(port.get(), data, remaining);
        if (write == nullptr) {
            // Refused: the instrument is gone.
            dropLink(generation);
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
