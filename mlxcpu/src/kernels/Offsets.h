#pragma once
// Element offsets of every index of a shape walked in row-major order, for element strides of any sign
// (0 on broadcast axes): where each batch item or lane of a strided view starts.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mlx::core::kernels {

template <class ShapeT, class StridesT>
std::vector<int64_t> elementOffsets(const ShapeT& shape, const StridesT& strides) {
  const size_t nd = shape.size();
  size_t count = 1;
  for (size_t d = 0; d < nd; ++d) count *= size_t(shape[d]);
  std::vector<int64_t> offsets(count, 0);
  std::vector<int64_t> index(nd, 0);
  int64_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = offset;
    for (size_t d = nd; d-- > 0;) {
      ++index[d];
      offset += strides[d];
      if (index[d] < shape[d]) break;
      offset -= strides[d] * shape[d];
      index[d] = 0;
    }
  }
  return offsets;
}

}  // namespace mlx::core::kernels
