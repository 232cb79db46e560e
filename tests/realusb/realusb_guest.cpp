// The shipped libvesk_sdk.so against the kernel's own USB stack: run inside the real-USB guest
// (scripts/realusb-tests.sh), where a configfs gadget with the instrument's ids is bound to
// dummy_hcd, so that cdc_acm gives a real /dev/ttyACM0 and the gadget side is /dev/ttyGS0. The
// virtual instrument serves /dev/ttyGS0 in this process; the library finds the device with its
// production roots (/sys/class/tty, /dev). Unplug and replug are writes to the gadget's UDC file,
// what the kernel sees when a cable is pulled and put back.
//
// The checks run in order, one connection history, each printed as "[ ok ] name" or
// "[FAIL] name: why"; last come the figures and "N passed, N failed". Exit status 1 when any
// check failed.
//
//   vesk_realusb_guest --gadget DIR --gadget-tty /dev/ttyGSn --vesk PATH --library PATH
//                      --python-path DIR --example PATH
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesksim::VirtualInstrument;

constexpr const char* kHostPort = "/dev/ttyACM0";
constexpr int kCycles = 10;
constexpr double kSineHz = 10.0;
constexpr int kSamplesPerPeriod = 500;  // 5000 samples/s at 10 Hz

std::map<std::string, std::string> args;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, std::string why = "") {
    // One line per check: a command's output is folded onto it.
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (char& c : why) {
        if (c == '\n') c = '|';
    }
    if (ok) {
        ++passed;
        std::printf("[ ok ] %s%s%s%s\n", name.c_str(), why.empty() ? "" : " (", why.c_str(),
                    why.empty() ? "" : ")");
    } else {
        ++failed;
        std::printf("[FAIL] %s%s%s\n", name.c_str(), why.empty() ? "" : ": ", why.c_str());
    }
    std::fflush(stdout);
}

// ---- the connect callback's record --------------------------------------------------------------

struct Notice {
    bool connected;
    std::string thread;
    Clock::time_point at;
};
std::mutex noticesMutex;
std::vector<Notice> notices;

void VESK_CALL onConnect(bool connected) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> guard(noticesMutex);
    notices.push_back({connected, name, Clock::now()});
}

std::vector<Notice> noticesSince(size_t from) {
    std::lock_guard<std::mutex> guard(noticesMutex);
    return {notices.begin() + static_cast<std::ptrdiff_t>(std::min(from, notices.size())),
            notices.end()};
}
size_t noticeCount() {
    std::lock_guard<std::mutex> guard(noticesMutex);
    return notices.size();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until the notice after index `from` has `connected`; its time, or nothing.
std::optional<Clock::time_point> awaitNotice(size_t from, bool connected,
                                             std::chrono::milliseconds timeout) {
    std::optional<Clock::time_point> at;
    eventually(
        [&] {
            for (const Notice& n : noticesSince(from)) {
                if (n.connected == connected) {
                    at = n.at;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return at;
}

// ---- the gadget and the process
// ------------------------------------------------------------------

std::string udcName;

void writeUdc(const std::string& value) {
    std::ofstream out{fs::path(args["--gadget"]) / "UDC"};
    out << value << '\n';
}
void unplugCable() {
    writeUdc("");
}
void plugCable() {
    writeUdc(udcName);
}

// The targets of this process's descriptors that name a USB serial tty.
std::vector<std::string> ttyDescriptors() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.find("ttyACM") != std::string::npos) found.push_back(target);
    }
    return found;
}
size_t descriptorCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}
// Bytes the process holds allocated, in every malloc arena and in mmapped chunks.
size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}
// Each connection keeps its serial-number text for good (the library never frees it, by design:
// hosts may hold it), some tens of bytes; a leak of more than about 2 KiB per cycle shows above
// this over nine cycles.
constexpr size_t kHeapSlack = 16 * 1024;

// CPU time of the library's receive thread, in clock ticks.
long receiveThreadTicks() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "vesk-receive") continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        return utime + stime;
    }
    return -1;
}

// Opens `path` in a child that has dropped CAP_SYS_ADMIN (root keeps every other right, so only
// TIOCEXCL can refuse it); the child's errno, 0 when the open succeeded.
int openWithoutSysAdmin(const char* path) {
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(200);
        data[0].effective &= ~(1u << CAP_SYS_ADMIN);
        data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
        data[0].inheritable &= ~(1u << CAP_SYS_ADMIN);
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(201);
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs a command with the environment given on top of ours; its exit status and output.
struct Ran {
    int status = -1;
    std::string out;
};
Ran runCommand(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> list;
        for (const std::string& a : argv) list.push_back(const_cast<char*>(a.c_str()));
        list.push_back(nullptr);
        ::execv(list[0], list.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Ran ran;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) ran.out.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// How far the codes of one block are from a sine of kSineHz: the fit's amplitude in codes and
// the residual's RMS over it.
struct SineFit {
    double amplitude = 0;
    double residual = 1;
};
SineFit fitSine(const vesksim::DecodedBlock& block) {
    const size_t n = block.codes.size();
    double mean = 0;
    for (uint16_t c : block.codes) mean += c;
    mean /= static_cast<double>(n);
    double s = 0, k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double phase = 2 * M_PI * static_cast<double>(i) / kSamplesPerPeriod;
        s += (block.codes[i] - mean) * std::sin(phase);
        k += (block.codes[i] - mean) * std::cos(phase);
    }
    s *= 2.0 / static_cast<double>(n);
    k *= 2.0 / static_cast<double>(n);
    double squares = 0;
    for (size_t i = 0; i < n; ++i) {
        const double phase = 2 * M_PI * static_cast<double>(i) / kSamplesPerPeriod;
        const double e = block.codes[i] - mean - s * std::sin(phase) - k * std::cos(phase);
        squares += e * e;
    }
    SineFit fit;
    fit.amplitude = std::hypot(s, k);
    fit.residual = std::sqrt(squares / static_cast<double>(n)) / std::max(fit.amplitude, 1e-9);
    return fit;
}

// Starts the sine and waits for `blocks` more blocks at the gadget side.
bool streamSine(VirtualInstrument& inst, size_t blocks) {
    const size_t before = inst.blockCount();
    if (SetOutputFunc(0) != 0 || SetOutputFunc(1) != 0) return false;
    return inst.waitForBlocks(before + blocks, 10s);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string figures(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2
                              ? values[values.size() / 2]
                              : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f ms, worst %.0f ms (%zu)", median, values.back(),
                  values.size());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* required :
         {"--gadget", "--gadget-tty", "--vesk", "--library", "--python-path", "--example"}) {
        if (args[required].empty()) {
            std::fprintf(stderr, "vesk_realusb_guest: %s is required\n", required);
            return 2;
        }
    }
    std::ifstream udcFile{fs::path(args["--gadget"]) / "UDC"};
    std::getline(udcFile, udcName);
    if (udcName.empty()) {
        std::fprintf(stderr, "vesk_realusb_guest: the gadget is not bound\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    auto inst = std::make_unique<VirtualInstrument>(vesksim::ServedTty{args["--gadget-tty"], {}});
    inst->startPacing();
    eventually([] { return fs::exists(kHostPort); }, 5s);

    // ---- discovery, probe, exclusivity, stream ----
    const bool connected = InitVESK();
    check(connected && GetUSBPort() != nullptr && std::string(GetUSBPort()) == kHostPort,
          "InitVESK finds /dev/ttyACM0 through /sys/class/tty",
          GetUSBPort() ? GetUSBPort() : "no port");
    if (!connected) {
        std::printf("%d passed, %d failed\n", passed, failed + 1);
        return 1;
    }
    {
        // The connection notice is the last write of the probe, sent without waiting: give it
        // the few milliseconds it takes through the USB stack.
        inst->waitFor([](const VirtualInstrument& v) { return v.nonBlockCommands().size() >= 4; },
                      2000ms);
        std::string sent;
        for (const auto& c : inst->nonBlockCommands()) sent += hex(c) + " ";
        check(sent.rfind("AA 55 1255AA0000 08 ", 0) == 0,
              "probe: identify, serial number, info request, connection notice", sent);
        const char* serial = GetSerialNo();
        check(serial && std::string(serial) == "VS240117" && GetHWInfo() &&
                  std::string(GetHWInfo()) == "QEE1902-170042" && IsLYNX2(),
              "identity read over the real tty",
              std::string(serial ? serial : "?") + " " + (GetHWInfo() ? GetHWInfo() : "?"));
    }
    {
        const int error = openWithoutSysAdmin(kHostPort);
        check(error == EBUSY, "a second open without CAP_SYS_ADMIN fails with EBUSY",
              error == 0 ? "it opened" : std::strerror(error));
        const int asRoot = ::open(kHostPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
        std::printf(
            "       (as root with CAP_SYS_ADMIN the same open %s: TIOCEXCL does not bind root)\n",
            asRoot >= 0 ? "succeeds" : "fails");
        if (asRoot >= 0) ::close(asRoot);
    }
    {
        SetFrequency(kSineHz);
        SetAmplitude(1000.0);
        inst->clearRecord();
        const bool streamed = streamSine(*inst, 8);
        const auto blocks = inst->blocks();
        bool wellFormed = streamed && blocks.size() >= 8;
        double worstResidual = 0, amplitude = 0;
        for (size_t i = 1; wellFormed && i < blocks.size(); ++i) {
            wellFormed = blocks[i].wellFormed;
            const SineFit fit = fitSine(blocks[i]);
            worstResidual = std::max(worstResidual, fit.residual);
            amplitude = fit.amplitude;
        }
        const double span = blocks.size() >= 8 ? blocks[7].time - blocks[1].time : 0;
        const auto stats = inst->pacingStats();
        char why[160];
        std::snprintf(why, sizeof why,
                      "%zu blocks, residual %.3f of %.0f codes, 6 blocks in %.2f s, %llu underruns",
                      blocks.size(), worstResidual, amplitude, span,
                      static_cast<unsigned long long>(stats.underruns));
        // 0.3 s per block when the instrument paces the stream; a residual within rounding.
        check(wellFormed && worstResidual < 0.02 && amplitude > 50 && span > 1.6 && span < 2.0 &&
                  stats.underruns == 0,
              "paced 10 Hz sine decoded on the gadget side", why);
    }

    // ---- unplug and replug with a connect callback ----
    RegistConnectCB(onConnect);
    std::vector<double> dropTimes, reconnectTimes;
    int extraDrops = 0, wrongThread = 0, gadgetSideAttempts = 0, droppedByWrite = 0;
    bool setterRefused = true, descriptorsClosed = true, reconnected = true, resumed = true;
    size_t descriptorsAfterFirst = 0;
    long rssAfterFirst = 0;
    size_t heapAfterFirst = 0;
    long receiveTicksWhileDown = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        size_t mark = noticeCount();
        const long ticksBefore = receiveThreadTicks();
        const auto unplugAt = Clock::now();
        unplugCable();
        const auto dropped = awaitNotice(mark, false, 5s);
        if (dropped) dropTimes.push_back(ms(*dropped - unplugAt));
        setterRefused = setterRefused && dropped && SetAmplitude(900.0) == -1;
        descriptorsClosed = descriptorsClosed && ttyDescriptors().empty();
        std::this_thread::sleep_for(1s);  // the link stays down; nothing may spin
        receiveTicksWhileDown = std::max(receiveTicksWhileDown, receiveThreadTicks() - ticksBefore);
        for (const Notice& n : noticesSince(mark)) {
            // The monitor drops on the unplug's uevents; when the receive thread's block write
            // meets the hung-up port first, the refused write drops it there.
            if (n.thread == "vesk-receive") {
                ++droppedByWrite;
            } else if (n.thread != "vesk-monitor") {
                ++wrongThread;
            }
        }
        extraDrops += static_cast<int>(noticesSince(mark).size()) - 1;

        mark = noticeCount();
        const auto plugAt = Clock::now();
        plugCable();
        const auto back = awaitNotice(mark, true, 10s);
        if (back) {
            reconnectTimes.push_back(ms(*back - plugAt));
        } else {
            std::string seen;
            for (const Notice& n : noticesSince(mark)) {
                seen += std::string(n.connected ? " 1@" : " 0@") +
                        std::to_string(static_cast<int>(ms(n.at - plugAt))) + "ms";
            }
            std::string sent;
            for (const auto& c : inst->nonBlockCommands()) {
                sent += ' ';
                sent += hex(c);
            }
            std::printf("       cycle %d: no reconnection; notices%s; %s; instrument got%s\n",
                        cycle + 1, seen.c_str(),
                        fs::exists(kHostPort) ? "/dev/ttyACM0 present" : "no /dev/ttyACM0",
                        sent.c_str());
        }
        reconnected = reconnected && back && GetUSBPort() && std::string(GetUSBPort()) == kHostPort;
        resumed = resumed && back && streamSine(*inst, 2);
        for (const Notice& n : noticesSince(mark)) {
            if (n.thread != "vesk-monitor") ++wrongThread;
        }
        // One notice for the host side's change; the gadget side's own bind, 0.4 s earlier in
        // this one kernel, may add one failed attempt (a host across a cable never sees it).
        const auto replugNotices = noticesSince(mark);
        gadgetSideAttempts += static_cast<int>(replugNotices.size()) - 1;
        extraDrops += std::max(0, static_cast<int>(replugNotices.size()) - 2);
        inst->clearRecord();  // the test's own record of blocks, not the library's memory
        if (cycle == 0) {
            descriptorsAfterFirst = descriptorCount();
            rssAfterFirst = residentKiB();
            heapAfterFirst = heapInUse();
        }
    }
    check(dropTimes.size() == kCycles && extraDrops == 0 && wrongThread == 0 &&
              droppedByWrite < kCycles,
          "each unplug is one ConnectCallback(0), on the monitor thread or a refused write's",
          std::to_string(dropTimes.size()) + " drops (" + std::to_string(droppedByWrite) +
              " by the receive thread's write), " + std::to_string(extraDrops) +
              " extra notices, " + std::to_string(wrongThread) + " on another thread");
    check(setterRefused, "after the drop setters return -1");
    check(descriptorsClosed, "after the drop no descriptor of the dead tty is open");
    check(receiveTicksWhileDown >= 0 && receiveTicksWhileDown < 10,
          "the receive thread does not spin while the link is down",
          std::to_string(receiveTicksWhileDown) + " ticks in 1 s");
    check(reconnectTimes.size() == kCycles && reconnected,
          "each replug reconnects with ConnectCallback(1) on /dev/ttyACM0",
          std::to_string(gadgetSideAttempts) + " failed attempts at the gadget side's bind");
    check(resumed, "the stream resumes after every replug");
    {
        const size_t fds = descriptorCount();
        const long rss = residentKiB();
        const size_t heap = heapInUse();
        // Allocated bytes, not resident pages: a new thread's malloc arena makes the resident
        // size jump by a few hundred KiB or more without any allocation kept.
        check(fds == descriptorsAfterFirst && heap < heapAfterFirst + kHeapSlack,
              "ten cycles: descriptors and memory stay flat",
              std::to_string(descriptorsAfterFirst) + " -> " + std::to_string(fds) +
                  " descriptors, " + std::to_string(heapAfterFirst) + " -> " +
                  std::to_string(heap) + " bytes allocated, " + std::to_string(rssAfterFirst) +
                  " -> " + std::to_string(rss) + " KiB resident");
    }

    // ---- replug while an old descriptor is still open: the device comes back as ttyACM1 ----
    {
        const int held = ::open(kHostPort, O_RDWR | O_NOCTTY | O_NONBLOCK);  // root: no TIOCEXCL
        size_t mark = noticeCount();
        unplugCable();
        awaitNotice(mark, false, 5s);
        mark = noticeCount();
        plugCable();
        const auto back = awaitNotice(mark, true, 10s);
        const std::string port = GetUSBPort() ? GetUSBPort() : "";
        check(held >= 0 && back && port == "/dev/ttyACM1" && streamSine(*inst, 2),
              "with the old descriptor held, the replug as ttyACM1 reconnects", port);
        if (held >= 0) ::close(held);
        mark = noticeCount();
        unplugCable();
        awaitNotice(mark, false, 5s);
        mark = noticeCount();
        plugCable();
        const auto again = awaitNotice(mark, true, 10s);
        const std::string next = GetUSBPort() ? GetUSBPort() : "";
        check(again && next == kHostPort, "once it is closed, the next replug is ttyACM0 again",
              next);
    }

    // ---- without a connect callback nothing reconnects ----
    {
        RegistConnectCB(nullptr);
        unplugCable();
        eventually([] { return SetAmplitude(800.0) == -1; }, 5s);
        inst->clearRecord();
        plugCable();
        eventually([] { return fs::exists(kHostPort); }, 5s);
        std::this_thread::sleep_for(1500ms);
        check(SetAmplitude(800.0) == -1 && inst->receivedBytes().empty(),
              "without a connect callback a replug makes no connection");
        check(InitVESK() && std::string(GetUSBPort()) == kHostPort, "InitVESK connects again");
    }

    // ---- CloseVESK ----
    {
        streamSine(*inst, 2);
        CloseVESK();
        const auto commands = inst->nonBlockCommands();
        const bool closeLast = !commands.empty() && commands.back() == std::vector<uint8_t>{0x43};
        const int error = openWithoutSysAdmin(kHostPort);
        check(closeLast && ttyDescriptors().empty() && error == 0,
              "CloseVESK sends \"C\" last and frees the port",
              std::string(closeLast ? "" : "close not last; ") + std::strerror(error));
    }

    // ---- the command and the Python binding on the real device ----
    {
        const Ran info = runCommand({args["--vesk"], "info"});
        check(info.status == 0 &&
                  info.out.find("port:             /dev/ttyACM0") != std::string::npos &&
                  info.out.find("VS240117") != std::string::npos,
              "vesk info", info.out);
        const size_t before = inst->blockCount();
        const Ran play = runCommand({args["--vesk"], "play", "sine", "--seconds", "1"});
        check(play.status == 0 && inst->blockCount() >= before + 3, "vesk play sine",
              play.out + " blocks " + std::to_string(inst->blockCount() - before));
        const Ran python = runCommand(
            {"/usr/bin/python3", args["--example"]},
            {{"PYTHONPATH", args["--python-path"]}, {"VESK_SDK_LIBRARY", args["--library"]}});
        check(python.status == 0 &&
                  python.out.find("port /dev/ttyACM0, serial VS240117") != std::string::npos,
              "the Python binding plays the example", python.out);
    }

    // ---- vesk instrument --gadget: the command as the board runs it ----
    const size_t hangUps = inst->hangUps();
    inst.reset();
    {
        const std::string control = "/tmp/vesk-realusb-control";
        unplugCable();  // vesk instrument binds the gadget itself
        const pid_t server = ::fork();
        if (server == 0) {
            const std::string vesk = args["--vesk"];
            ::execl(vesk.c_str(), vesk.c_str(), "instrument", "--tty", args["--gadget-tty"].c_str(),
                    "--gadget", args["--gadget"].c_str(), "--control", control.c_str(), "--quiet",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        eventually([] { return fs::exists(kHostPort); }, 10s);
        RegistConnectCB(onConnect);
        bool ok = InitVESK() && SetOutputFunc(1) == 0;
        std::this_thread::sleep_for(1s);
        const Ran status = runCommand({args["--vesk"], "sim-ctl", "--control", control, "status"});
        ok = ok && status.out.rfind("ok plugged", 0) == 0 &&
             status.out.find(" 0 blocks") == std::string::npos;
        size_t mark = noticeCount();
        const Ran unplug = runCommand({args["--vesk"], "sim-ctl", "--control", control, "unplug"});
        const bool dropped = awaitNotice(mark, false, 5s).has_value();
        mark = noticeCount();
        const Ran plug = runCommand({args["--vesk"], "sim-ctl", "--control", control, "plug"});
        const bool back = awaitNotice(mark, true, 10s).has_value();
        check(ok && dropped && back,
              "vesk instrument --gadget: streams, and sim-ctl unplug and plug reach the host",
              status.out + unplug.out + plug.out);
        CloseVESK();
        ::kill(server, SIGTERM);
        int serverStatus = 0;
        ::waitpid(server, &serverStatus, 0);
        check(WIFEXITED(serverStatus) && WEXITSTATUS(serverStatus) == 0,
              "vesk instrument ends cleanly on SIGTERM");
    }

    std::printf("figures: the gadget's tty hung up %zu times\n", hangUps);
    std::printf("figures: UDC unbind -> ConnectCallback(0): %s\n", figures(dropTimes).c_str());
    std::printf("figures: UDC bind -> ConnectCallback(1): %s\n", figures(reconnectTimes).c_str());
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
