#include "audio/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vesk {

namespace {

enum class EntryKind { fifo = 1, socket, device };

class EntryKindCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "model file"; }
    std::string message(int kind) const override {
        switch (static_cast<EntryKind>(kind)) {
        case EntryKind::fifo: return "a FIFO, not a regular file";
        case EntryKind::socket: return "a socket, not a regular file";
        case EntryKind::device: break;
        }
        return "a device, not a regular file";
    }
};

// Nothing for a regular file; a directory keeps the system's own reason, as reading one would give.
std::error_code refusal(mode_t mode) {
    static const EntryKindCategory category;
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    // What is left are character and block devices.
    const EntryKind kind = S_ISFIFO(mode) ? EntryKind::fifo : S_ISSOCK(mode) ? EntryKind::socket : EntryKind::device;
    return {static_cast<int>(kind), category};
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // Non-blocking, so that a FIFO opens at once instead of waiting for a writer; regular files ignore the flag.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int openError = errno;
        // A socket cannot be opened at all ("No such device or address"); say what the entry is instead.
        struct stat entry {};
        const std::error_code kind = ::stat(path.c_str(), &entry) == 0 ? refusal(entry.st_mode) : std::error_code();
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                kind ? kind : std::error_code(openError, std::generic_category()));
    }
    struct stat opened {};
    std::error_code problem;
    if (::fstat(fd_, &opened) != 0) {
        problem = std::error_code(errno, std::generic_category());
    } else {
        problem = refusal(opened.st_mode);
    }
    if (problem) {
        ::close(fd_);
        throw std::filesystem::filesystem_error("cannot read file", path, problem);
    }
    size_ = static_cast<std::uint64_t>(opened.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::size_t RegularFile::read(void* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, static_cast<char*>(into) + done, count - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("cannot read file", path_,
                                                    std::error_code(errno, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace vesk
