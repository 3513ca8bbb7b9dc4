/*
 * Declares the random sampling API: a key sequence type, key construction and splitting, and
 * samplers for bits, uniform, normal, integer, Bernoulli, Gumbel and categorical values. Most
 * overloads are thin inline forwarders that fill in defaults and call a fuller overload. They pick
 * width 4 for bits, float32 for uniform and normal, loc 0 and scale 1 for normal, and int32 for
 * randint. Only the forwarders have bodies here. Every sampler ends with an optional key and a
 * StreamOrDevice, so callers can pass an explicit key or leave it out.
 */
#pragma once
// Counter-based random numbers (Threefry-2x32). A key is a uint32 array of shape {2}. Calls without a key
// split the process-wide key: it becomes the first half and the second half is used.
#include <optional>
#include <utility>

#include "mlx/array.h"
#include "mlx/utils.h"

namespace mlx::core::random {

class KeySequence {
 public:
  explicit KeySequence(uint64_t seed);
  void seed(uint64_t seed);
  array next();
  static KeySequence& default_();

 private:
  // The only data a KeySequence holds; seed and next are declared to work on this one array.
  array key_;
};

array key(uint64_t seed);
void seed(uint64_t seed);

array bits(const Shape& shape, int width, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Forwards with width 4, so bits(shape) and bits(shape, 4) give the same call.
inline array bits(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return bits(shape, 4, key, s);
}

std::pair<array, array> split(const array& key, StreamOrDevice s = {});
array split(const array& key, int num, StreamOrDevice s = {});

// [low, high).
array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Scalar bounds of any types T and U are each wrapped in an array and passed on, so low and high
// may differ in type, as in uniform(0, 1.5, {3}).
template <typename T, typename U>
array uniform(T low, U high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return uniform(array(low), array(high), shape, dtype, key, s);
}
array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Forwards to the dtype overload with float32, so the key must come after the shape when the dtype
// is left out.
inline array uniform(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return uniform(shape, float32, key, s);
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& loc, const std::optional<array>& scale,
             const std::optional<array>& key, StreamOrDevice s = {});
array normal(const Shape& shape, Dtype dtype, const float loc, const float scale,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Fixes float32 and keeps the caller's loc and scale.
inline array normal(const Shape& shape, const float loc, const float scale,
                    const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return normal(shape, float32, loc, scale, key, s);
}
// loc 0 and scale 1 give a standard normal in the requested dtype.
inline array normal(const Shape& shape, const Dtype dtype, const std::optional<array>& key = std::nullopt,
                    StreamOrDevice s = {}) {
  return normal(shape, dtype, 0.0f, 1.0f, key, s);
}
// Fully defaulted: float32, loc 0, scale 1.
inline array normal(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return normal(shape, float32, 0.0f, 1.0f, key, s);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype = int32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Same scalar wrapping as uniform, with int32 as the default dtype.
template <typename T, typename U>
array randint(T low, U high, const Shape& shape, Dtype dtype = int32, const std::optional<array>& key = std::nullopt,
              StreamOrDevice s = {}) {
  return randint(array(low), array(high), shape, dtype, key, s);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key = std::nullopt,
                StreamOrDevice s = {});
array bernoulli(const array& p, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array bernoulli(const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
             StreamOrDevice s = {});

// Samples from unnormalised log-probabilities along axis (argmax of logits + Gumbel noise); uint32.
array categorical(const array& logits, int axis, const Shape& shape, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});
// Takes a sample count where the overload above takes a full output shape.
array categorical(const array& logits_, int axis, int num_samples, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});
array categorical(const array& logits, int axis = -1, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});

}  // namespace mlx::core::random
