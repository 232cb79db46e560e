// WFDB records: the input is a header, a zero byte, then the signal file "r.dat" (the header's
// own name is r.hea; a multi-segment header may name r itself). The first byte picks the signal.
#include <cstring>

#include "recording_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    const void* zero = std::memchr(rest, 0, restSize);
    const size_t headerSize =
        zero == nullptr ? restSize : static_cast<size_t>(static_cast<const uint8_t*>(zero) - rest);
    const size_t dataOffset = zero == nullptr ? restSize : headerSize + 1;
    const std::u16string header = recording_fuzz::writeFile("r.hea", rest, headerSize);
    recording_fuzz::writeFile("r.dat", rest + dataOffset, restSize - dataOffset);
    recording_fuzz::describeAndLoad(header, data[0]);
    return 0;
}
