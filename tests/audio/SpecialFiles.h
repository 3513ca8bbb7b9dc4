#pragma once

// Entries that are not regular files, put where a model file is expected, and a directory to put them in.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::testing {

enum class SpecialFile { fifo, socket, device };

inline const char* nameOf(SpecialFile kind) {
    switch (kind) {
    case SpecialFile::fifo: return "Fifo";
    case SpecialFile::socket: return "Socket";
    case SpecialFile::device: break;
    }
    return "Device";
}

// What a reader says of the entry.
inline std::string refusalOf(SpecialFile kind) {
    switch (kind) {
    case SpecialFile::fifo: return "a FIFO, not a regular file";
    case SpecialFile::socket: return "a socket, not a regular file";
    case SpecialFile::device: break;
    }
    return "a device, not a regular file";
}

// Replaces whatever is at `path`. The device is a symbolic link to /dev/zero, which never ends; a bound socket
// stays in the file system after its descriptor is closed.
inline void makeSpecialFile(const std::filesystem::path& path, SpecialFile kind) {
    std::filesystem::remove(path);
    switch (kind) {
    case SpecialFile::fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
        return;
    case SpecialFile::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        path.string().copy(address.sun_path, path.string().size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (!bound) throw std::runtime_error("bind " + path.string());
        return;
    }
    case SpecialFile::device: std::filesystem::create_symlink("/dev/zero", path); return;
    }
}

// A directory of a test's own under the temporary directory, removed with what it holds when the test ends.
// `name` may be a parameterised test's name: its slashes become dashes, so no parent directory is left behind.
class ScratchDirectory {
public:
    explicit ScratchDirectory(std::string name) {
        std::replace(name.begin(), name.end(), '/', '-');
        path_ = std::filesystem::temp_directory_path() / ("vesk-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` in it.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace vesk::testing
