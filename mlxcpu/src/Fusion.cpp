#include "Fusion.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Internal.h"

namespace mlx::core::detail {

namespace {

// Elements of one block of a program of several steps: each step's scratch of this many elements (at most 8
// bytes each) stays in the first-level cache with the others.
constexpr int64_t kBlock = 512;
constexpr size_t kMaxOperands = kMaxFusedLeaves + 1;  // the leaves, then the output

// Runs a program of several steps over n consecutive elements of a row: leaf k's first element is at base[k]
// (bytes), then every inner[k] elements.
void runSegment(const FusedProgram& program, const std::array<const char*, kMaxOperands>& base,
                const std::array<int64_t, kMaxOperands>& inner, const std::array<size_t, kMaxOperands>& itemBytes,
                char* out, int64_t n) {
  std::array<BlockOperand, 3> operands;
  // One scratch row per step but the last, which writes to the output.
  constexpr size_t kScratchBytes = size_t(kBlock) * 8;
  thread_local std::vector<char> scratch;
  const size_t last = program.stepCount - 1;
  if (scratch.size() < last * kScratchBytes) scratch.resize(last * kScratchBytes);
  const size_t outBytes = program.steps[last].dtype.size();
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    for (size_t s = 0; s <= last; ++s) {
      const FusedStep& step = program.steps[s];
      for (uint32_t j = 0; j < step.count; ++j) {
        const int a = program.args[step.first + j];
        if (a >= 0) {
          const auto k = size_t(a);
          operands[j] = {base[k] + b * inner[k] * int64_t(itemBytes[k]), inner[k], 0};
        } else {
          operands[j] = {scratch.data() + size_t(-1 - a) * kScratchBytes, 1, 0};
        }
      }
      char* to = s == last ? out + b * int64_t(outBytes) : scratch.data() + s * kScratchBytes;
      step.block->run(operands.data(), to, m, 1, 0);
    }
  }
}

// The index of `a` among the program's leaves, added when new.
int leafIndex(FusedProgram& program, const array& a) {
  for (uint32_t k = 0; k < program.leafCount; ++k)
    if (ArrayAccess::handle(*program.leaves[k]) == ArrayAccess::handle(a)) return int(k);
  program.leaves[program.leafCount] = &a;
  return int(program.leafCount++);
}

// Appends a step of `block` over `args` (leaf indices or earlier steps).
void appendStep(FusedProgram& program, const ElementwiseBlock* block, Dtype dtype, const int* args, uint32_t count) {
  program.steps[program.stepCount++] = {block, dtype, program.argCount, count};
  for (uint32_t j = 0; j < count; ++j) program.args[program.argCount++] = args[j];
}

// Appends `sub`'s steps to `program`, its leaves merged into program's; returns the reference to its result.
int splice(FusedProgram& program, const FusedProgram& sub) {
  const int offset = int(program.stepCount);
  std::array<int, kMaxFusedLeaves> leafOf{};
  for (uint32_t k = 0; k < sub.leafCount; ++k) leafOf[k] = leafIndex(program, *sub.leaves[k]);
  for (uint32_t s = 0; s < sub.stepCount; ++s) {
    const FusedStep& step = sub.steps[s];
    std::array<int, 3> args{};
    for (uint32_t j = 0; j < step.count; ++j) {
      const int a = sub.args[step.first + j];
      args[j] = a >= 0 ? leafOf[size_t(a)] : -1 - (offset + (-1 - a));
    }
    appendStep(program, step.block, step.dtype, args.data(), step.count);
  }
  return -1 - int(program.stepCount - 1);
}

// Walks the output's rows with the leaves and the output as K operands (the output last), so that an op of
// two operands collapses and steps two strides, not kMaxOperands. The rows of the collapsed layout are taken
// several at a time (those of the next dimension out, a "panel"): a program of one step (most nodes) hands a
// panel to its block in one call, so a node over many short rows pays for one call a panel, not one a row; a
// program of several steps runs its blocks row by row. Chunks are ranges of rows and may cut a panel anywhere.
template <size_t K>
void walkRows(const FusedProgram& program, const Shape& shape, const std::array<Strides, kMaxOperands>& strides,
              const std::array<const char*, kMaxOperands>& origin, const std::array<size_t, kMaxOperands>& itemBytes,
              char* outData, int64_t grain) {
  std::array<const Strides*, K> operands;
  for (size_t k = 0; k < K; ++k) operands[k] = &strides[k];
  const RowLayout<K> L = collapseLayout<K>(shape, operands);
  if (L.rows == 0) return;
  // `rows` rows of n elements from offsets `off`, the next row `rowStride` elements further.
  const auto call = [&](const std::array<int64_t, K>& off, int64_t n, int64_t rows,
                        const std::array<int64_t, K>& rowStride) {
    const auto outBytes = int64_t(itemBytes[K - 1]);
    if (program.stepCount == 1) {
      const FusedStep& s = program.steps[0];
      std::array<BlockOperand, 3> in;
      for (uint32_t j = 0; j < s.count; ++j) {
        const auto k = size_t(program.args[s.first + j]);
        const auto bytes = int64_t(itemBytes[k]);
        in[j] = {origin[k] + off[k] * bytes, L.strides[k].back(), rowStride[k] * bytes};
      }
      s.block->run(in.data(), outData + off[K - 1] * outBytes, n, rows, rowStride[K - 1] * outBytes);
      return;
    }
    std::array<const char*, kMaxOperands> base;
    std::array<int64_t, kMaxOperands> inner;
    for (size_t k = 0; k + 1 < K; ++k) inner[k] = L.strides[k].back();
    for (int64_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k + 1 < K; ++k) base[k] = origin[k] + (off[k] + r * rowStride[k]) * int64_t(itemBytes[k]);
      runSegment(program, base, inner, itemBytes, outData + (off[K - 1] + r * rowStride[K - 1]) * outBytes, n);
    }
  };
  const size_t dims = L.shape.size();
  const std::array<int64_t, K> none{};
  if (dims == 1) {  // one row: split it
    parallelFor(L.rowLength, grain, [&](int64_t b, int64_t e) {
      std::array<int64_t, K> off;
      for (size_t k = 0; k < K; ++k) off[k] = b * L.strides[k][0];
      call(off, e - b, 1, none);
    });
    return;
  }
  const int64_t panelRows = L.shape[dims - 2];
  std::array<int64_t, K> rowStride;
  for (size_t k = 0; k < K; ++k) rowStride[k] = L.strides[k][dims - 2];
  parallelFor(L.rows, std::max<int64_t>(1, grain / L.rowLength), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1;) {
      const int64_t q = r % panelRows, rows = std::min(panelRows - q, r1 - r);
      std::array<int64_t, K> off;
      for (size_t k = 0; k < K; ++k) off[k] = q * rowStride[k];
      for (int64_t d = int64_t(dims) - 2, rem = r / panelRows; d-- > 0;) {
        const int64_t i = rem % L.shape[size_t(d)];
        rem /= L.shape[size_t(d)];
        for (size_t k = 0; k < K; ++k) off[k] += i * L.strides[k][size_t(d)];
      }
      call(off, L.rowLength, rows, rowStride);
      r += rows;
    }
  });
}

}  // namespace

FusedProgram singleStep(const ElementwiseBlock& block, Dtype dtype, std::span<const array> inputs) {
  FusedProgram program;
  std::array<int, 3> args{};
  for (size_t j = 0; j < inputs.size(); ++j) args[j] = leafIndex(program, inputs[j]);
  appendStep(program, &block, dtype, args.data(), uint32_t(inputs.size()));
  return program;
}

std::vector<FusedProgram> planFusion(const std::vector<ArrayDesc*>& order, uint64_t mark) {
  std::vector<FusedProgram> programs;
  for (ArrayDesc* node : order) {
    Primitive& p = *node->primitive;
    p.absorbed = false;
    p.program = -1;
    if (!p.block.run) continue;
    // Which inputs fit in the node's program, counting every leaf still to come so the bounds hold.
    std::array<Primitive*, 3> absorb{};
    size_t steps = 1, leaves = 0;
    bool any = false;
    for (size_t j = 0; j < p.inputs.size(); ++j) {
      const array& in = p.inputs[j];
      ArrayDesc& id = ArrayAccess::rawDesc(in);
      if (id.primitive && id.primitive->block.run && id.primitive->visited == mark &&
          ArrayAccess::handle(in).use_count() == 1 && id.shape == node->shape) {
        const Primitive& sub = *id.primitive;
        const size_t subSteps = sub.program < 0 ? 1 : programs[size_t(sub.program)].stepCount;
        const size_t subLeaves = sub.program < 0 ? sub.inputs.size() : programs[size_t(sub.program)].leafCount;
        if (steps + subSteps <= kMaxFusedSteps && leaves + subLeaves + (p.inputs.size() - j - 1) <= kMaxFusedLeaves) {
          absorb[j] = &*id.primitive;
          steps += subSteps;
          leaves += subLeaves;
          any = true;
          continue;
        }
      }
      ++leaves;
    }
    if (!any) continue;
    FusedProgram program;
    std::array<int, 3> args{};
    for (size_t j = 0; j < p.inputs.size(); ++j) {
      Primitive* sub = absorb[j];
      if (!sub) {
        args[j] = leafIndex(program, p.inputs[j]);
        continue;
      }
      const ArrayDesc& id = ArrayAccess::rawDesc(p.inputs[j]);
      args[j] = splice(program, sub->program < 0 ? singleStep(sub->block, id.dtype, sub->inputs)
                                                 : programs[size_t(sub->program)]);
      sub->absorbed = true;
    }
    appendStep(program, &p.block, node->dtype, args.data(), uint32_t(p.inputs.size()));
    p.program = int32_t(programs.size());
    programs.push_back(program);
  }
  return programs;
}

array runFused(const FusedProgram& program, const Shape& shape) {
  const Dtype dtype = program.steps[program.stepCount - 1].dtype;
  const size_t leaves = program.leafCount;
  // The output may take the buffer of a leaf read element for element; it then drops the copies made of it.
  array out = [&] {
    for (size_t k = 0; k < leaves; ++k) {
      const array& leaf = *program.leaves[k];
      if (leaf.shape() == shape && leaf.dtype() == dtype && ArrayAccess::donatable(leaf)) {
        forgetCopies(*ArrayAccess::desc(leaf).storage);
        return leaf;
      }
    }
    return newArray(shape, dtype);
  }();
  const size_t total = out.size();
  if (total == 0) return out;

  std::array<Strides, kMaxOperands> strides;
  std::array<const char*, kMaxOperands> origin{};
  std::array<size_t, kMaxOperands> itemBytes{};
  for (size_t k = 0; k < leaves; ++k) {
    const array& leaf = *program.leaves[k];
    const ArrayDesc& d = ArrayAccess::desc(leaf);
    strides[k] = broadcastStrides(leaf, shape);
    itemBytes[k] = d.dtype.size();
    origin[k] = static_cast<const char*>(d.storage->ptr) + d.offset * int64_t(itemBytes[k]);
  }
  strides[leaves] = rowMajorStrides(shape);
  itemBytes[leaves] = dtype.size();
  char* const outData = static_cast<char*>(out.data<void>());
  int64_t cost = 0;
  for (uint32_t s = 0; s < program.stepCount; ++s) cost += program.steps[s].block->cost;
  const int64_t grain = std::max<int64_t>(kElementGrain / cost, 1024);
  // Every program reads at least one leaf, so it has two to kMaxOperands operands.
  [&]<size_t... Ks>(std::index_sequence<Ks...>) {
    ((leaves + 1 == Ks + 2 ? walkRows<Ks + 2>(program, shape, strides, origin, itemBytes, outData, grain) : void()), ...);
  }(std::make_index_sequence<kMaxOperands - 1>());
  return out;
}

}  // namespace mlx::core::detail
