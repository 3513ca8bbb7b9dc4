#pragma once

#include <filesystem>
#include <string>

namespace vesk {

// The whole content of a file. A file that cannot be opened or read throws std::filesystem::filesystem_error
// carrying the system's own error ("No such file or directory", "Permission denied", "Is a directory", ...).
std::string readFileContents(const std::filesystem::path& path);

}  // namespace vesk
