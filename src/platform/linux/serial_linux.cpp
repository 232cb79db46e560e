// Linux serial port: a tty device file opened non-blocking, exclusive and raw, with an
// asynchronous write queue served by one writer thread per open port.
//
// The library's transport is built on the overlapped-I/O model: a write is a request that
// completes later, and its completion can be asked for with or without waiting. The writer thread
// gives a plain tty the same shape. A request with nothing queued ahead of it is first written on
// the caller's thread, non-blocking: a sample block fits the tty's buffer, and one system call
// then costs less than handing the bytes to the writer thread and its wake-up (about a third of
// the CPU time of an answered block). Only what the tty did not take goes to the writer. Each
// request is written with poll() until all bytes are out or 1000 ms have passed since the request
// started, so a stalled device completes the request short, as the write time-out of the
// instrument's port does.
//
// Device loss: a USB CDC tty whose device went away is hung up by cdc_acm (as is a pty whose
// master was closed): poll() reports POLLHUP/POLLERR, writes fail with EIO, and reads return 0
// from then on; ENXIO is the answer of a device node without a driver behind it. Any of these
// makes the port "gone": the next write request is refused, which is how the portable transport
// notices the loss and drops the link. A read cannot tell the hang-up apart: with VMIN and VTIME 0
// an empty raw tty also returns 0 (before O_NONBLOCK would make it EAGAIN), so a read never
// reports a lost device, and the receive thread's pass interval keeps it from spinning on a dead
// tty until the monitor or a write drops the link.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vesk {

namespace {

constexpr int kWriteTimeoutMs = 1000;

bool isDeviceGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

}  // namespace

struct PlatformWrite {
    std::vector<uint8_t> data;  // what the writer thread still has to write
    int32_t writtenFirst = 0;   // bytes the caller's thread wrote before queueing the rest
    std::mutex mutex;
    std::condition_variable completed;
    WriteState state = WriteState::Pending;  // mutex
    int32_t transferred = 0;                 // mutex
    // Holders: the caller until platformReleaseWrite, the writer thread while queued.
    std::atomic<int> holders{2};
};

namespace {

void dropHold(PlatformWrite* write) {
    if (write->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete write;
}

void complete(PlatformWrite* write, WriteState state, int32_t transferred) {
    {
        std::lock_guard<std::mutex> guard(write->mutex);
        write->state = state;
        write->transferred = transferred;
    }
    write->completed.notify_all();
    dropHold(write);
}

}  // namespace

struct PlatformPort {
    int fd = -1;
    int wakeRead = -1;  // pipe that interrupts the writer's poll at close
    int wakeWrite = -1;
    std::atomic<bool> gone{false};
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<PlatformWrite*> queue;  // queueMutex
    bool writing = false;              // queueMutex; the writer thread holds a request
    bool closing = false;              // queueMutex
    std::thread writer;
};

namespace {

// Writes one request; returns the bytes written and whether the device is gone.
int32_t writeRequest(PlatformPort& port, PlatformWrite& write) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    size_t done = 0;
    while (done < write.data.size()) {
        ssize_t n = ::write(port.fd, write.data.data() + done, write.data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (isDeviceGoneError(errno)) port.gone.store(true);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;  // the write time-out: complete short
        pollfd fds[2] = {{port.fd, POLLOUT, 0}, {port.wakeRead, POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;  // closing
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            port.gone.store(true);
            break;
        }
    }
    return static_cast<int32_t>(done);
}

void writerLoop(PlatformPort* port) {
    platformNameThisThread("vesk-writer");
    for (;;) {
        PlatformWrite* write = nullptr;
        try {
            {
                std::unique_lock<std::mutex> guard(port->queueMutex);
                port->queueChanged.wait(guard,
                                        [&] { return port->closing || !port->queue.empty(); });
                if (port->queue.empty()) return;  // closing with nothing left
                write = port->queue.front();
                port->queue.pop_front();
                port->writing = true;
                if (port->closing) {
                    port->writing = false;
                    guard.unlock();
                    complete(std::exchange(write, nullptr), WriteState::Failed, 0);
                    continue;
                }
            }
            const int32_t n = write->writtenFirst + writeRequest(*port, *write);
            {
                std::lock_guard<std::mutex> guard(port->queueMutex);
                port->writing = false;
            }
            complete(std::exchange(write, nullptr), WriteState::Done, n);
        } catch (...) {
            // A failing thread primitive must not end the host's process. The port is treated
            // as gone, so the next write is refused and the link dropped; the request in hand
            // completes as failed, so that nobody waits for it.
            port->gone.store(true);
            try {
                if (write != nullptr) complete(write, WriteState::Failed, 0);
            } catch (...) {
            }
        }
    }
}

}  // namespace

PlatformPort* platformOpenPort(const char* name) {
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Exclusive: TIOCEXCL keeps other unprivileged openers out, flock keeps out every other
    // instance of this library (root ignores TIOCEXCL).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {  // not a tty, or its line settings cannot be read
        ::close(fd);
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);
    // Raw mode: the tty layer must pass the binary stream through untouched (no CR/LF mapping,
    // no echo, no signals from 0x03, no flow-control bytes).
    cfmakeraw(&settings);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* port = new (std::nothrow) PlatformPort;
    if (port != nullptr) {
        port->fd = fd;
        port->wakeRead = pipeFds[0];
        port->wakeWrite = pipeFds[1];
        try {
            port->writer = std::thread(writerLoop, port);
            return port;
        } catch (...) {  // no thread to be had: the port cannot be used
            delete port;
        }
    }
    ::close(fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return nullptr;
}

void platformClosePort(PlatformPort* port) {
    if (port == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(port->queueMutex);
        port->closing = true;
    }
    port->queueChanged.notify_all();
    char wake = 1;
    (void)!::write(port->wakeWrite, &wake, 1);
    if (port->writer.joinable()) port->writer.join();
    // Clear the exclusive flag: another holder of the tty (the line stays open elsewhere) would
    // otherwise keep it, and the next open by this library would be refused.
    ::ioctl(port->fd, TIOCNXCL);
    ::close(port->fd);
    ::close(port->wakeRead);
    ::close(port->wakeWrite);
    delete port;
}

int32_t platformReadPort(PlatformPort* port, uint8_t* buffer, int32_t length) {
    if (port == nullptr || length <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(port->fd, buffer, static_cast<size_t>(length));
        if (n > 0) return static_cast<int32_t>(n);
        if (n < 0 && errno == EINTR) continue;
        return 0;  // nothing yet, or an error: a read never reports a lost device
    }
}

PlatformWrite* platformStartWrite(PlatformPort* port, const uint8_t* data, int32_t length) {
    if (port == nullptr || port->gone.load()) return nullptr;
    pollfd probe{port->fd, POLLOUT, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        port->gone.store(true);
        return nullptr;
    }
    auto* write = new PlatformWrite;
    const size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
    {
        std::lock_guard<std::mutex> guard(port->queueMutex);
        if (port->closing) {
            delete write;
            return nullptr;
        }
        size_t done = 0;
        if (port->queue.empty() && !port->writing) {
            // Nothing ahead of this request, and the writer thread waits for the mutex held here:
            // the bytes go out in order. Stops at the first refusal (EAGAIN: the tty is full).
            while (done < wanted) {
                const ssize_t n = ::write(port->fd, data + done, wanted - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    if (n < 0 && isDeviceGoneError(errno)) {
                        // Completed short, as the writer thread completes it: the next request
                        // is refused.
                        port->gone.store(true);
                        write->state = WriteState::Done;
                        write->transferred = static_cast<int32_t>(done);
                        write->holders.store(1, std::memory_order_relaxed);
                        return write;
                    }
                    break;
                }
            }
            if (done == wanted) {
                write->state = WriteState::Done;
                write->transferred = static_cast<int32_t>(done);
                write->holders.store(1, std::memory_order_relaxed);  // the caller's only
                return write;
            }
        }
        write->writtenFirst = static_cast<int32_t>(done);
        write->data.assign(data + done, data + wanted);
        port->queue.push_back(write);
    }
    port->queueChanged.notify_one();
    return write;
}

WriteState platformPollWrite(PlatformWrite* write, bool wait, int32_t* transferred) {
    std::unique_lock<std::mutex> guard(write->mutex);
    if (wait) {
        write->completed.wait(guard, [&] { return write->state != WriteState::Pending; });
    }
    if (write->state == WriteState::Done && transferred != nullptr) {
        *transferred = write->transferred;
    }
    return write->state;
}

void platformReleaseWrite(PlatformWrite* write) {
    if (write != nullptr) dropHold(write);
}

}  // namespace vesk
