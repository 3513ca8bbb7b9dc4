#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

namespace vesk::nn {

// All named tensors of one safetensors weight file, read on the CPU stream.
//
// mlx reads tensor data lazily, on a background thread, and does not notice a short read: a file cut short or
// with offsets past its end would load and give garbage or nothing at evaluation. So the header and every
// tensor's data offsets are checked against the file's size first, and anything but a regular file is refused
// before mlx opens it, which would block on a FIFO. A file that fails throws std::runtime_error
// "Failed to read weight file <path>: <what is wrong>". Element types mlx does not know are left to mlx's own error.
std::unordered_map<std::string, mlx::core::array> loadWeightFile(const std::filesystem::path& path);

}  // namespace vesk::nn
