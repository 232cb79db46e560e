// The virtual instrument serving a tty that already exists: here the slave of a pty whose master
// plays the host's end of the line, as a gadget's /dev/ttyGS0 has the host's /dev/ttyACM0 on the
// other end of the cable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "virtual_instrument.h"

namespace {

using namespace std::chrono_literals;
using vesksim::ServedTty;
using vesksim::VirtualInstrument;
using Bytes = std::vector<uint8_t>;

// The host's end: a pty master, raw; the slave is what the instrument serves.
struct Line {
    Line() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128] = {};
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::ptsname_r(master, name, sizeof name) == 0) {
            slave = name;
        }
    }
    ~Line() {
        if (master >= 0) ::close(master);
    }
    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes receive(size_t count, std::chrono::milliseconds timeout) const {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            uint8_t buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    int master = -1;
    std::string slave;
};

TEST(ServedTty, AnswersOnTheTtyRawAndWithoutEcho) {
    Line line;
    ASSERT_FALSE(line.slave.empty());
    VirtualInstrument inst(ServedTty{line.slave, {}});
    EXPECT_EQ(inst.portPath(), line.slave);
    // Bytes that a cooked tty would echo or change: CR, the interrupt and end-of-file characters.
    line.send({0x0D, 0x03, 0x04, 0xAA});
    const Bytes reply = line.receive(vesksim::defaultIdentifyReply().size(), 2s);
    EXPECT_EQ(reply, vesksim::defaultIdentifyReply()) << "nothing echoed, only the answer";
    EXPECT_TRUE(inst.waitForCommandCount(1, 2s));
    termios tio{};
    ASSERT_EQ(::tcgetattr(line.master, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u) << "the instrument set its tty raw";
}

// A gadget's tty is hung up when the host is unplugged; the instrument opens it again and serves
// the next host.
TEST(ServedTty, AHangUpIsSurvivedByReopening) {
    Line line;
    ASSERT_FALSE(line.slave.empty());
    VirtualInstrument inst(ServedTty{line.slave, {}});
    line.send({0xAA});
    ASSERT_EQ(line.receive(vesksim::defaultIdentifyReply().size(), 2s).size(),
              vesksim::defaultIdentifyReply().size());
    // Hang up every descriptor of the slave, as the gadget's driver does at disconnect.
    const int own = ::open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    if (::ioctl(own, TIOCVHANGUP) != 0) {
        ::close(own);
        GTEST_SKIP() << "hanging up a tty needs CAP_SYS_ADMIN";
    }
    ::close(own);
    std::this_thread::sleep_for(200ms);  // the instrument notices and reopens
    EXPECT_EQ(inst.hangUps(), 1u);
    inst.clearRecord();
    line.send({0x55});
    EXPECT_EQ(line.receive(vesksim::defaultSerialReply().size(), 2s),
              vesksim::defaultSerialReply());
}

// unplug and plug go through the attach hook (for a gadget: its UDC file), detach first.
TEST(ServedTty, UnplugAndPlugDetachAndAttach) {
    Line line;
    ASSERT_FALSE(line.slave.empty());
    std::vector<bool> calls;
    VirtualInstrument inst(
        ServedTty{line.slave, [&](bool attached) { calls.push_back(attached); }});
    inst.unplug();
    EXPECT_FALSE(inst.isPlugged());
    inst.plug();
    EXPECT_TRUE(inst.isPlugged());
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
    line.send({0xAA});
    EXPECT_EQ(line.receive(vesksim::defaultIdentifyReply().size(), 2s),
              vesksim::defaultIdentifyReply());
}

TEST(ServedTty, AMissingTtyIsAnError) {
    EXPECT_THROW(VirtualInstrument(ServedTty{"/dev/nonexistent-tty", {}}), std::runtime_error);
}

}  // namespace
