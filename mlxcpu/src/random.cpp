// Counter-based random numbers: Threefry-2x32 with 20 rounds. Keys are uint32 pairs; the stream of a key is
// the cipher applied to the counters 0, 1, 2, ... (two words per counter).
#include "mlx/random.h"

#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core::random {

using namespace detail;

namespace {

// Every rotation used here is between 6 and 29, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

void threefry2x32(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, uint32_t& o0, uint32_t& o1) {
  static constexpr int R[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  // The third key word mixes both key words with a fixed constant, so the three injection words
  // cycle through ks[0], ks[1] and ks[2].
  const uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  for (int i = 0; i < 20; ++i) {
    x0 += x1;
    x1 = rotl(x1, R[i % 8]);
    x1 ^= x0;
    if (i % 4 == 3) {
      // Keys are injected after every fourth round (i = 3, 7, 11, 15, 19), with s counting
      // injections from 1 to 5; at i = 3, x0 gains ks[1] and x1 gains ks[2] + 1.
      uint32_t s = uint32_t(i / 4 + 1);
      x0 += ks[s % 3];
      x1 += ks[(s + 1) % 3] + s;
    }
  }
  o0 = x0;
  o1 = x1;
}

void checkKey(const array& key) {
  if (key.dtype() != uint32 || key.shape() != Shape{2})
    throw std::invalid_argument("[random] Key must be a uint32 array of shape (2), got shape " +
                                shapeString(key.shape()) + " and dtype " + dtypeName(key.dtype()) + ".");
}

// n 32-bit words of the stream of an evaluated key.
void fillWords(const array& key, uint32_t* out, int64_t n) {
  // Made row-contiguous so that elements 0 and 1 are the two key words whatever the key's strides.
  const array k = rowContiguous(key);
  const uint32_t k0 = k.data<uint32_t>()[0], k1 = k.data<uint32_t>()[1];
  // Each counter yields two words, so an odd n rounds up: n = 5 uses counters 0 to 2, and the
  // check below drops the sixth word.
  int64_t pairs = (n + 1) / 2;
  parallelFor(pairs, 4096, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      uint32_t w0, w1;
      // The 64-bit counter is split into low and high words, and words 2i and 2i+1 always come
      // from counter i, so the stream does not depend on how parallelFor splits the range.
      threefry2x32(k0, k1, uint32_t(i), uint32_t(uint64_t(i) >> 32), w0, w1);
      out[2 * i] = w0;
      if (2 * i + 1 < n) out[2 * i + 1] = w1;
    }
  });
}

// A function-local static that guards the default sequence for both resolveKey and seed.
std::mutex& sequenceMutex() {
  static std::mutex m;
  return m;
}

// A given key is used as is. Otherwise the next subkey is taken under the lock, because next()
// replaces the sequence's key.
array resolveKey(const std::optional<array>& key) {
  if (key) return *key;
  std::lock_guard<std::mutex> lock(sequenceMutex());
  return KeySequence::default_().next();
}

void checkFloating(Dtype dtype, const char* op) {
  if (!issubdtype(dtype, floating))
    throw std::invalid_argument(std::string("[") + op + "] Can only generate floating point values, got " +
                                dtypeName(dtype) + ".");
}

}  // namespace

KeySequence::KeySequence(uint64_t seed) : key_(key(seed)) {}

void KeySequence::seed(uint64_t s) { key_ = key(s); }

array KeySequence::next() {
  // The first half becomes the sequence's new state and the second is handed out, so the same
  // subkey is never returned twice.
  auto [k, sub] = random::split(key_);
  key_ = k;
  // Keys handed out may be evaluated on different threads: the sequence's own key is evaluated here, so no two
  // callers evaluate the same node, and the chain of keys does not grow.
  key_.eval();
  return sub;
}


// Seeded once, on the first call, from the system clock in milliseconds since its epoch.
KeySequence& KeySequence::default_() {
  static KeySequence ks(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  return ks;
}

array key(uint64_t seed) {
  // High word first: seed 5 gives the key {0, 5}.
  uint32_t w[2] = {uint32_t(seed >> 32), uint32_t(seed & 0xffffffffu)};
  return array(w, Shape{2}, uint32);
}

void seed(uint64_t s) {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  KeySequence::default_().seed(s);
}

array bits(const Shape& shape, int width, const std::optional<array>& key_, StreamOrDevice) {
  // bool_ marks any width other than 1, 2 or 4 and is rejected on the next line.
  Dtype t = width == 4 ? uint32 : width == 2 ? uint16 : width == 1 ? uint8 : bool_;
  if (t == bool_) throw std::invalid_argument("[bits] Bit width must be in {1, 2, 4} but got " + std::to_string(width) + ".");
  array k = resolveKey(key_);
  checkKey(k);
  return lazy("bits", shape, t, {std::move(k)}, [shape, t, width](detail::NodeInputs& in) {
    array out = newArray(shape, t);
    // Bytes are rounded up to whole words: three uint8 values need 1 word, and three uint16 values
    // need 2.
    int64_t words = (int64_t(out.nbytes()) + 3) / 4;
    // Only four-byte elements fill the output exactly. Narrower ones are generated into a buffer
    // of whole words, and only nbytes of it is copied.
    if (width == 4) {
      fillWords(in[0], out.data<uint32_t>(), words);
    } else {
      std::vector<uint32_t> tmp(static_cast<size_t>(words));
      fillWords(in[0], tmp.data(), words);
      std::memcpy(out.data<void>(), tmp.data(), out.nbytes());
    }
    return out;
  });
}

std::pair<array, array> split(const array& key, StreamOrDevice s) {
  array both = random::split(key, 2, s);
  // The 2×2 result of the two-way split is cut into its two rows, each reshaped into a key of
  // shape (2).
  return {reshape(slice(both, {0, 0}, {1, 2}), Shape{2}), reshape(slice(both, {1, 0}, {2, 2}), Shape{2})};
}

// Each row of the (num, 2) uint32 result is one key.
array split(const array& key, int num, StreamOrDevice s) { return bits(Shape{num, 2}, 4, key, s); }

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype,
              const std::optional<array>& key, StreamOrDevice s) {
  checkFloating(dtype, "uniform");
  // low and high must broadcast to exactly the requested shape. For example, low of shape (3) with
  // shape (2, 3) passes, but low of shape (2, 3) with shape (3) gives (2, 3) and throws.
  Shape out = broadcastShapes(broadcastShapes(low.shape(), high.shape(), "uniform"), shape, "uniform");
  if (out != shape)
    throw std::invalid_argument("[uniform] Cannot generate random values of shape " + shapeString(shape) +
                                " from broadcasted shape " + shapeString(out) + ".");
  array u = lazy("uniform", shape, float32, {bits(shape, 4, key, s)}, [shape](detail::NodeInputs& in) {
    array out = newArray(shape, float32);
    const uint32_t* p = in[0].data<uint32_t>();
    float* q = out.data<float>();
    // The largest float below 1 keeps the interval half-open after rounding.
    const float top = std::nextafter(1.0f, 0.0f);
    parallelFor(int64_t(out.size()), kElementGrain, [&](int64_t i0, int64_t i1) {
      // Dividing by 2^32 − 1 maps 0 to 0 and the largest word to 1. Values near the top round to
      // 1.0f, which the clamp pulls back below 1.
      for (int64_t i = i0; i < i1; ++i) q[i] = std::min(float(double(p[i]) / 4294967295.0), top);
    });
    return out;
  });
  array lo = astype(low, float32, s), hi = astype(high, float32, s);
  // The result is low + (high − low) · u, computed in float32 and cast to the requested dtype at
  // the end.
  return astype(add(lo, multiply(subtract(hi, lo, s), u, s), s), dtype, s);
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return uniform(array(0.0f), array(1.0f), shape, dtype, key, s);
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& loc, const std::optional<array>& scale,
             const std::optional<array>& key, StreamOrDevice s) {
  checkFloating(dtype, "normal");
  // The lowest bound is the float just above −1, so u never reaches −1, where erfinv is infinite.
  float low = std::nextafter(-1.0f, 0.0f);
  array u = uniform(array(low), array(1.0f), shape, float32, key, s);
  // √2 · erfinv(u) for u uniform on (−1, 1) is a standard normal. It is then scaled first and
  // shifted second.
  array z = multiply(array(float(M_SQRT2)), erfinv(u, s), s);
  if (scale) z = multiply(z, astype(*scale, float32, s), s);
  if (loc) z = add(z, astype(*loc, float32, s), s);
  return astype(z, dtype, s);
}

array normal(const Shape& shape, Dtype dtype, const float loc, const float scale, const std::optional<array>& key,
             StreamOrDevice s) {
  return normal(shape, dtype, std::optional<array>(array(loc)), std::optional<array>(array(scale)), key, s);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype,
              const std::optional<array>& key, StreamOrDevice s) {
  if (!issubdtype(dtype, integer))
    throw std::invalid_argument("[randint] randint only accepts integer dtypes, got " + dtypeName(dtype) + ".");
  array u = uniform(astype(low, float32, s), astype(high, float32, s), shape, float32, key, s);
  // floor maps [low, high) to the integers from low to high − 1.
  return astype(floor(u, s), dtype, s);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
  // u < p holds with probability p. With p = 0 it is never true, and with p = 1 it is always true,
  // because u stays below 1.
  return less(uniform(shape, float32, key, s), astype(p, float32, s), s);
}

array bernoulli(const array& p, const std::optional<array>& key, StreamOrDevice s) {
  return bernoulli(p, p.shape(), key, s);
}

array bernoulli(const std::optional<array>& key, StreamOrDevice s) { return bernoulli(array(0.5f), key, s); }

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  checkFloating(dtype, "gumbel");
  // The smallest normal float as the lower bound keeps u above zero, so the inner log is finite.
  array u = uniform(array(std::numeric_limits<float>::min()), array(1.0f), shape, float32, key, s);
  // −log(−log(u)) turns uniform samples into Gumbel noise.
  return astype(negative(log(negative(log(u, s), s), s), s), dtype, s);
}

array categorical(const array& logits, int axis, const Shape& shape, const std::optional<array>& key,
                  StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(logits.ndim()), "categorical");
  Shape reduced = logits.shape();
  reduced.erase(reduced.begin() + ax);
  if (broadcastShapes(reduced, shape, "categorical") != shape)
    throw std::invalid_argument("[categorical] Requested shape " + shapeString(shape) +
                                " is not broadcast compatible with reduced logits shape " + shapeString(reduced) + ".");
  // With the category axis last, the noise of shape `shape` plus (categories) broadcasts against
  // the logits. The argmax of logits plus Gumbel noise samples a category.
  array moved = moveaxis(logits, ax, -1, s);
  Shape noiseShape = shape;
  noiseShape.push_back(logits.shape()[ax]);
  array k = resolveKey(key);
  array noise = gumbel(noiseShape, float32, k, s);
  return argmax(add(moved, noise, s), -1, false, s);
}

array categorical(const array& logits_, int axis, int num_samples, const std::optional<array>& key, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(logits_.ndim()), "categorical");
  Shape shape = logits_.shape();
  shape.erase(shape.begin() + ax);
  shape.push_back(num_samples);
  // One extra axis of samples, just before the category axis once that is moved last.
  array moved = expand_dims(moveaxis(logits_, ax, -1, s), -2, s);
  return categorical(moved, -1, shape, key, s);
}

array categorical(const array& logits, int axis, const std::optional<array>& key, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(logits.ndim()), "categorical");
  Shape shape = logits.shape();
  shape.erase(shape.begin() + ax);
  // One sample per position: the target shape is just the logits' shape without the category axis.
  return categorical(logits, ax, shape, key, s);
}

}  // namespace mlx::core::random
