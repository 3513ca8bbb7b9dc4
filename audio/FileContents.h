#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vesk {

// Far above any configuration, tokenizer or version file a model carries, far below what would exhaust memory.
inline constexpr std::uint64_t kFileContentsLimit = std::uint64_t{64} << 20;

// The whole content of a regular file of at most `limit` bytes. Failures throw std::filesystem::filesystem_error
// naming the file: those of RegularFile (a missing file, a directory, a FIFO, a socket, a device), and "File too
// large" for a file beyond the limit, refused before anything is read.
std::string readFileContents(const std::filesystem::path& path, std::uint64_t limit = kFileContentsLimit);

}  // namespace vesk
