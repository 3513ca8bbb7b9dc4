#include "Fusion.h"

#include <algorithm>
#include <array>

#include "Internal.h"

namespace mlx::core::detail {

namespace {

// Elements of one block of a program of several steps: each step's scratch of this many elements (at most 8
// bytes each) stays in the first-level cache with the others.
constexpr int64_t kBlock = 512;
constexpr size_t kMaxOperands = kMaxFusedLeaves + 1;  // the leaves, then the output

// The index space of a program with its dimensions merged where every operand allows it; the last one is the
// row that blocks walk.
struct Layout {
  Shape dims;
  std::array<Strides, kMaxOperands> strides;
};

Layout collapse(const Shape& shape, const std::array<Strides, kMaxOperands>& strides, size_t operands) {
  Layout L;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    bool merge = !L.dims.empty();
    for (size_t k = 0; merge && k < operands; ++k) merge = L.strides[k].back() == strides[k][d] * shape[d];
    if (merge) {
      L.dims.back() *= shape[d];
      for (size_t k = 0; k < operands; ++k) L.strides[k].back() = strides[k][d];
      continue;
    }
    L.dims.push_back(shape[d]);
    for (size_t k = 0; k < operands; ++k) L.strides[k].push_back(strides[k][d]);
  }
  if (L.dims.empty()) {  // a single element
    L.dims.push_back(1);
    for (size_t k = 0; k < operands; ++k) L.strides[k].push_back(0);
  }
  return L;
}

// Runs the steps over n consecutive elements of a row: operand k's first element is at base[k] (bytes), then
// every inner[k] elements.
void runSegment(const FusedProgram& program, const std::array<const char*, kMaxOperands>& base,
                const std::array<int64_t, kMaxOperands>& inner, const std::array<size_t, kMaxOperands>& itemBytes,
                char* out, int64_t n) {
  std::array<BlockOperand, 3> operands{};
  if (program.steps.size() == 1) {
    const FusedStep& s = program.steps[0];
    for (uint32_t j = 0; j < s.count; ++j) {
      const auto k = size_t(program.args[s.first + j]);
      operands[j] = {base[k], inner[k]};
    }
    s.block->run(operands.data(), out, n);
    return;
  }
  // One scratch row per step but the last, which writes to the output.
  constexpr size_t kScratchBytes = size_t(kBlock) * 8;
  thread_local std::vector<char> scratch;
  const size_t need = (program.steps.size() - 1) * kScratchBytes;
  if (scratch.size() < need) scratch.resize(need);
  const size_t outBytes = program.steps.back().dtype.size();
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    for (size_t s = 0; s < program.steps.size(); ++s) {
      const FusedStep& step = program.steps[s];
      for (uint32_t j = 0; j < step.count; ++j) {
        const int a = program.args[step.first + j];
        if (a >= 0) {
          const auto k = size_t(a);
          operands[j] = {base[k] + b * inner[k] * int64_t(itemBytes[k]), inner[k]};
        } else {
          operands[j] = {scratch.data() + size_t(-1 - a) * kScratchBytes, 1};
        }
      }
      char* to = s + 1 == program.steps.size() ? out + b * int64_t(outBytes) : scratch.data() + s * kScratchBytes;
      step.block->run(operands.data(), to, m);
    }
  }
}

// The index of `a` among the program's leaves, added when new.
int leafIndex(FusedProgram& program, const array& a) {
  for (size_t k = 0; k < program.leaves.size(); ++k)
    if (ArrayAccess::handle(*program.leaves[k]) == ArrayAccess::handle(a)) return int(k);
  program.leaves.push_back(&a);
  return int(program.leaves.size() - 1);
}

// Appends a step of `block` over `args` (leaf indices or earlier steps).
void appendStep(FusedProgram& program, const ElementwiseBlock* block, Dtype dtype, const std::vector<int>& args) {
  program.steps.push_back({block, dtype, uint32_t(program.args.size()), uint32_t(args.size())});
  program.args.insert(program.args.end(), args.begin(), args.end());
}

// The program of a node computed alone.
FusedProgram singleStep(const ElementwiseBlock* block, Dtype dtype, const std::vector<array>& inputs) {
  FusedProgram program;
  std::vector<int> args;
  for (const array& in : inputs) args.push_back(leafIndex(program, in));
  appendStep(program, block, dtype, args);
  return program;
}

// Appends `sub`'s steps to `program`, its leaves merged into program's; returns the reference to its result.
int splice(FusedProgram& program, const FusedProgram& sub) {
  const int offset = int(program.steps.size());
  std::vector<int> leafOf;
  for (const array* leaf : sub.leaves) leafOf.push_back(leafIndex(program, *leaf));
  for (const FusedStep& s : sub.steps) {
    std::vector<int> args;
    for (uint32_t j = 0; j < s.count; ++j) {
      const int a = sub.args[s.first + j];
      args.push_back(a >= 0 ? leafOf[size_t(a)] : -1 - (offset + (-1 - a)));
    }
    appendStep(program, s.block, s.dtype, args);
  }
  return -1 - int(program.steps.size() - 1);
}

}  // namespace

FusionPlan planFusion(const std::vector<ArrayDesc*>& order, uint64_t mark) {
  FusionPlan plan;
  plan.programs.resize(order.size());
  plan.absorbed.assign(order.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    const ArrayDesc& d = *order[i];
    const Primitive& p = *d.primitive;
    if (!p.block) continue;
    // Which inputs fit in the node's program, counting every leaf still to come so the bounds hold.
    std::array<int64_t, 3> absorb{-1, -1, -1};
    size_t steps = 1, leaves = 0;
    bool any = false;
    for (size_t j = 0; j < p.inputs.size(); ++j) {
      const array& in = p.inputs[j];
      const ArrayDesc& id = ArrayAccess::rawDesc(in);
      if (id.primitive && id.primitive->block && id.primitive->visited == mark &&
          ArrayAccess::handle(in).use_count() == 1 && id.shape == d.shape) {
        const FusedProgram& sub = plan.programs[id.primitive->place];
        const size_t subSteps = sub.steps.empty() ? 1 : sub.steps.size();
        const size_t subLeaves = sub.steps.empty() ? id.primitive->inputs.size() : sub.leaves.size();
        if (steps + subSteps <= kMaxFusedSteps && leaves + subLeaves + (p.inputs.size() - j - 1) <= kMaxFusedLeaves) {
          absorb[j] = id.primitive->place;
          steps += subSteps;
          leaves += subLeaves;
          any = true;
          continue;
        }
      }
      ++leaves;
    }
    if (!any) continue;
    FusedProgram& program = plan.programs[i];
    std::vector<int> args;
    for (size_t j = 0; j < p.inputs.size(); ++j) {
      if (absorb[j] < 0) {
        args.push_back(leafIndex(program, p.inputs[j]));
        continue;
      }
      const auto place = size_t(absorb[j]);
      FusedProgram& sub = plan.programs[place];
      const ArrayDesc& id = *order[place];
      args.push_back(splice(
          program, sub.steps.empty() ? singleStep(id.primitive->block.get(), id.dtype, id.primitive->inputs) : sub));
      sub = FusedProgram{};
      plan.absorbed[place] = 1;
    }
    appendStep(program, p.block.get(), d.dtype, args);
  }
  return plan;
}

array runFused(const FusedProgram& program, const Shape& shape) {
  const Dtype dtype = program.steps.back().dtype;
  const size_t leaves = program.leaves.size();
  // The output may take the buffer of a leaf read element for element; it then drops the copies made of it.
  array out = [&] {
    for (const array* leaf : program.leaves)
      if (leaf->shape() == shape && leaf->dtype() == dtype && ArrayAccess::donatable(*leaf)) {
        forgetCopies(*ArrayAccess::desc(*leaf).storage);
        return *leaf;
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
  const size_t operands = leaves + 1;
  const Layout L = collapse(shape, strides, operands);
  const size_t outer = L.dims.size() - 1;
  const int64_t rowLength = L.dims.back();
  std::array<int64_t, kMaxOperands> inner{};
  for (size_t k = 0; k < operands; ++k) inner[k] = L.strides[k].back();

  // Chunks of the flat output index; a chunk may begin and end inside a row.
  int64_t cost = 0;
  for (const FusedStep& s : program.steps) cost += s.block->cost;
  const int64_t grain = std::max<int64_t>(kElementGrain / cost, 1024);
  parallelFor(int64_t(total), grain, [&](int64_t e0, int64_t e1) {
    int64_t row = e0 / rowLength, col = e0 % rowLength;
    Shape idx(outer, 0);
    std::array<int64_t, kMaxOperands> off{};
    for (size_t d = outer, rem = size_t(row); d-- > 0;) {
      idx[d] = int(rem % size_t(L.dims[d]));
      rem /= size_t(L.dims[d]);
      for (size_t k = 0; k < operands; ++k) off[k] += idx[d] * L.strides[k][d];
    }
    while (e0 < e1) {
      const int64_t n = std::min(rowLength - col, e1 - e0);
      std::array<const char*, kMaxOperands> base{};
      for (size_t k = 0; k < operands; ++k)
        base[k] = origin[k] + (off[k] + col * inner[k]) * int64_t(itemBytes[k]);
      runSegment(program, base, inner, itemBytes, outData + (off[leaves] + col) * int64_t(itemBytes[leaves]), n);
      e0 += n;
      col = 0;
      ++row;
      for (size_t d = outer; d-- > 0;) {
        ++idx[d];
        for (size_t k = 0; k < operands; ++k) off[k] += L.strides[k][d];
        if (idx[d] < L.dims[d]) break;
        for (size_t k = 0; k < operands; ++k) off[k] -= L.strides[k][d] * L.dims[d];
        idx[d] = 0;
      }
    }
  });
  return out;
}

array lazyElementwise(const char* name, Shape shape, Dtype dtype, std::vector<array> inputs, ElementwiseBlock block) {
  auto shared = std::make_shared<ElementwiseBlock>(std::move(block));
  // Evaluated alone, the node is a program of one step.
  auto compute = [shared, dtype, shape](std::vector<array>& in) {
    return runFused(singleStep(shared.get(), dtype, in), shape);
  };
  return lazy(name, std::move(shape), dtype, std::move(inputs), std::move(compute), std::move(shared));
}

}  // namespace mlx::core::detail
