#include "load_notes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "settings_text.h"

namespace vesk_cli {

namespace {

std::string lowerExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

std::string trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t start = 0;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
}

}  // namespace

std::optional<AnnouncedWaveform> readAnnouncedWaveform(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string ext = lowerExtension(path);
    if (ext == "bin") {
        unsigned char head[6];
        if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
        const uint32_t count = (uint32_t{head[2]} << 24) | (uint32_t{head[3]} << 16) |
                               (uint32_t{head[4]} << 8) | uint32_t{head[5]};
        return AnnouncedWaveform{static_cast<double>((head[0] << 8) | head[1]),
                                 static_cast<int32_t>(count)};
    }
    // Text: 8-bit only (a UTF-16 file is left to the library's own report).
    std::string rateLine, countLine;
    if (!std::getline(in, rateLine) || !std::getline(in, countLine)) return std::nullopt;
    std::optional<double> rate = parseNumber(trimmed(rateLine));
    std::optional<double> count = parseNumber(trimmed(countLine));
    if (!rate || !count || *count != std::floor(*count)) return std::nullopt;
    return AnnouncedWaveform{*rate, static_cast<int64_t>(*count)};
}

std::string waveformSummary(int64_t samples, double rate) {
    char text[96];
    if (rate > 0) {
        std::snprintf(text, sizeof text, "%lld samples at %g Hz, %.4g s",
                      static_cast<long long>(samples), rate, static_cast<double>(samples) / rate);
    } else {
        std::snprintf(text, sizeof text, "%lld samples", static_cast<long long>(samples));
    }
    return text;
}

}  // namespace vesk_cli
