/*
 * Captures everything written to a pipe: the constructor starts a thread that reads until end of
 * file, code under test writes to writeFd, and finish() closes that end, joins the reader and
 * returns the text.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::testing {

// A pipe whose read end is drained by a thread; finish() closes the write end and returns everything written.
class CapturePipe {
public:
    CapturePipe() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        readFd_ = fds[0];
        writeFd = fds[1];
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(readFd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
        });
    }
    ~CapturePipe() {
        if (reader_.joinable()) finish();
    }
    // The join makes the reader's appends visible here without a lock; lines() calls this too.
    std::string finish() {
        close(writeFd);
        reader_.join();
        close(readFd_);
        return text_;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        const std::string text = finish();
        // Text after the last line feed becomes a final line, and a trailing line feed adds no
        // empty one: "a\nb" and "a\nb\n" both give two lines.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
    int writeFd;

private:
    int readFd_;
    std::thread reader_;
    std::string text_;
};

}  // namespace vesk::testing
