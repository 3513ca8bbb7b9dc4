#include "audio/FileContents.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vesk {

std::string readFileContents(const std::filesystem::path& path) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file);
        bytes.append(buffer, count);
        if (count < sizeof buffer) break;
    }
    // A folder opens fine and fails only on the first read, with its own errno.
    const int failure = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    if (failure != 0) {
        throw std::filesystem::filesystem_error("cannot read file", path,
                                                std::error_code(failure, std::generic_category()));
    }
    return bytes;
}

}  // namespace vesk
