#include "mlx/transforms.h"

#include "Internal.h"

namespace mlx::core {

void eval(std::vector<array> outputs) { detail::evalGraph(outputs); }

// There is one CPU stream and no queue to run it on: evaluation happens here, before returning.
void async_eval(std::vector<array> outputs) { detail::evalGraph(outputs); }

}  // namespace mlx::core
