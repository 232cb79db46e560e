// The receive buffer under arbitrary bytes from the instrument, in reads of arbitrary sizes.
// Input: a flags byte (bit 0: streaming), then chunks, each a length byte followed by up to that
// many bytes; every chunk is one pass's read, and a few empty passes follow the last.
// Checks that the positions stay inside the buffer and that every pass makes progress or waits
// for an incomplete message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/device_context.h"
#include "engine/receiver.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkPositions(const vesk::DeviceContext& c) {
    check(c.rxRead >= 0 && c.rxRead <= c.rxWrite && c.rxWrite <= vesk::kRxBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::DeviceContext& c = vesk::ctx();
    c.rxRead = 0;
    c.rxWrite = 0;
    if (size == 0) return 0;
    c.streaming = (data[0] & 1) != 0;
    size_t pos = 1;
    while (pos < size) {
        size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        vesk::receiveStep(data + pos, static_cast<int32_t>(length));
        pos += length;
        checkPositions(c);
    }
    // With nothing more arriving, every pass handles one message until only an incomplete one
    // (or nothing) is left.
    for (int passes = 0; passes <= vesk::kRxBufferSize; ++passes) {
        const int32_t before = c.rxRead;
        vesk::receiveStep(nullptr, 0);
        checkPositions(c);
        if (c.rxRead == before) {
            const int32_t unread = c.rxWrite - c.rxRead;
            check(unread == 0 || unread < vesk::messageLength(c.rxBuffer[c.rxRead]));
            break;
        }
    }
    return 0;
}
