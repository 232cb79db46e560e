// Shared part of the loader fuzz targets: the input as a file, and the checks that hold after
// any load whatever the file held.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/device_context.h"
#include "vesk_sdk.h"

// Announced sample counts up to 2^31 would ask for 16 GB. The sanitizer's allocator refuses
// anything above 64 MB instead of aborting, so those loads take their "no room" path (-4) and
// the fuzzer's own allocation limit is never reached.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace loader_fuzz {

// Writes the input to this process's file and returns the file's UTF-16 path.
inline const std::u16string& writeInput(const uint8_t* data, size_t size) {
    static const std::string name = [] {
        std::string pattern = "/tmp/vesk-fuzz-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) abort();
        close(fd);
        return pattern;
    }();
    static const std::u16string path(name.begin(), name.end());
    const int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0) abort();
        done += static_cast<size_t>(wrote);
    }
    close(fd);
    return path;
}

// What every load leaves: a count that the array covers (every valid sample is read, so the
// address sanitizer sees any shortfall), and values within `limit` when there is one.
inline void checkBuffer(int32_t result, double limit) {
    std::lock_guard<vesk::Mutex> guard(vesk::ctx().waveformLock);
    const vesk::WaveformBuffer& waveform = vesk::ctx().waveform;
    if (result < -4) abort();
    if (waveform.sampleCount < 0) abort();
    if (!waveform.samples && waveform.sampleCount != 0) abort();
    if (result >= 0 && waveform.sampleCount != result) abort();
    if (result == -4 && waveform.samples) abort();
    volatile double sum = 0.0;
    for (int32_t i = 0; i < waveform.sampleCount; ++i) {
        const double value = waveform.samples[i];
        if (std::isnan(value) || std::fabs(value) > limit) abort();
        sum = sum + value;
    }
}

}  // namespace loader_fuzz
