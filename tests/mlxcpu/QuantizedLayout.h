#pragma once
// Hand-computed packed words of the affine layout of mlx checkpoints (32 codes in one row), shared by the
// dequantize test and the packing kernel's test.
#include <cstdint>
#include <utility>
#include <vector>

struct LayoutCase {
  int bits;
  std::vector<std::pair<int, int>> codes;  // (element, code) in a row of 32, all others 0
  std::vector<uint32_t> expected;
};

inline const std::vector<LayoutCase>& layoutCases() {
  static const std::vector<LayoutCase> cases = {
      {2, {{0, 1}, {1, 2}, {2, 3}, {15, 3}, {16, 1}}, {0xC0000039u, 0x00000001u}},
      {4, {{0, 0xA}, {7, 0x5}, {8, 0xF}}, {0x5000000Au, 0x0000000Fu, 0u, 0u}},
      {8, {{0, 1}, {1, 2}, {2, 3}, {3, 0xFF}, {31, 0x80}}, {0xFF030201u, 0u, 0u, 0u, 0u, 0u, 0u, 0x80000000u}},
      // element 10 takes stream bits 30..32, element 21 bits 63..65: both straddle words
      {3, {{10, 5}, {21, 6}}, {0x40000000u, 0x00000001u, 0x00000003u}},
      {3, {{0, 7}, {31, 7}}, {0x00000007u, 0u, 0xE0000000u}},
      // element 6 takes bits 30..34
      {5, {{6, 19}}, {0xC0000000u, 0x00000004u, 0u, 0u, 0u}},
      // element 5 takes bits 30..35
      {6, {{5, 63}, {31, 1}}, {0xC0000000u, 0x0000000Fu, 0u, 0u, 0u, 0x04000000u}},
  };
  return cases;
}
