#pragma once
#include <type_traits>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

// Evaluate the arrays and everything they depend on. There is one CPU stream, so async_eval also finishes
// before it returns.
void eval(std::vector<array> outputs);
template <typename... Arrays, typename = std::enable_if_t<(std::is_same_v<std::decay_t<Arrays>, array> && ...)>>
void eval(Arrays&&... outputs) {
  eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

void async_eval(std::vector<array> outputs);
template <typename... Arrays, typename = std::enable_if_t<(std::is_same_v<std::decay_t<Arrays>, array> && ...)>>
void async_eval(Arrays&&... outputs) {
  async_eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

}  // namespace mlx::core
