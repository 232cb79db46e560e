// The host's end of a virtual instrument's port, opened as the library opens it: raw mode,
// non-blocking, exclusive. Reads wait on poll with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

// Owns one descriptor from construction to close, and the write and read calls share it.
// Construction does not throw, so callers check isOpen first, which reports only that open
// succeeded. Both transfers loop over partial results, because a non-blocking descriptor may move
// fewer bytes than asked.
class HostPort {
  public:
    explicit HostPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        ::ioctl(fd_, TIOCEXCL);
        ::flock(fd_, LOCK_EX | LOCK_NB);
        termios tio{};
        if (::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~HostPort() { close(); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting to -1 makes a second close, such as the destructor's after an explicit one, do
        // nothing.
        fd_ = -1;
    }

    bool write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            // The second is allowed per wait, not for the whole transfer. Once closed, poll
            // ignores the -1 descriptor and this times out.
            if (::poll(&p, 1, 1000) <= 0) return false;
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `count` bytes have arrived or `timeout` has passed; returns what arrived.
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout) {
        std::vector<uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A remainder under 1 ms truncates to zero and ends the read; a negative one would
            // make poll wait forever.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            // Never takes more than asked: with count 5000 and 4096 gathered, it requests 904,
            // leaving later bytes queued for the next call.
            const size_t want = std::min(sizeof buffer, count - bytes.size());
            const ssize_t n = ::read(fd_, buffer, want);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

  private:
    int fd_ = -1;
};

}  // namespace simtest
