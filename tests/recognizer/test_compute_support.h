#pragma once

// Shared by the recognizer's compute tests: seeded weights for a layer tree and plain float32 reference math on
// row-major host buffers, written independently of the array layer so that a fault there cannot hide.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "nn/Module.h"
#include "tests/nn/ArraySupport.h"

namespace vesk::testing {

namespace mx = mlx::core;
using nn::testing::fromValues;
using nn::testing::randomArray;
using nn::testing::values;
using Host = std::vector<float>;

// Gives every parameter of the tree seeded values in [-0.5, 0.5) (running variances in [0.5, 1.5)) and returns
// host copies by dotted key.
inline std::map<std::string, Host> randomizeParameters(nn::Module& root, std::uint32_t seed) {
    std::map<std::string, mx::array> dotted;
    std::map<std::string, Host> host;
    for (const auto& [key, current] : root.parameters()) {
        const bool variance = key.size() >= 11 && key.compare(key.size() - 11, 11, "running_var") == 0;
        auto value = randomArray(current.shape(), seed++, variance ? 0.5f : -0.5f, variance ? 1.5f : 0.5f);
        host[key] = values(value);
        dotted.emplace(key, value);
    }
    root.update(dotted);
    root.train(false);
    return host;
}

inline void expectClose(const Host& actual, const Host& expected, float tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::fabs(expected[i]))) << what << " at " << i;
}

// y[r] = W x[r] + b for rows of width `in`; W is [out, in].
inline Host linear(const Host& x, const Host& w, const Host* b, int in, int out) {
    const size_t rows = x.size() / in;
    Host y(rows * out);
    for (size_t r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[o] : 0.0;
            for (int i = 0; i < in; ++i) s += static_cast<double>(w[o * in + i]) * x[r * in + i];
            y[r * out + o] = static_cast<float>(s);
        }
    return y;
}

inline Host layerNorm(const Host& x, const Host& w, const Host& b, int dims, float eps = 1e-5f) {
    Host y(x.size());
    for (size_t r = 0; r < x.size() / dims; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < dims; ++i) mean += x[r * dims + i];
        mean /= dims;
        for (int i = 0; i < dims; ++i) var += (x[r * dims + i] - mean) * (x[r * dims + i] - mean);
        var /= dims;
        for (int i = 0; i < dims; ++i)
            y[r * dims + i] = static_cast<float>((x[r * dims + i] - mean) / std::sqrt(var + eps) * w[i] + b[i]);
    }
    return y;
}

inline void softmaxRow(float* row, int n) {
    double peak = row[0];
    for (int i = 1; i < n; ++i) peak = std::max<double>(peak, row[i]);
    double total = 0;
    for (int i = 0; i < n; ++i) total += std::exp(row[i] - peak);
    for (int i = 0; i < n; ++i) row[i] = static_cast<float>(std::exp(row[i] - peak) / total);
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
inline float silu(float v) { return v * sigmoid(v); }

inline Host add(const Host& a, const Host& b, float scale = 1.0f) {
    Host y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + scale * b[i];
    return y;
}

}  // namespace vesk::testing
