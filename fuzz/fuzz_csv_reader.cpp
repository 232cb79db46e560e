// CSV and TSV tables: the first byte picks the column; the rest is the file.
#include "recording_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::u16string path = recording_fuzz::writeFile("r.csv", data + 1, size - 1);
    recording_fuzz::describeAndLoad(path, data[0]);
    // Without a time column the caller's rate applies.
    recording_fuzz::installPrevious();
    recording_fuzz::checkLoad(LoadWaveformFile(path.c_str(), nullptr, 0, 0, 1, 250.0));
    return 0;
}
