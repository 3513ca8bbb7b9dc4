#include "mlx/transforms.h"

namespace mlx::core {

void eval(std::vector<array> outputs) {
  for (auto& a : outputs) a.eval();
}

void async_eval(std::vector<array> outputs) { eval(std::move(outputs)); }

}  // namespace mlx::core
