// Binary waveform files: any bytes at all.
#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string& path = loader_fuzz::writeInput(data, size);
    loader_fuzz::checkBuffer(LoadEEGbin(path.c_str()), 5000.0);
    return 0;
}
