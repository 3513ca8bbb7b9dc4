#include "audio/FileContents.h"

#include <algorithm>
#include <system_error>

#include "audio/RegularFile.h"

namespace vesk {

std::string readFileContents(const std::filesystem::path& path, std::uint64_t limit) {
    RegularFile file(path);
    const auto tooLarge = [&] {
        return std::filesystem::filesystem_error("cannot read more than " + std::to_string(limit) + " bytes", path,
                                                 std::make_error_code(std::errc::file_too_large));
    };
    if (file.size() > limit) throw tooLarge();
    // One byte past the limit is asked for, so a file that grew since it was opened is noticed.
    std::string bytes(static_cast<std::size_t>(file.size()) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        filled += file.read(bytes.data() + filled, bytes.size() - filled);
        if (filled < bytes.size()) break;
        if (filled > limit) throw tooLarge();
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit + 1)));
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace vesk
