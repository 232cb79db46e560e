// Runs the built `vesk` command as a user would, with its output collected through pipes and
// every wait bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace clitest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Result {
    int exitCode =
        -1;  // 128 + signal when a signal ended it; -1 when still running at the deadline
    std::string out;
    std::string err;
};

// A started process with its stdout and stderr on pipes.
class Process {
  public:
    explicit Process(const std::vector<std::string>& argv) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const Result& result() const { return result_; }

    // Reads output until stdout holds `text` (true) or the deadline passes (false).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (result_.out.find(text) == std::string::npos) {
            if (!pump(deadline)) return result_.out.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads everything until the process ends or the deadline passes.
    const Result& wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pump(deadline)) {
        }
        if (pid_ > 0 && !exited_) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            while (done == 0 && Clock::now() < deadline) {
                ::usleep(10000);
                done = ::waitpid(pid_, &status, WNOHANG);
            }
            if (done == pid_) {
                exited_ = true;
                result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return result_;
    }

  private:
    // One poll of both pipes; false when both are closed or the deadline passed.
    bool pump(Clock::time_point deadline) {
        if (out_ < 0 && err_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return Clock::now() < deadline;
        int* ends[2] = {&out_, &err_};
        std::string* texts[2] = {&result_.out, &result_.err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(*ends[i], buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(*ends[i]);
                *ends[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    Result result_;
};

inline Result run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = 60000ms) {
    Process p(argv);
    return p.wait(timeout);
}

}  // namespace clitest
