// Linux source of device-change notifications: the kernel's uevent netlink socket.
//
// Every uevent names an action. add, remove, bind and unbind are what a USB device does when it
// is plugged in or out (the counterpart of the device-node changes that Windows broadcasts);
// "change" and the rest (battery levels, backlight, ...) are not device changes and are ignored,
// so they never start connection attempts. Posted messages (tests, and the library itself) are
// queued and dispatched on the same thread, at once.
//
// One plug or unplug is a burst of uevents: the tty, each USB interface and the USB device are
// added or removed and bound or unbound (four to ten events within a few milliseconds, more when
// the gadget side of a loopback set-up runs in the same kernel). Handling each as a change of its
// own made one drop and then a failed connection attempt, each told to ConnectCallback, per
// event. The burst is one change: the first device-change uevent opens it, every further one
// within kBurstQuiet extends it, and when the socket has been quiet that long (or kBurstLongest
// after the first event, so a steady stream of events cannot hold the change back) one device
// change is dispatched. The host then sees at most one notice per change.
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBurstQuiet = std::chrono::milliseconds(100);
constexpr auto kBurstLongest = std::chrono::milliseconds(1000);

struct PostedMessage {
    uint32_t message;
    uintptr_t wordParam;
    intptr_t longParam;
};

std::mutex postMutex;
int postEvent = -1;                // postMutex; eventfd of the running loop
std::deque<PostedMessage> posted;  // postMutex

int openUeventSocket() {
    int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own broadcasts
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A kernel uevent starts with "ACTION@DEVPATH".
bool isDeviceChange(const char* data, ssize_t length) {
    std::string_view text(data, static_cast<size_t>(length));
    size_t at = text.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view action = text.substr(0, at);
    return action == "add" || action == "remove" || action == "bind" || action == "unbind";
}

}  // namespace

bool platformRunMonitorLoop(int32_t /*portNumber*/, MonitorDispatch dispatch) {
    int uevents = openUeventSocket();
    if (uevents < 0) return false;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(uevents);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(postMutex);
        postEvent = wake;
    }
    char buffer[8192];
    bool burstOpen = false;
    Clock::time_point burstFirst{};
    Clock::time_point burstLast{};
    for (;;) {
        int timeoutMs = -1;
        if (burstOpen) {
            const auto due = std::min(burstLast + kBurstQuiet, burstFirst + kBurstLongest);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{uevents, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            for (;;) {
                ssize_t n = ::recv(uevents, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (!isDeviceChange(buffer, n)) continue;
                burstLast = Clock::now();
                if (!burstOpen) burstFirst = burstLast;
                burstOpen = true;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake, &count, sizeof count);
        }
        if (burstOpen) {
            const auto now = Clock::now();
            if (now >= burstLast + kBurstQuiet || now >= burstFirst + kBurstLongest) {
                burstOpen = false;
                // Events that arrive while the handler runs wait in the socket and open the
                // next burst, so no change is missed.
                dispatch(kDeviceChangeMessage, 0, 0);
            }
        }
        for (;;) {
            PostedMessage next;
            {
                std::lock_guard<std::mutex> guard(postMutex);
                if (posted.empty()) break;
                next = posted.front();
                posted.pop_front();
            }
            dispatch(next.message, next.wordParam, next.longParam);
        }
    }
}

bool platformPostMonitorMessage(uint32_t message, uintptr_t wordParam, intptr_t longParam) {
    std::lock_guard<std::mutex> guard(postMutex);
    if (postEvent < 0) return false;
    posted.push_back({message, wordParam, longParam});
    uint64_t one = 1;
    (void)!::write(postEvent, &one, sizeof one);
    return true;
}

}  // namespace vesk
