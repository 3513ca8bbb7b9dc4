#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

namespace vesk::nn {

// A name-to-array tree: every node is a leaf array, a map of named children, or (unusually) both.
// Lists of layers use their indices "0", "1", ... as names.
struct NestedParameters {
    std::optional<mlx::core::array> value;
    std::map<std::string, NestedParameters> children;

    bool empty() const { return !value && children.empty(); }

    // Every leaf under this node with its dotted path, in name order.
    std::vector<std::pair<std::string, mlx::core::array>> flatten() const;
};

// Builds the tree from dotted keys ("layers.0.conv.weight").
NestedParameters unflatten(const std::map<std::string, mlx::core::array>& dotted);
NestedParameters unflatten(const std::unordered_map<std::string, mlx::core::array>& dotted);

}  // namespace vesk::nn
