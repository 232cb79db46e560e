// The subcommands of `vesk`, each returning the command's exit code (settings_text.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace vesk_cli {

// Output settings shared by play, load, scan and baseline-test.
struct OutputOptions {
    std::optional<double> amplitude;   // uV peak to peak
    std::optional<double> frequency;   // Hz
    std::optional<double> pulseWidth;  // ms
    std::optional<int> offset;         // mV
    bool variableOffset = false;
    std::optional<std::vector<unsigned>> leads;  // exactly these on
    std::string impedance;                       // "", "on" or "off"
    double seconds = 5.0;
    std::vector<std::string> changes;  // NAME=VALUE@SECONDS
};

int runInfo(const GlobalOptions& global);
int runPlay(const GlobalOptions& global, const std::string& function, const OutputOptions& out);
int runLoad(const GlobalOptions& global, const std::string& path, int signal,
            const std::string& format, const OutputOptions& out);
int runScan(const GlobalOptions& global, double start, double stop, int seconds,
            const OutputOptions& out);
int runBaselineTest(const GlobalOptions& global, const std::string& mode, const OutputOptions& out);

}  // namespace vesk_cli
