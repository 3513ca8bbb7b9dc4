#pragma once

// Entries that are not regular files, put where a model file is expected.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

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

}  // namespace vesk::testing
