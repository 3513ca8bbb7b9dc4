// Which element-wise nodes evaluation computes in one program, and what such a program does with memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "Internal.h"
#include "TestUtil.h"

namespace {

using mx::detail::ArrayAccess;
using mx::detail::ArrayDesc;

// The unevaluated nodes `root` depends on, inputs first, marked as an evaluation's walk marks them.
std::vector<ArrayDesc*> walk(const mx::array& root, uint64_t mark) {
  std::vector<ArrayDesc*> order;
  const auto visit = [&](const auto& self, const mx::array& a) -> void {
    ArrayDesc& d = ArrayAccess::rawDesc(a);
    if (!d.primitive || d.primitive->visited == mark) return;
    d.primitive->visited = mark;
    for (const auto& in : d.primitive->inputs) self(self, in);
    order.push_back(&d);
  };
  visit(visit, root);
  return order;
}

// The plan of `root`'s graph: for each node, in order, its op's name, whether it is absorbed and how many
// steps and leaves its own program has (0: none, computed alone).
struct Planned {
  std::string name;
  bool absorbed;
  size_t steps;
  size_t leaves = 0;
  bool operator==(const Planned& o) const { return name == o.name && absorbed == o.absorbed && steps == o.steps; }
};

std::vector<Planned> plan(const mx::array& root) {
  static uint64_t mark = uint64_t(1) << 62;  // apart from the marks of real evaluations
  const auto order = walk(root, ++mark);
  const auto programs = mx::detail::planFusion(order, mark);
  std::vector<Planned> out;
  for (const ArrayDesc* d : order) {
    const auto& p = *d->primitive;
    const bool own = p.program >= 0 && !p.absorbed;
    out.push_back({p.name, p.absorbed, own ? programs[size_t(p.program)].stepCount : 0,
                   own ? programs[size_t(p.program)].leafCount : 0});
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Planned& p) {
  return os << p.name << (p.absorbed ? " absorbed" : "") << " steps " << p.steps;
}

TEST(Fusion, AbsorbsOnlyElementwiseInputsThatNothingElseHolds) {
  const mx::array x = evaluated(farr(ramp(2 * 64, 1), {2, 64})), row = evaluated(farr(ramp(64, 2), {64}));
  const mx::array w = evaluated(farr(ramp(64 * 64, 3), {64, 64}));

  // x * sigmoid(x) + row: one program of three steps over two leaves, x read by two of them.
  {
    const mx::array r = x * mx::sigmoid(x) + row;
    EXPECT_EQ(plan(r), (std::vector<Planned>{{"sigmoid", true, 0}, {"multiply", true, 0}, {"add", false, 3}}));
  }
  // An intermediate the caller keeps is computed on its own, and read by the program as a leaf.
  {
    const mx::array kept = mx::exp(x);
    const mx::array r = kept * mx::array(2.f) + row;
    EXPECT_EQ(plan(r), (std::vector<Planned>{{"exp", false, 0}, {"multiply", true, 0}, {"add", false, 2}}));
  }
  // A node read twice, one broadcast into a larger reader, and one read by a product stay on their own.
  {
    const mx::array e = mx::exp(row);
    const mx::array r = mx::matmul(mx::tanh(x), w) + e * e;
    EXPECT_EQ(plan(r), (std::vector<Planned>{{"tanh", false, 0}, {"matmul", false, 0}, {"exp", false, 0},
                                             {"multiply", false, 0}, {"add", false, 0}}));
  }
  // A conversion is an element-wise step too.
  {
    const mx::array r = mx::sqrt(mx::astype(mx::arange(128), mx::float32));
    const auto p = plan(r);
    EXPECT_EQ(p.back(), (Planned{"sqrt", false, 2}));
  }
}

TEST(Fusion, LongChainsAreCutIntoBoundedPrograms) {
  const mx::array start = evaluated(farr(ramp(256, 4), {256})), one = evaluated(mx::array(1.f));
  // Programs: how many steps each computes, and the most leaves one reads.
  const auto programs = [](const mx::array& r) {
    std::vector<size_t> steps;
    size_t leaves = 0;
    for (const auto& n : plan(r)) {
      if (n.absorbed) continue;
      steps.push_back(n.steps == 0 ? 1 : n.steps);
      leaves = std::max(leaves, n.leaves);
    }
    return std::pair{steps, leaves};
  };
  // Each chain against its additions evaluated one by one: the programs' seams must pass values on exactly.
  const auto chain = [&](bool oneByOne, bool leafPerStep) {
    mx::array r = start;
    for (int i = 0; i < 40; ++i) {
      r = r + (leafPerStep ? mx::array(float(i)) : one);
      if (oneByOne) r = evaluated(r);
    }
    return r;
  };
  const mx::array r = chain(false, false);  // two leaves, bound by the number of steps
  EXPECT_EQ(programs(r), std::pair(std::vector<size_t>{16, 16, 8}, size_t(2)));
  EXPECT_EQ(values<float>(r), values<float>(chain(true, false)));

  const mx::array s = chain(false, true);  // a leaf for every step, bound by the leaves
  const auto [steps, leaves] = programs(s);
  EXPECT_EQ(leaves, mx::detail::kMaxFusedLeaves);
  size_t total = 0;
  for (size_t n : steps) total += n;
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(values<float>(s), values<float>(chain(true, true)));
}

// A strided operand keeps every dimension apart, and a costly op makes chunks of a few rows: chunks then begin
// and end inside the rows a block call takes at once (one op alone) and inside rows (a program of two steps).
TEST(Fusion, ChunksMayCutRowsAnywhere) {
  const int A = 40, B = 300, C = 5;
  const auto v = ramp(size_t(A) * B * C, 7), row = ramp(A, 8);
  const mx::array x = evaluated(farr(v, {A, B, C})), r = evaluated(farr(row, {A}));
  const mx::array t = mx::transpose(x, {2, 1, 0});  // [C, B, A], the last dimension strided
  // Built before they are read: a temporary of the same full expression would still hold the exponential.
  const mx::array e = mx::exp(t), sum = mx::exp(t) + r;
  const auto alone = values<float>(e), fused = values<float>(sum);
  for (int c = 0; c < C; ++c)
    for (int b = 0; b < B; ++b)
      for (int a = 0; a < A; ++a) {
        const size_t at = (size_t(c) * B + b) * A + a;
        const float e = std::exp(v[(size_t(a) * B + b) * C + c]);
        ASSERT_EQ(alone[at], e) << at;
        ASSERT_EQ(fused[at], e + row[size_t(a)]) << at;
      }
}

TEST(Fusion, AProgramWritesIntoALeafThatNothingElseHolds) {
  mx::array x = evaluated(farr(ramp(1 << 12, 5), {1 << 12}));
  const float* buffer = x.data<float>();
  mx::array r = mx::exp(x) * mx::array(0.5f) + mx::array(1.f);
  x = mx::array(0.f);  // now only the graph holds the buffer
  mx::eval(r);
  EXPECT_EQ(r.data<float>(), buffer);
  EXPECT_FLOAT_EQ(values<float>(r)[0], std::exp(ramp(1 << 12, 5)[0]) * 0.5f + 1.f);

  // A leaf the caller still holds keeps its values.
  const mx::array kept = evaluated(farr(ramp(1 << 12, 6), {1 << 12}));
  const mx::array s = mx::exp(kept) * mx::array(0.5f);
  mx::eval(s);
  EXPECT_NE(s.data<float>(), kept.data<float>());
  EXPECT_EQ(values<float>(kept), ramp(1 << 12, 6));
}

}  // namespace
