// One run of the command against an instrument: connecting (to hardware, or to the built-in
// virtual instrument with --virtual), applying settings with a sentence for every refusal,
// streaming for a time with progress on a terminal, Ctrl-C, and at the end stopping the output,
// closing the instrument and writing the record and the plot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recorder.h"
#include "settings_text.h"

namespace vesksim {
class DeviceTree;
class VirtualInstrument;
}  // namespace vesksim

namespace vesk_cli {

struct GlobalOptions {
    bool useVirtual = false;
    std::string recordPath;  // CSV, or EDF+ when it ends in .edf
    std::string plotPath;    // PNG
};

// A change of one setting at `at` seconds into the run (--set NAME=VALUE@SECONDS).
struct ScheduledChange {
    double at = 0.0;
    Setting setting = Setting::Amplitude;
    double value = 0.0;
};

// Installs the Ctrl-C and SIGTERM handlers; true once either has arrived.
void installStopHandlers();
bool stopRequested();

class Session {
  public:
    explicit Session(GlobalOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects; prints why not and returns kExitNoInstrument when no instrument answers.
    int open();

    // Applies one setting through its export. Accepted: annotated in the record, kExitOk.
    // Refused: the sentence goes to stderr, kExitRefused.
    int set(Setting setting, double value);
    int startScan(double start, double stop, int32_t seconds);

    // Streams until `seconds` have passed or `finished` holds (checked every few milliseconds),
    // applying `changes` at their times. Returns kExitOk, kExitInterrupted, kExitLinkLost or
    // the code of a refused change. With `showFrequency` the progress line shows the frequency.
    int run(double seconds, const std::vector<ScheduledChange>& changes,
            const std::function<bool()>& finished, bool showFrequency);

    // Stops the output, closes the instrument, prints the virtual instrument's summary, writes
    // the record and the plot. Returns `code`, or kExitFailure when writing failed and `code`
    // was kExitOk.
    int finish(int code, const std::string& title);

    void annotate(const std::string& text);
    vesksim::VirtualInstrument* instrument() { return instrument_.get(); }

  private:
    static void onConnect(bool connected);
    static void onTimeAmp(double time, double amplitude);
    static void onSyncFreq(double frequency);
    static void onSyncMainFunc(int32_t func);
    double streamSeconds() const;

    GlobalOptions options_;
    std::unique_ptr<vesksim::DeviceTree> tree_;
    std::unique_ptr<vesksim::VirtualInstrument> instrument_;
    bool connected_ = false;
    std::atomic<bool> linkLost_{false};
    std::atomic<uint64_t> frames_{0};  // 30-sample frames built since connecting
    std::atomic<double> lastFrequency_{0.0};
    std::mutex recordMutex_;
    Record record_;  // recordMutex_
};

}  // namespace vesk_cli
