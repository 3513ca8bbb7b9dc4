#pragma once
// Element-wise programs: one or more element-wise ops computed in a single pass over memory.
//
// An element-wise node (unary, binary, where) whose inputs need no conversion carries a block function that
// computes n of its elements from its operands. Evaluation gathers such a node together with the element-wise
// inputs that only it reads, of its own shape, into one program: the pass reads the leaves (the evaluated
// arrays the ops read) block by block, runs every op of the block into a small scratch buffer and writes only
// the last op's result to memory. Each op computes every element exactly as it does alone, rounded to its own
// dtype, so fused results have the bits of unfused ones and do not depend on the blocks or the threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mlx/array.h"

namespace mlx::core::detail {

// One operand of a block: element i is data[i * stride] (stride in elements; 0 repeats one value).
struct BlockOperand {
  const void* data;
  int64_t stride;
};

// `run` computes out[i] = f(in[0][i], in[1][i], ...) for i < n into contiguous `out`; the element types are
// fixed when the node is built. `cost` is the rough work of an element, 1 for an addition: chunks of costly
// ops (a transcendental function) are smaller, so that every thread gets a share of them.
struct ElementwiseBlock {
  std::function<void(const BlockOperand* in, void* out, int64_t n)> run;
  int cost = 1;
};

// Bounds on what one program gathers, so its scratch stays in the first-level cache.
inline constexpr size_t kMaxFusedSteps = 16;
inline constexpr size_t kMaxFusedLeaves = 8;

struct FusedStep {
  const ElementwiseBlock* block;  // owned by the node's primitive, alive while the program's root is unevaluated
  Dtype dtype;                    // of the step's result
  // The step's operands: args[first, first + count), each a leaf (>= 0) or an earlier step s (-1 - s).
  uint32_t first, count;
};

// Steps in evaluation order; the last one is the program's result.
struct FusedProgram {
  std::vector<FusedStep> steps;
  std::vector<int> args;
  std::vector<const array*> leaves;  // evaluated when the program runs; distinct arrays
};

// Runs `program` over `shape` and returns its result, a fresh row-major array or the buffer of a leaf of the
// same shape and dtype that nothing else holds (each element is read before it is written).
array runFused(const FusedProgram& program, const Shape& shape);

struct ArrayDesc;

// What one evaluation runs as programs, by position in its order: a node that absorbs element-wise inputs has
// its program; an absorbed node is computed inside a later node's program and not on its own. The others
// (programs left empty) are computed alone.
struct FusionPlan {
  std::vector<FusedProgram> programs;
  std::vector<char> absorbed;
};

// `order` is the evaluation's nodes, inputs first, each with `visited` == mark and `place` its position. An input
// is absorbed when it is element-wise, unevaluated, of its reader's shape, and held by nothing but that reader
// (no array the caller keeps, no other node), so no one can ask for its values later.
FusionPlan planFusion(const std::vector<ArrayDesc*>& order, uint64_t mark);

// An unevaluated element-wise node of `shape` and `dtype` over `inputs`, whose dtypes are those `block` reads.
array lazyElementwise(const char* name, Shape shape, Dtype dtype, std::vector<array> inputs, ElementwiseBlock block);

}  // namespace mlx::core::detail
