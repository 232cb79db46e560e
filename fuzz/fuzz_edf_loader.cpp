// EDF files: the first input byte picks the signal (-128..127), the rest is the file.
#include <limits>

#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto signal = static_cast<int8_t>(data[0]);
    const std::u16string& path = loader_fuzz::writeInput(data + 1, size - 1);
    // Calibrated values are finite but not limited.
    loader_fuzz::checkBuffer(LoadEEGedf(path.c_str(), signal),
                             std::numeric_limits<double>::infinity());
    return 0;
}
