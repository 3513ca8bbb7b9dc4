#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vesk {

// A model file opened for reading, refused unless it is a regular file. Opening never blocks: a FIFO would wait
// for a writer for ever, and a device such as /dev/zero never ends. Failures throw
// std::filesystem::filesystem_error naming the file: the system's own error where there is one ("No such file or
// directory", "Is a directory", ...), else a code whose message says what the entry is ("a FIFO, not a regular
// file").
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }

    // Reads up to `count` bytes at the current position; fewer only at the end of the file.
    std::size_t read(void* into, std::size_t count);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace vesk
