// What a waveform file announces in its own header, read by the command to explain a load: the
// text and binary formats give their rate and sample count first; a file holding fewer samples
// than it announces loads what is there, which deserves a warning with both figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk_cli {

struct AnnouncedWaveform {
    double rate = 0.0;      // samples per second
    int64_t announced = 0;  // samples the header announces
};

// The rate and count of a text (rate on line 1, count on line 2) or big-endian binary (u16 rate,
// i32 count) waveform file; nullopt for other files or unreadable headers.
std::optional<AnnouncedWaveform> readAnnouncedWaveform(const std::string& path);

// "1000 samples at 250 Hz, 4.0 s".
std::string waveformSummary(int64_t samples, double rate);

}  // namespace vesk_cli
