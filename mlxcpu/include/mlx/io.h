#pragma once
#include <string>
#include <unordered_map>
#include <utility>

#include "mlx/array.h"
#include "mlx/utils.h"

namespace mlx::core {

using SafetensorsLoad =
    std::pair<std::unordered_map<std::string, array>, std::unordered_map<std::string, std::string>>;

// Reads every tensor of a safetensors file. A malformed file (header beyond the file, bad JSON, unknown dtype,
// offsets outside the data, wrong sizes, overlaps) throws std::runtime_error naming the file and the problem.
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

// Appends ".safetensors" when missing. Empty arrays and float64 throw.
void save_safetensors(std::string file, std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata = {});

}  // namespace mlx::core
