/*
 * Test helpers that move float data between host vectors and mlx arrays. Seeded uniform draws are
 * wrapped into float32 arrays of a given shape, and results are read back as row-major float
 * vectors or dimension lists. The host vector that built an array is kept by the test, so
 * references can be computed on it directly.
 */
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <mlx/mlx.h>

namespace vesk::nn::testing {

namespace mx = mlx::core;

// Host copy of any array's values, in row-major order, as float.
inline std::vector<float> values(const mx::array& a) {
    // Converting to float32 and making the array contiguous lets views of any type, such as
    // transposed or broadcast ones, be read as plain row-major floats. The eval forces the lazy
    // graph before data() is read.
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    const float* data = c.data<float>();
    return std::vector<float>(data, data + c.size());
}

inline std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // Each call builds its own generator, so the same seed always gives the same sequence.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(lo, hi);
    std::vector<float> out(count);
    for (auto& v : out) v = distribution(generator);
    return out;
}

inline mx::array fromValues(const std::vector<float>& data, const mx::Shape& shape) {
    return mx::array(data.data(), shape, mx::float32);
}

inline mx::array randomArray(const mx::Shape& shape, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::size_t count = 1;
    // The count is the product of the dimensions, so an empty shape gives 1 (a scalar) and any
    // zero dimension gives 0.
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    return fromValues(randomValues(count, seed, lo, hi), shape);
}

inline std::vector<int> dims(const mx::array& a) { return std::vector<int>(a.shape().begin(), a.shape().end()); }

}  // namespace vesk::nn::testing
