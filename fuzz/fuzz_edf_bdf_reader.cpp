// EDF, EDF+, BDF and BDF+ files through the recording reader (true rate, any duration): the first
// byte picks the signal, the rest is the file.
#include "recording_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::u16string path = recording_fuzz::writeFile("r.edf", data + 1, size - 1);
    recording_fuzz::describeAndLoad(path, data[0]);
    return 0;
}
