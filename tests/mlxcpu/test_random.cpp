// Random numbers: reproducibility from keys and seeds, ranges and moments, sampling from logits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace mr = mx::random;

TEST(Random, KeysMakeReproducibleIndependentStreams) {
  // A key is two uint32 words, high 32 bits first: 42 gives {0, 42} and (5 << 32) | 7 gives {5,
  // 7}.
  mx::array k = mr::key(42);
  EXPECT_EQ(values<uint32_t>(k), (std::vector<uint32_t>{0, 42}));
  EXPECT_EQ(values<uint32_t>(mr::key(uint64_t(5) << 32 | 7)), (std::vector<uint32_t>{5, 7}));
  auto a = values<uint32_t>(mr::bits({64}, k)), b = values<uint32_t>(mr::bits({64}, k));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, values<uint32_t>(mr::bits({64}, mr::key(43))));
  // Without a count, split gives a pair of keys; with a count of 3 it gives one [3, 2] array.
  auto [k1, k2] = mr::split(k);
  EXPECT_EQ(k1.shape(), (mx::Shape{2}));
  EXPECT_NE(values<uint32_t>(k1), values<uint32_t>(k2));
  EXPECT_EQ(mr::split(k, 3).shape(), (mx::Shape{3, 2}));
  // A width of 1 byte gives uint8 elements.
  EXPECT_EQ(mr::bits({3}, 1, k).dtype(), mx::uint8);
  // A key must be uint32: this int pair throws, while the same kind of pair cast to uint32 is
  // taken as a key further below.
  EXPECT_THROW(mr::bits({3}, mx::array({1, 2})), std::invalid_argument);
}

TEST(Random, GlobalSeedReplaysTheSameSequence) {
  mr::seed(11);
  auto a1 = floats(mr::uniform({8})), a2 = floats(mr::uniform({8}));
  // Reseeding restarts the global key, so the two draws repeat in order, and consecutive draws
  // differ.
  mr::seed(11);
  EXPECT_EQ(floats(mr::uniform({8})), a1);
  EXPECT_EQ(floats(mr::uniform({8})), a2);
  EXPECT_NE(a1, a2);
}

TEST(Random, UniformAndNormalMoments) {
  mx::array u = mr::uniform(mx::array(-2.f), mx::array(3.f), {20000}, mx::float32, mr::key(1));
  auto v = floats(u);
  for (float x : v) ASSERT_TRUE(x >= -2.f && x < 3.f);
  // Uniform on [-2, 3) has mean 0.5 and variance 5^2 / 12 = 25 / 12, about 2.08.
  EXPECT_NEAR(mx::mean(u).item<float>(), 0.5, 0.05);
  EXPECT_NEAR(mx::var(u).item<float>(), 25.0 / 12, 0.1);
  mx::array n = mr::normal({20000}, mx::float32, 1.f, 2.f, mr::key(2));
  EXPECT_NEAR(mx::mean(n).item<float>(), 1.0, 0.06);
  EXPECT_NEAR(mx::std(n).item<float>(), 2.0, 0.06);
  EXPECT_EQ(mr::uniform({2}, mx::bfloat16, mr::key(3)).dtype(), mx::bfloat16);
  // Uniform draws reject an integer dtype.
  EXPECT_THROW(mr::uniform({2}, mx::int32), std::invalid_argument);
  auto ri = values<int32_t>(mr::randint(0, 3, {1000}, mx::int32, mr::key(4)));
  for (int x : ri) ASSERT_TRUE(x >= 0 && x < 3);
}

TEST(Categorical, SamplesFollowTheSoftmaxOfTheLogits) {
  // The probabilities sum to 1, so the softmax of their logs gives back 0.1, 0.2 and 0.7.
  std::vector<float> logits{std::log(0.1f), std::log(0.2f), std::log(0.7f)};
  mx::array l = farr(logits, {1, 3});
  mx::array s = mr::categorical(l, -1, 6000, mr::key(5));
  EXPECT_EQ(s.dtype(), mx::uint32);
  EXPECT_EQ(s.shape(), (mx::Shape{1, 6000}));
  int counts[3] = {0, 0, 0};
  for (uint32_t c : values<uint32_t>(s)) counts[c]++;
  // The binomial standard error over 6000 draws is about 0.004 to 0.006, well inside these
  // tolerances.
  EXPECT_NEAR(counts[0] / 6000.0, 0.1, 0.02);
  EXPECT_NEAR(counts[1] / 6000.0, 0.2, 0.025);
  EXPECT_NEAR(counts[2] / 6000.0, 0.7, 0.025);
}

TEST(Categorical, ShapesAxesAndCertainty) {
  // Against 0, exp(-1e9) underflows to zero, so each row picks its one 0 with certainty.
  const float NEG = -1e9f;
  // rows pick classes 2 and 0; also along axis 0 of the transpose
  mx::array l = mx::array({NEG, NEG, 0.f, 0.f, NEG, NEG}, {2, 3});
  EXPECT_EQ(values<uint32_t>(mr::categorical(l, -1, mr::key(6))), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(values<uint32_t>(mr::categorical(mx::transpose(l), 0, mr::key(6))), (std::vector<uint32_t>{2, 0}));
  // The requested shape [4, 2] broadcasts against the 2 rows of logits; [3] cannot, so the next
  // call throws.
  EXPECT_EQ(mr::categorical(l, -1, mx::Shape{4, 2}, mr::key(7)).shape(), (mx::Shape{4, 2}));
  EXPECT_THROW(mr::categorical(l, -1, mx::Shape{3}, mr::key(7)), std::invalid_argument);
  mx::array half = mx::astype(l, mx::float16);
  EXPECT_EQ(values<uint32_t>(mr::categorical(half)), (std::vector<uint32_t>{2, 0}));
}

// Drawing is a node of the graph: building it reads neither the key nor anything else, and once forced it gives
// what the same key gives when it was already evaluated.
TEST(Random, DrawsAreComputedWhenEvaluated) {
  const std::vector<std::pair<std::string, std::function<mx::array(const mx::array&)>>> ops = {
      {"bits", [](const mx::array& k) { return mr::bits({5, 3}, k); }},
      {"bits of one byte", [](const mx::array& k) { return mr::bits({7}, 1, k); }},
      {"split", [](const mx::array& k) { return mr::split(k, 3); }},
      {"uniform", [](const mx::array& k) { return mr::uniform({64}, mx::float32, k); }},
      {"normal", [](const mx::array& k) { return mr::normal({64}, mx::float32, 0.f, 1.f, k); }},
  };
  for (const auto& [name, op] : ops) {
    // An unevaluated cast, so the test can see whether building the draw forces the key.
    const mx::array k = mx::astype(mx::array({0, 9}), mx::uint32);
    const mx::array y = op(k);
    EXPECT_FALSE(y.is_available()) << name;
    EXPECT_FALSE(k.is_available()) << name;
    // key(9) holds the same words {0, 9} as k, so the draws must match bit for bit.
    const mx::array want = op(mr::key(9));
    EXPECT_EQ(y.shape(), want.shape()) << name;
    EXPECT_EQ(y.dtype(), want.dtype()) << name;
    EXPECT_EQ(floats(y), floats(want)) << name;
  }
  // Drawing from the global key is lazy too.
  EXPECT_FALSE(mr::uniform({4}).is_available());
}
