#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "vesk_sdk.h"

namespace vesk_cli {

namespace {

constexpr unsigned kLeadCount = 9;  // leads 0 to 8
constexpr double kScanGraceSeconds = 3.0;

const char* orNone(const char* text) {
    return text != nullptr ? text : "(not reported)";
}

// Parses NAME=VALUE@SECONDS; prints why not and returns nullopt when it cannot.
std::optional<ScheduledChange> parseChange(const std::string& text) {
    const size_t eq = text.find('=');
    const size_t at = text.rfind('@');
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "vesk: --set %s: %s (NAME=VALUE@SECONDS)\n", text.c_str(),
                     why.c_str());
        return std::nullopt;
    };
    if (eq == std::string::npos || at == std::string::npos || at < eq) {
        return fail("expected NAME=VALUE@SECONDS");
    }
    const std::string name = text.substr(0, eq);
    const std::string value = text.substr(eq + 1, at - eq - 1);
    std::optional<double> when = parseNumber(text.substr(at + 1));
    std::optional<Setting> setting = parseSetting(name);
    if (!setting) {
        return fail("unknown setting '" + name +
                    "' (function, amplitude, frequency, pulse-width, offset, variable-offset, "
                    "lead, impedance, baseline-test)");
    }
    if (!when || *when < 0) return fail("the time must be a number of seconds");
    ScheduledChange change{*when, *setting, 0.0};
    std::optional<double> number;
    switch (*setting) {
        case Setting::Function:
            if (auto f = parseFunction(value)) number = *f;
            break;
        case Setting::VariableOffset:
        case Setting::Impedance:
            if (value == "on") number = 1;
            if (value == "off") number = 0;
            break;
        case Setting::Lead: {
            const size_t colon = value.find(':');
            std::optional<double> lead = parseNumber(value.substr(0, colon));
            const std::string state = colon == std::string::npos ? "on" : value.substr(colon + 1);
            if (lead && *lead >= 0 && *lead == static_cast<int>(*lead) &&
                (state == "on" || state == "off")) {
                number = *lead + (state == "on" ? 0.5 : 0.0);
            }
            break;
        }
        default:
            number = parseNumber(value);
    }
    if (!number) return fail("cannot read the value '" + value + "'");
    change.value = *number;
    return change;
}

bool parseChanges(const OutputOptions& out, std::vector<ScheduledChange>& changes) {
    for (const std::string& text : out.changes) {
        auto change = parseChange(text);
        if (!change) return false;
        changes.push_back(*change);
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    return true;
}

bool checkLeads(const OutputOptions& out) {
    if (!out.leads) return true;
    for (unsigned lead : *out.leads) {
        if (lead >= kLeadCount) {
            std::fprintf(stderr, "vesk: --leads: lead %u does not exist (leads 0 to 8).\n", lead);
            return false;
        }
    }
    return true;
}

// The settings before the output starts, in the order in which each one's limits depend on the
// ones before (the offset's range on the variable mode).
int applySettings(Session& session, const OutputOptions& out, bool withFrequency) {
    int code = kExitOk;
    auto step = [&](Setting s, double v) {
        if (code == kExitOk) code = session.set(s, v);
    };
    if (!out.impedance.empty()) step(Setting::Impedance, out.impedance == "on" ? 1 : 0);
    if (out.leads) {
        for (unsigned lead = 0; lead < kLeadCount; ++lead) {
            const bool on =
                std::find(out.leads->begin(), out.leads->end(), lead) != out.leads->end();
            if (GetOutputLead(lead) != on) step(Setting::Lead, lead + (on ? 0.5 : 0.0));
        }
    }
    if (out.variableOffset) step(Setting::VariableOffset, 1);
    if (out.offset) step(Setting::DcOffset, *out.offset);
    if (out.amplitude) step(Setting::Amplitude, *out.amplitude);
    if (out.pulseWidth) step(Setting::PulseWidth, *out.pulseWidth);
    if (withFrequency && out.frequency) step(Setting::Frequency, *out.frequency);
    return code;
}

void describeOutput(const char* what, double seconds) {
    std::printf(
        "%s for %g s: amplitude %g uV, frequency %g Hz, pulse width %g ms, DC offset %d mV"
        "%s, leads",
        what, seconds, GetAmplitude(), GetFrequency(), GetPulseWidth(), GetDCOffset(),
        GetDCOffsetVariableMode() != 0 ? " (variable)" : "");
    for (unsigned lead = 0; lead < kLeadCount; ++lead) {
        if (GetOutputLead(lead)) std::printf(" %u", lead);
    }
    std::printf(", input impedance %s\n", GetInputImpedanceMode() != 0 ? "on" : "off");
    std::fflush(stdout);
}

// Starts `func` with the settings, streams for the requested time and closes.
int playFunction(const GlobalOptions& global, int32_t func, const OutputOptions& out,
                 const std::string& title) {
    std::vector<ScheduledChange> changes;
    if (!parseChanges(out, changes) || !checkLeads(out)) return kExitUsage;
    Session session(global);
    int code = session.open();
    if (code != kExitOk) return session.finish(code, title);
    code = applySettings(session, out, true);
    if (code == kExitOk) code = session.set(Setting::Function, func);
    if (code == kExitOk && out.frequency && GetFrequency() != *out.frequency) {
        std::printf("note: %s runs at %g Hz at most; the frequency is %g Hz\n",
                    functionName(func).c_str(), GetFrequency(), GetFrequency());
    }
    if (code == kExitOk) {
        describeOutput(("playing " + functionName(func)).c_str(), out.seconds);
        code = session.run(out.seconds, changes, nullptr, false);
    }
    return session.finish(code, title);
}

std::u16string utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07u;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0Fu;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1Fu;
            extra = 1;
        }
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string lowerExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The format of a waveform file: EDF by its header, else by a known extension, else text when
// the first line is a number (or the file starts with a UTF-16 byte-order mark), else binary.
std::string detectFormat(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    const auto got = static_cast<size_t>(in.gcount());
    if (got >= 8 && std::string(head, 8) == "0       ") return "edf";
    const std::string ext = lowerExtension(path);
    if (ext == "edf") return "edf";
    if (ext == "txt" || ext == "csv" || ext == "asc") return "txt";
    if (ext == "bin" || ext == "dat") return "bin";
    if (got >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
        static_cast<unsigned char>(head[1]) == 0xFE) {
        return "txt";
    }
    size_t digits = 0;
    for (size_t i = 0; i < got && head[i] != '\n' && head[i] != '\r'; ++i) {
        const char c = head[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (c != '.' && c != '-' && c != '+' && c != ' ' && c != 'e' && c != 'E') {
            return "bin";
        }
    }
    return digits > 0 ? "txt" : "bin";
}

std::string loadRefusal(const std::string& format, const std::string& path, int signal,
                        int32_t code) {
    if (code == -1) {
        return format == "edf" ? path +
                                     " cannot be opened, or its EDF header is incomplete or "
                                     "invalid."
                               : path + " cannot be opened.";
    }
    if (format == "edf") {
        if (code == -2) {
            return path + " has no signal " + std::to_string(signal) +
                   " (signals are counted from 0).";
        }
        if (code == -4)
            return "signal " + std::to_string(signal) + " of " + path +
                   " cannot be held in memory.";
    } else {
        if (code == -2)
            return path + " has no sample rate on its first " +
                   std::string(format == "txt" ? "line" : "two bytes") + " (or it is 0).";
        if (code == -3) return path + " announces no sample count (or 0).";
        if (code == -4) return "the samples of " + path + " cannot be held in memory.";
    }
    return path + " could not be loaded (result " + std::to_string(code) + ").";
}

}  // namespace

int runInfo(const GlobalOptions& global) {
    Session session(global);
    int code = session.open();
    if (code == kExitOk) {
        std::printf("port:             %s\n", GetUSBPort());
        std::printf("serial number:    %s\n", orNone(GetSerialNo()));
        std::printf("hardware info:    %s\n", orNone(GetHWInfo()));
        std::printf("firmware version: %s\n", orNone(GetFWVersion()));
        std::printf("hardware version: %s\n", orNone(GetHWVersion()));
        std::printf("model:            %s\n", IsLYNX2() ? "LYNX2" : "standard");
        std::printf("SDK version:      %s\n", GetSDKVersion());
        std::fflush(stdout);
    }
    return session.finish(code, "vesk info");
}

int runPlay(const GlobalOptions& global, const std::string& function, const OutputOptions& out) {
    std::optional<int32_t> func = parseFunction(function);
    if (!func) {
        std::fprintf(stderr, "vesk: unknown output function '%s' (%s, or a number).\n",
                     function.c_str(), functionNames().c_str());
        return kExitUsage;
    }
    return playFunction(global, *func, out, "vesk play " + functionName(*func));
}

int runLoad(const GlobalOptions& global, const std::string& path, int signal,
            const std::string& format, const OutputOptions& out) {
    const std::string kind = format.empty() || format == "auto" ? detectFormat(path) : format;
    const std::u16string wide = utf16(path);
    int32_t loaded = 0;
    if (kind == "edf") {
        loaded = LoadEEGedf(wide.c_str(), signal);
    } else if (kind == "txt") {
        loaded = LoadEEGtxt(wide.c_str());
    } else {
        loaded = LoadEEGbin(wide.c_str());
    }
    if (loaded < 0) {
        std::fprintf(stderr, "vesk: %s\n", loadRefusal(kind, path, signal, loaded).c_str());
        return kExitFileError;
    }
    if (loaded == 0) {
        std::fprintf(stderr, "vesk: %s holds no samples.\n", path.c_str());
        return kExitFileError;
    }
    std::printf("loaded %d samples from %s (%s%s)\n", loaded, path.c_str(), kind.c_str(),
                kind == "edf" ? (", signal " + std::to_string(signal)).c_str() : "");
    return playFunction(global, 7, out, "vesk load " + path);
}

int runScan(const GlobalOptions& global, double start, double stop, int seconds,
            const OutputOptions& out) {
    std::vector<ScheduledChange> changes;
    if (!parseChanges(out, changes) || !checkLeads(out)) return kExitUsage;
    Session session(global);
    int code = session.open();
    if (code == kExitOk) code = applySettings(session, out, false);
    if (code == kExitOk) code = session.startScan(start, stop, seconds);
    if (code == kExitOk) {
        char what[96];
        std::snprintf(what, sizeof what, "frequency scan %g -> %g Hz", start, stop);
        describeOutput(what, seconds);
        code = session.run(
            seconds + kScanGraceSeconds, changes, [] { return GetFreqScanSine() == 0; }, true);
        if (code == kExitOk) std::printf("scan ended at %g Hz\n", GetFrequency());
    }
    char title[96];
    std::snprintf(title, sizeof title, "vesk scan %g %g %d", start, stop, seconds);
    return session.finish(code, title);
}

int runBaselineTest(const GlobalOptions& global, const std::string& mode,
                    const OutputOptions& out) {
    std::optional<double> number = parseNumber(mode);
    if (!number || *number != static_cast<int32_t>(*number)) {
        std::fprintf(stderr,
                     "vesk: baseline-test MODE must be a number: 1 (50 Hz), 2 (60 Hz), 3 (80 Hz), "
                     "4 (100 Hz), another nonzero value for the current frequency.\n");
        return kExitUsage;
    }
    std::vector<ScheduledChange> changes;
    if (!parseChanges(out, changes) || !checkLeads(out)) return kExitUsage;
    Session session(global);
    int code = session.open();
    if (code == kExitOk) code = applySettings(session, out, true);
    if (code == kExitOk) code = session.set(Setting::Function, 1);
    if (code == kExitOk) code = session.set(Setting::BaselineTest, *number);
    if (code == kExitOk) {
        describeOutput(("baseline reset test, mode " + mode).c_str(), out.seconds);
        code = session.run(out.seconds, changes, nullptr, false);
        if (code == kExitOk) code = session.set(Setting::BaselineTest, 0);
    }
    return session.finish(code, "vesk baseline-test " + mode);
}

}  // namespace vesk_cli
