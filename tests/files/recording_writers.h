// Small recordings written byte by byte from the public format descriptions, for the reader
// tests and for playing each format through the virtual instrument.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace recording_test {

// One EDF/BDF signal: header fields and its digital samples, samplesPerRecord x records.
struct EdfSignalSpec {
    std::string label;
    std::string dimension;
    double physicalMin, physicalMax;
    int32_t digitalMin, digitalMax;
    int32_t samplesPerRecord;
    std::vector<int32_t> samples;
};

inline std::string field(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

inline std::string number(double v, size_t width) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return field(text, width);
}

// An EDF (or, with bdf, a BDF) file of `records` records of `duration` seconds (as text).
inline std::string edfBytes(bool bdf, const std::string& duration, int32_t records,
                            const std::vector<EdfSignalSpec>& signals) {
    const size_t n = signals.size();
    std::string h;
    h += bdf ? std::string("\xFF") + "BIOSEMI" : field("0", 8);
    h += field("X X X X", 80);
    h += field("Startdate 01-JAN-2024 X X X", 80);
    h += field("01.01.24", 8) + field("00.00.00", 8);
    h += number(static_cast<double>(256 * (n + 1)), 8);
    h += field(bdf ? "BDF+C" : "EDF+C", 44);
    h += number(records, 8) + field(duration, 8) + number(static_cast<double>(n), 4);
    for (const auto& s : signals) h += field(s.label, 16);
    for (size_t k = 0; k < n; ++k) h += field("", 80);
    for (const auto& s : signals) h += field(s.dimension, 8);
    for (const auto& s : signals) h += number(s.physicalMin, 8);
    for (const auto& s : signals) h += number(s.physicalMax, 8);
    for (const auto& s : signals) h += number(s.digitalMin, 8);
    for (const auto& s : signals) h += number(s.digitalMax, 8);
    for (size_t k = 0; k < n; ++k) h += field("", 80);
    for (const auto& s : signals) h += number(s.samplesPerRecord, 8);
    for (size_t k = 0; k < n; ++k) h += field("", 32);
    const int bytes = bdf ? 3 : 2;
    for (int32_t r = 0; r < records; ++r) {
        for (const auto& s : signals) {
            for (int32_t i = 0; i < s.samplesPerRecord; ++i) {
                const auto v = static_cast<uint32_t>(s.samples[r * s.samplesPerRecord + i]);
                for (int b = 0; b < bytes; ++b)
                    h.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
            }
        }
    }
    return h;
}

}  // namespace recording_test
