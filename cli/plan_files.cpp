// Recordings a plan plays or adds into a composed signal, read into memory so a segment can be
// cut and checked before anything is output: EDF/EDF+ (16-bit, any record duration) and WFDB
// records (the .hea header, signal formats 16 and 212). And the SHA-256 digests the report keeps
// of the plan and of every recording played.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plan.h"

namespace vesk_cli::plan {

namespace {

bool readFile(const std::string& path, std::string& bytes) {
    // Regular files only: a device or a named pipe named in a plan would never end or never open.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return true;
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

bool endsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) {
            return false;
        }
    }
    return true;
}

// Microvolts per unit of a physical dimension; 0 when unknown.
double microvoltsPer(const std::string& unit) {
    if (unit == "uV" || unit == "µV" || unit == "uv") return 1.0;
    if (unit == "mV" || unit == "mv") return 1000.0;
    if (unit == "V" || unit == "v") return 1e6;
    if (unit == "nV") return 1e-3;
    return 0.0;
}

// Index or label: which of `labels` the source names; -1 with `error` set when none.
int pickSignal(const RecordingSource& src, const std::vector<std::string>& labels,
               std::string& error) {
    char* end = nullptr;
    const long index = std::strtol(src.signal.c_str(), &end, 10);
    if (!src.signal.empty() && *end == '\0') {
        if (index >= 0 && static_cast<size_t>(index) < labels.size())
            return static_cast<int>(index);
        error = src.file + ": signal " + src.signal + " does not exist (" +
                std::to_string(labels.size()) + " signals)";
        return -1;
    }
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == src.signal) return static_cast<int>(i);
    }
    std::string names;
    for (const std::string& l : labels) names += (names.empty() ? "" : ", ") + l;
    error = src.file + ": no signal labelled '" + src.signal + "' (" + names + ")";
    return -1;
}

bool readEdf(const RecordingSource& src, const std::string& bytes, Recording& r,
             std::string& error) {
    auto field = [&](size_t offset, size_t width) { return trim(bytes.substr(offset, width)); };
    auto number = [&](size_t offset, size_t width, const char* name, double& out) {
        const std::string t = field(offset, width);
        char* end = nullptr;
        out = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || !std::isfinite(out)) {
            error = src.file + ": EDF header field '" + name + "' reads '" + t + "'";
            return false;
        }
        return true;
    };
    if (bytes.size() < 256) {
        error = src.file + ": shorter than an EDF header";
        return false;
    }
    double ns = 0, records = 0, duration = 0;
    if (!number(252, 4, "number of signals", ns) ||
        !number(236, 8, "number of data records", records) ||
        !number(244, 8, "duration of a data record", duration)) {
        return false;
    }
    const auto n = static_cast<size_t>(ns);
    if (n == 0 || bytes.size() < 256 + 256 * n || !(duration > 0)) {
        error = src.file + ": EDF header holds no signals or no record duration";
        return false;
    }
    std::vector<std::string> labels(n), units(n);
    std::vector<double> physMin(n), physMax(n), digMin(n), digMax(n), perRecord(n);
    for (size_t i = 0; i < n; ++i) {
        labels[i] = field(256 + 16 * i, 16);
        units[i] = field(256 + n * 96 + 8 * i, 8);
        if (!number(256 + n * 104 + 8 * i, 8, "physical minimum", physMin[i]) ||
            !number(256 + n * 112 + 8 * i, 8, "physical maximum", physMax[i]) ||
            !number(256 + n * 120 + 8 * i, 8, "digital minimum", digMin[i]) ||
            !number(256 + n * 128 + 8 * i, 8, "digital maximum", digMax[i]) ||
            !number(256 + n * 216 + 8 * i, 8, "samples per record", perRecord[i])) {
            return false;
        }
    }
    const int k = pickSignal(src, labels, error);
    if (k < 0) return false;
    if (labels[k] == "EDF Annotations") {
        error = src.file + ": signal " + src.signal + " holds annotations, not a waveform";
        return false;
    }
    const double scale = microvoltsPer(units[k]);
    if (scale == 0) {
        error = src.file + ": signal '" + labels[k] + "' is in '" + units[k] +
                "', not a voltage (uV, mV, V)";
        return false;
    }
    if (digMax[k] == digMin[k]) {
        error = src.file + ": signal '" + labels[k] + "' has equal digital minimum and maximum";
        return false;
    }
    size_t recordSamples = 0, before = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == static_cast<size_t>(k)) before = recordSamples;
        recordSamples += static_cast<size_t>(perRecord[i]);
    }
    const size_t header = 256 + 256 * n;
    const size_t available = (bytes.size() - header) / (2 * recordSamples);
    const size_t count =
        records < 0 ? available : std::min(available, static_cast<size_t>(records));
    const double gain = (physMax[k] - physMin[k]) / (digMax[k] - digMin[k]);
    const auto spr = static_cast<size_t>(perRecord[k]);
    r.microvolts.clear();
    r.microvolts.reserve(count * spr);
    for (size_t rec = 0; rec < count; ++rec) {
        const size_t at = header + 2 * (rec * recordSamples + before);
        for (size_t i = 0; i < spr; ++i) {
            const auto lo = static_cast<uint8_t>(bytes[at + 2 * i]);
            const auto hi = static_cast<uint8_t>(bytes[at + 2 * i + 1]);
            const auto digital = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
            r.microvolts.push_back((physMin[k] + (digital - digMin[k]) * gain) * scale);
        }
    }
    r.sampleRate = perRecord[k] / duration;
    r.signalLabel = labels[k];
    return true;
}

struct WfdbSignal {
    std::string file;
    int format = 0;
    double gain = 200.0;
    double baseline = 0.0;
    std::string units = "mV";
    std::string label;
};

bool readWfdb(const RecordingSource& src, const std::string& header, Recording& r,
              std::string& error) {
    std::istringstream lines(header);
    std::string line;
    std::vector<std::string> recordLine;
    std::vector<WfdbSignal> signals;
    int expected = -1;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        if (w.empty()) continue;
        if (expected < 0) {
            recordLine = w;
            expected = w.size() > 1 ? std::atoi(w[1].c_str()) : 0;
            continue;
        }
        if (static_cast<int>(signals.size()) >= expected) break;
        WfdbSignal s;
        s.file = w[0];
        s.format = w.size() > 1 ? std::atoi(w[1].c_str()) : 0;
        if (w.size() > 2) {
            const std::string& g = w[2];  // gain[(baseline)][/units]
            s.gain = std::atof(g.c_str());
            const size_t open = g.find('('), slash = g.find('/');
            if (slash != std::string::npos) s.units = g.substr(slash + 1);
            if (open != std::string::npos)
                s.baseline = std::atof(g.c_str() + open + 1);
            else if (w.size() > 4)
                s.baseline = std::atof(w[4].c_str());  // ADC zero
            if (s.gain == 0) s.gain = 200.0;
        }
        for (size_t i = 8; i < w.size(); ++i) s.label += (i > 8 ? " " : "") + w[i];
        signals.push_back(s);
    }
    if (recordLine.size() < 3 || signals.empty()) {
        error = src.file + ": the WFDB header names no signals or no sampling frequency";
        return false;
    }
    std::vector<std::string> labels;
    for (const WfdbSignal& s : signals) labels.push_back(s.label);
    const int k = pickSignal(src, labels, error);
    if (k < 0) return false;
    const WfdbSignal& sig = signals[k];
    if (sig.format != 16 && sig.format != 212) {
        error = src.file + ": signal format " + std::to_string(sig.format) +
                " is not read here (16 and 212 are)";
        return false;
    }
    // Signals stored in the same file are interleaved frame by frame, in header order.
    size_t inFile = 0, position = 0;
    for (size_t i = 0; i < signals.size(); ++i) {
        if (signals[i].file != sig.file) continue;
        if (signals[i].format != sig.format) {
            error = src.file + ": signals of different formats share " + sig.file;
            return false;
        }
        if (i == static_cast<size_t>(k)) position = inFile;
        ++inFile;
    }
    const size_t slash = src.resolvedPath.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "" : src.resolvedPath.substr(0, slash + 1);
    std::string data;
    if (!readFile(folder + sig.file, data)) {
        error = src.file + ": cannot read its signal file " + folder + sig.file;
        return false;
    }
    const double scale = microvoltsPer(sig.units);
    if (scale == 0) {
        error = src.file + ": signal '" + sig.label + "' is in '" + sig.units + "', not a voltage";
        return false;
    }
    r.microvolts.clear();
    auto push = [&](int adu) { r.microvolts.push_back((adu - sig.baseline) / sig.gain * scale); };
    if (sig.format == 16) {
        const size_t frames = data.size() / (2 * inFile);
        r.microvolts.reserve(frames);
        for (size_t f = 0; f < frames; ++f) {
            const size_t at = 2 * (f * inFile + position);
            const auto v = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<uint8_t>(data[at]) | (static_cast<uint8_t>(data[at + 1]) << 8)));
            push(v);
        }
    } else {
        // 212: pairs of 12-bit two's-complement samples in three bytes, in stream order.
        const size_t values = data.size() / 3 * 2;
        const size_t frames = values / inFile;
        r.microvolts.reserve(frames);
        for (size_t f = 0; f < frames; ++f) {
            const size_t n = f * inFile + position;
            const size_t at = n / 2 * 3;
            const auto b0 = static_cast<uint8_t>(data[at]);
            const auto b1 = static_cast<uint8_t>(data[at + 1]);
            const auto b2 = static_cast<uint8_t>(data[at + 2]);
            int v = n % 2 == 0 ? b0 | ((b1 & 0x0F) << 8) : b2 | ((b1 & 0xF0) << 4);
            if (v & 0x800) v -= 0x1000;
            push(v);
        }
    }
    r.sampleRate = std::atof(recordLine[2].c_str());  // "360", "360/1", "360(0)" read as 360
    r.signalLabel = sig.label;
    if (!(r.sampleRate > 0)) {
        error = src.file + ": the WFDB header's sampling frequency reads '" + recordLine[2] + "'";
        return false;
    }
    return true;
}

// ---- SHA-256 (FIPS 180-4) -------------------------------------------------------------------

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = bytes;
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xFF);
    for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int b = 0; b < 4; ++b) {
                w[i] =
                    (w[i] << 8) | static_cast<uint8_t>(m[chunk + static_cast<size_t>(4 * i + b)]);
            }
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                                ((e & f) ^ (~e & g)) + kRound[static_cast<size_t>(i)] + w[i];
            const uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
    }
    char out[65];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return std::string(out, 64);
}

std::string fileSha256(const std::string& path) {
    std::string bytes;
    if (!readFile(path, bytes)) return "";
    return sha256Hex(bytes);
}

bool readRecording(const RecordingSource& source, Recording& r, std::string& error) {
    std::string bytes;
    if (!readFile(source.resolvedPath, bytes)) {
        error = "cannot read the recording " + source.resolvedPath;
        return false;
    }
    r.path = source.resolvedPath;
    bool ok = false;
    if (endsWith(source.resolvedPath, ".hea")) {
        ok = readWfdb(source, bytes, r, error);
        if (ok) {
            // The digest covers what was played: the header and the signal files it names.
            std::string all = bytes;
            std::istringstream lines(bytes);
            std::string line, first;
            const size_t slash = source.resolvedPath.find_last_of('/');
            const std::string folder =
                slash == std::string::npos ? "" : source.resolvedPath.substr(0, slash + 1);
            std::vector<std::string> seen;
            bool header = true;
            while (std::getline(lines, line)) {
                if (line.empty() || line[0] == '#') continue;
                if (header) {
                    header = false;
                    continue;
                }
                std::istringstream w(line);
                std::string file;
                w >> file;
                if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
                seen.push_back(file);
                std::string data;
                if (readFile(folder + file, data)) all += data;
            }
            r.sha256 = sha256Hex(all);
        }
    } else if (bytes.size() >= 8 && bytes.compare(0, 8, "0       ") == 0) {
        ok = readEdf(source, bytes, r, error);
        if (ok) r.sha256 = sha256Hex(bytes);
    } else {
        error = source.file + ": neither an EDF/EDF+ file nor a WFDB header (.hea)";
    }
    if (ok && r.microvolts.empty()) {
        error = source.file + ": the signal holds no samples";
        ok = false;
    }
    return ok;
}

}  // namespace vesk_cli::plan
