// The subcommands of `vesk`, each returning the command's exit code (settings_text.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "session.h"

namespace vesk_cli {

int runInfo(const GlobalOptions& global);
// Lists every output function: API number, name, description and the settings it reads.
int runFunctions(const GlobalOptions& global);
int runPlay(const GlobalOptions& global, const std::string& function, const OutputOptions& out);
int runLoad(const GlobalOptions& global, const std::string& path, int signal,
            const std::string& format, const OutputOptions& out);
int runScan(const GlobalOptions& global, double start, double stop, int seconds,
            const OutputOptions& out);
int runBaselineTest(const GlobalOptions& global, const std::string& mode, const OutputOptions& out);

}  // namespace vesk_cli
