#pragma once
// Element-wise programs: one or more element-wise ops computed in a single pass over memory.
//
// An element-wise node (unary, binary, where) whose inputs need no conversion carries a block function that
// computes n of its elements from its operands. Evaluation gathers such a node together with the element-wise
// inputs that only it reads, of its own shape, into one program: the pass reads the leaves (the evaluated
// arrays the ops read) block by block, runs every op of the block into a small scratch buffer and writes only
// the last op's result to memory. Each op computes every element exactly as it does alone, rounded to its own
// dtype, so fused results have the bits of unfused ones and do not depend on the blocks or the threads.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mlx/array.h"

namespace mlx::core::detail {

// One operand of a block: element i of row r is at data + r * rowBytes, then every `stride` elements (0
// repeats one value).
struct BlockOperand {
  const void* data;
  int64_t stride;
  int64_t rowBytes;
  const void* row(int64_t r) const { return static_cast<const char*>(data) + r * rowBytes; }
};

// `run(in, out, n, rows, outRowBytes)` computes, for each of `rows` rows, out[i] = f(in[0][i], in[1][i], ...)
// for i < n into the contiguous row at out + r * outRowBytes; the element types are fixed when the node is
// built. Several rows a call keep the call's cost off ops over short rows (a head's 64 values). `cost` is the
// rough work of an element, 1 for an addition: chunks of costly ops (a transcendental function) are smaller,
// so that every thread gets a share of them.
struct ElementwiseBlock {
  std::function<void(const BlockOperand* in, void* out, int64_t n, int64_t rows, int64_t outRowBytes)> run;
  int cost = 1;
};

// Bounds on what one program gathers, so its scratch stays in the first-level cache and the program itself
// needs no allocation.
inline constexpr size_t kMaxFusedSteps = 16;
inline constexpr size_t kMaxFusedLeaves = 8;
inline constexpr size_t kMaxFusedArgs = 3 * kMaxFusedSteps;  // where reads three operands

struct FusedStep {
  const ElementwiseBlock* block = nullptr;  // the node's own, alive while the program's root is unevaluated
  Dtype dtype = float32;                    // of the step's result
  // The step's operands: args[first, first + count), each a leaf (>= 0) or an earlier step s (-1 - s).
  uint32_t first = 0, count = 0;
};

// Steps in evaluation order; the last one is the program's result.
struct FusedProgram {
  std::array<FusedStep, kMaxFusedSteps> steps;
  std::array<int, kMaxFusedArgs> args;
  std::array<const array*, kMaxFusedLeaves> leaves;  // evaluated when the program runs; distinct arrays
  uint32_t stepCount = 0, argCount = 0, leafCount = 0;
};

// The program of one node computed alone.
FusedProgram singleStep(const ElementwiseBlock& block, Dtype dtype, std::span<const array> inputs);

// Runs `program` over `shape` and returns its result, a fresh row-major array or the buffer of a leaf of the
// same shape and dtype that nothing else holds (each element is read before it is written).
array runFused(const FusedProgram& program, const Shape& shape);

struct ArrayDesc;

// Plans one evaluation: `order` holds its nodes, inputs first, each with `visited` == mark. An input is
// absorbed when it is element-wise, unevaluated, of its reader's shape, and held by nothing but that reader (no
// array the caller keeps, no other node), so no one can ask for its values later. Marks every node's
// primitive: `absorbed` (computed inside a later node's program, not on its own) and `program`, the index in
// the result of the program a node runs, or -1 when it is computed alone.
std::vector<FusedProgram> planFusion(const std::vector<ArrayDesc*>& order, uint64_t mark);

}  // namespace mlx::core::detail
