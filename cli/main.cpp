// vesk: the command-line front end of the instrument library, for test engineers and scripts.
//
//   vesk [--virtual] [--record FILE] [--plot FILE.png] SUBCOMMAND ...
//
// Every subcommand drives the library through its exported C functions only, against the
// instrument on USB or, with --virtual, against the built-in virtual instrument in real time.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "settings_text.h"
#include "sim_namespace.h"
#include "vesk_sdk.h"

namespace {

using namespace vesk_cli;

constexpr const char* kExitCodes = R"(Exit codes:
  0    success
  1    failure: a record or plot could not be written, the virtual instrument did not start
  2    the arguments could not be understood
  3    no instrument found, or it did not identify itself
  4    the library refused a setting (the message names it, the value and the allowed range)
  5    a waveform file could not be loaded
  6    the instrument went away during the run
  7    vesk sim: no private namespace could be made, or the control channel failed
  130  interrupted (Ctrl-C or SIGTERM): the output was stopped and the instrument closed
vesk sim returns COMMAND's own exit status.)";

void addOutputOptions(CLI::App* sub, OutputOptions& out, bool withSeconds) {
    sub->add_option("--amplitude", out.amplitude, "amplitude in uV peak to peak (-2000..2000)");
    sub->add_option("--frequency", out.frequency, "frequency in Hz (0.05..500, pulses at most 3)");
    sub->add_option("--pulse-width", out.pulseWidth, "pulse width in ms (2..300)");
    sub->add_option("--offset", out.offset, "DC offset in whole mV");
    sub->add_flag("--variable-offset", out.variableOffset,
                  "variable DC-offset mode (-1000..1000 mV)");
    sub->add_option("--leads", out.leads, "output leads switched on, e.g. 0,3 (leads 0..8)")
        ->delimiter(',');
    sub->add_option("--impedance", out.impedance, "input impedance mode")
        ->check(CLI::IsMember({"on", "off"}));
    if (withSeconds) {
        sub->add_option("--seconds", out.seconds, "how long to play (default 5)")
            ->check(CLI::PositiveNumber);
    }
    sub->add_option("--set", out.changes,
                    "change a setting during the run: NAME=VALUE@SECONDS, e.g. amplitude=500@2, "
                    "function=square@3, lead=2:on@1 (repeatable)");
}

}  // namespace

int main(int argc, char** argv) {
    // `vesk sim [OPTIONS] -- COMMAND [ARGS]`: everything after "--" is COMMAND.
    std::vector<std::string> simCommand;
    int parsedArgs = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            parsedArgs = i;
            for (int k = i + 1; k < argc; ++k) simCommand.emplace_back(argv[k]);
            break;
        }
    }

    CLI::App app{"vesk: drive the VESK physiological signal simulator"};
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", GetSDKVersion());
    GlobalOptions global;
    app.add_flag("--virtual", global.useVirtual,
                 "run against the built-in virtual instrument instead of hardware");
    app.add_option("--record", global.recordPath,
                   "write what was sent as CSV, or EDF+ when FILE ends in .edf");
    app.add_option("--plot", global.plotPath, "draw what was sent into FILE.png");

    CLI::App* info = app.add_subcommand("info", "connect and print the instrument's identity");

    OutputOptions playOut;
    std::string function;
    CLI::App* play = app.add_subcommand("play", "play an output function");
    play->add_option("FUNCTION", function,
                     "sine, triangle, square, rect-pulse, triangle-pulse, "
                     "biphasic, user, recording, test-complex, "
                     "ecg-notched, ecg, staircase, or a number")
        ->required();
    addOutputOptions(play, playOut, true);

    OutputOptions loadOut;
    std::string file, format = "auto";
    int signal = 0;
    CLI::App* load = app.add_subcommand("load", "load a waveform file and play it");
    load->add_option("FILE", file, "text, binary or EDF/EDF+ waveform file")->required();
    load->add_option("--signal", signal, "EDF signal, counted from 0 (default 0)");
    load->add_option("--format", format, "file format (default: by content or extension)")
        ->check(CLI::IsMember({"auto", "txt", "bin", "edf"}));
    addOutputOptions(load, loadOut, true);

    OutputOptions scanOut;
    double scanStart = 0, scanStop = 0;
    int scanSeconds = 0;
    CLI::App* scan = app.add_subcommand("scan", "sweep a sine from START to STOP Hz");
    scan->add_option("START", scanStart, "start frequency in Hz (0.5..500)")->required();
    scan->add_option("STOP", scanStop, "stop frequency in Hz (0.5..500)")->required();
    scan->add_option("SECONDS", scanSeconds, "duration in whole seconds (10..180)")->required();
    addOutputOptions(scan, scanOut, false);

    OutputOptions baselineOut;
    std::string mode;
    CLI::App* baseline = app.add_subcommand("baseline-test", "run the baseline reset test");
    baseline
        ->add_option("MODE", mode,
                     "1 50 Hz, 2 60 Hz, 3 80 Hz, 4 100 Hz, other nonzero: current frequency")
        ->required();
    addOutputOptions(baseline, baselineOut, true);

    SimOptions simOptions;
    CLI::App* sim = app.add_subcommand(
        "sim",
        "run COMMAND with the virtual instrument present as a USB serial device: "
        "vesk sim [--tty NAME] [--control PATH] -- COMMAND [ARGS]");
    sim->add_option("--tty", simOptions.ttyName, "the instrument's tty name (default ttyACMn)");
    sim->add_option("--control", simOptions.controlPath, "path of the control socket");
    sim->add_flag("--quiet", simOptions.quiet, "do not print the instrument's port");

    std::string request, controlPath;
    CLI::App* simCtl = app.add_subcommand("sim-ctl",
                                          "trigger a fault of the instrument run by "
                                          "`vesk sim`");
    simCtl
        ->add_option(
            "REQUEST", request,
            "unplug, plug, stall, resume, garbage, status, or codes (the 1500 codes of the "
            "last block received)")
        ->required()
        ->check(CLI::IsMember({"unplug", "plug", "stall", "resume", "garbage", "status", "codes"}));
    simCtl->add_option("--control", controlPath,
                       std::string("control socket (default: $") + kControlVariable + ")");

    try {
        app.parse(parsedArgs, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (!simCommand.empty() && !sim->parsed()) {
        std::fprintf(stderr, "vesk: '--' is only for `vesk sim -- COMMAND`\n");
        return kExitUsage;
    }
    installStopHandlers();
    if (info->parsed()) return runInfo(global);
    if (play->parsed()) return runPlay(global, function, playOut);
    if (load->parsed()) return runLoad(global, file, signal, format, loadOut);
    if (scan->parsed()) return runScan(global, scanStart, scanStop, scanSeconds, scanOut);
    if (baseline->parsed()) return runBaselineTest(global, mode, baselineOut);
    if (sim->parsed()) return runSim(simOptions, simCommand);
    if (simCtl->parsed()) return runSimControl(controlPath, request);
    return kExitUsage;
}
