#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::testing {

// A worker executable (the test worker unless named) as a child process with its three standard streams on pipes,
// started with the default signal mask or, as some hosts start it, with `blocked` signals blocked.
class WorkerProcess {
public:
    explicit WorkerProcess(const std::vector<std::string>& args, std::string path = VESK_TEST_WORKER,
                           const std::vector<int>& blocked = {}) {
        // A test that writes to a worker that already exited must see the write fail, not die of SIGPIPE.
        static const bool sigpipeIgnored = [] {
            ::signal(SIGPIPE, SIG_IGN);
            return true;
        }();
        (void)sigpipeIgnored;
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        // Built before fork: the child of a threaded process must not allocate.
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        argv.push_back(path.data());
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        sigset_t mask;
        sigemptyset(&mask);
        for (int number : blocked) sigaddset(&mask, number);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            // The test process ignores SIGPIPE and may block signals; the worker starts with the mask asked for.
            ::signal(SIGPIPE, SIG_DFL);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
        errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    }

    ~WorkerProcess() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitExit(std::chrono::seconds(5));
        }
        closeInput();
        outReader_.join();
        errReader_.join();
    }

    // Writes all bytes, in pieces of `piece` bytes; false when the worker has stopped reading.
    bool send(const std::vector<uint8_t>& bytes, size_t piece = SIZE_MAX) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(input_, bytes.data() + at, std::min(piece, bytes.size() - at));
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    void closeInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The next whole line of standard output, or nullopt when none comes in time.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> line;
        changed_.wait_for(lock, timeout, [&] {
            const size_t end = out_.find('\n', consumed_);
            if (end == std::string::npos) return false;
            line = out_.substr(consumed_, end - consumed_);
            consumed_ = end + 1;
            return true;
        });
        return line;
    }

    // Exit code, or 128 + signal number when a signal ended it; -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Everything written so far (complete once the worker has exited and its pipes are drained).
    std::string stdoutText() {
        waitDrained();
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string stderrText() {
        waitDrained();
        std::lock_guard lock(mutex_);
        return err_;
    }
    std::string stderrSoFar() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    std::vector<std::string> stdoutLines() {
        std::vector<std::string> lines;
        const std::string text = stdoutText();
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                lines.push_back(text.substr(at) + "<no line feed>");
                break;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

private:
    void drain(int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ++closedStreams_;
        changed_.notify_all();
    }

    void waitDrained() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(15), [&] { return closedStreams_ == 2; });
    }

    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    size_t consumed_ = 0;
    int closedStreams_ = 0;
    std::thread outReader_;
    std::thread errReader_;
};

}  // namespace vesk::testing
