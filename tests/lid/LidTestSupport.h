/*
 * Builds loop-based float references for a pooled convolutional embedding network and its
 * classifier head, to check the mlx layers against. randomizeParameters gives a module seeded
 * values and turns training off; parameterTensors then reads them back as Tensors keyed by dotted
 * parameter name. The ref functions recompute each layer from those keys in double precision, and
 * expectClose compares an mlx result converted with toTensor against the reference. makeLidDirs
 * builds test folders by running a Python helper, and TempDir owns a scratch folder that is
 * removed when the object is destroyed.
 */
#pragma once

// Shared by the identifier's tests: plain float references of every layer, computed with loops from the same
// parameters the mlx layers hold, and helpers that build identifier folders with tools/make_lid_dir.py.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nn/Module.h"

namespace lidtest {

namespace mx = mlx::core;

// Row-major float buffer with its shape. at3 assumes rank 3 [B, T, C] with index (b*T + t)*C + c;
// for shape {2, 4, 3}, at3(1, 2, 0) is element (1*4 + 2)*3 = 18. dim accepts negative axes counted
// from the end.
struct Tensor {
    std::vector<int> shape;
    std::vector<float> data;

    int dim(int i) const { return shape[static_cast<std::size_t>(i < 0 ? i + static_cast<int>(shape.size()) : i)]; }
    float& at3(int b, int t, int c) { return data[(static_cast<std::size_t>(b) * dim(1) + t) * dim(2) + c]; }
    float at3(int b, int t, int c) const { return data[(static_cast<std::size_t>(b) * dim(1) + t) * dim(2) + c]; }
};

inline Tensor zeros3(int b, int t, int c) {
    return Tensor{{b, t, c}, std::vector<float>(static_cast<std::size_t>(b) * t * c, 0.0f)};
}

inline Tensor toTensor(const mx::array& a) {
    // Casting and making the array contiguous lets data<float>() be read as one dense buffer. eval
    // forces mlx's lazy computation before the memory is read.
    mx::array flat = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(flat);
    Tensor t;
    for (int i = 0; i < static_cast<int>(flat.ndim()); ++i) t.shape.push_back(flat.shape(i));
    t.data.assign(flat.data<float>(), flat.data<float>() + flat.size());
    return t;
}

inline mx::array toArray(const Tensor& t) {
    return mx::array(t.data.begin(), mx::Shape(t.shape.begin(), t.shape.end()), mx::float32);
}

inline Tensor randomTensor(std::vector<int> shape, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // A fixed seed gives a repeatable draw for the same shape and range.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    Tensor t{std::move(shape), std::vector<float>(n)};
    for (float& v : t.data) v = dist(rng);
    return t;
}

inline bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives every parameter of the tree seeded random values of a plausible scale (positive variances and gains) and
// turns training off, so batch normalisation reads the running statistics.
inline void randomizeParameters(vesk::nn::Module& module, std::uint32_t seed) {
    // All new values are collected first, then applied in one update call.
    std::map<std::string, mx::array> values;
    // n is incremented before each draw, so successive parameters get seeds seed+1, seed+2 and so
    // on, in the order parameters() lists them.
    std::uint32_t n = seed;
    for (const auto& [name, value] : module.parameters()) {
        std::vector<int> shape(value.shape().begin(), value.shape().end());
        Tensor t;
        // Variances are kept in [0.5, 1.5] so the normalisation divisor stays well away from zero.
        if (endsWith(name, "running_var")) {
            t = randomTensor(shape, ++n, 0.5f, 1.5f);
        } else if (shape.size() == 1 && endsWith(name, "weight")) {
            t = randomTensor(shape, ++n, 0.5f, 1.5f);
        } else if (shape.size() >= 2) {
            int fanIn = 1;
            for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
            const float a = 1.5f / std::sqrt(static_cast<float>(fanIn));
            t = randomTensor(shape, ++n, -a, a);
        } else {
            // The remaining rank-1 tensors (biases and running means) get small values in ±0.2.
            t = randomTensor(shape, ++n, -0.2f, 0.2f);
        }
        values.insert_or_assign(name, toArray(t));
    }
    module.update(values);
    // Without this, batch normalisation would use batch statistics and would not match
    // ref::batchNorm, which reads the running values.
    module.train(false);
}

inline std::map<std::string, Tensor> parameterTensors(const vesk::nn::Module& module) {
    std::map<std::string, Tensor> out;
    for (const auto& [name, value] : module.parameters()) out.insert_or_assign(name, toTensor(value));
    return out;
}

// The error is |a − e| / (1 + |e|), absolute near zero and relative for large values; expected 100
// and actual 100.5 give 0.5/101 ≈ 0.005. ASSERT_EQ returns early on a shape mismatch, so the loop
// never indexes past a shorter buffer.
inline void expectClose(const Tensor& actual, const Tensor& expected, float tolerance, const std::string& what = "") {
    ASSERT_EQ(actual.shape, expected.shape) << what;
    float worst = 0.0f;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < expected.data.size(); ++i) {
        const float error = std::abs(actual.data[i] - expected.data[i]) / (1.0f + std::abs(expected.data[i]));
        // Written as a negation so that a NaN error still replaces the worst value, which makes
        // the final EXPECT_LE fail.
        if (!(error <= worst)) {
            worst = error;
            worstAt = i;
        }
    }
    EXPECT_LE(worst, tolerance) << what << ": element " << worstAt << " is " << actual.data[worstAt] << ", expected "
                                << expected.data[worstAt];
}

// Plain loop references, channels-last [B, T, C], accumulating in double.
namespace ref {

using Params = std::map<std::string, Tensor>;

// "a" + "b" = "a.b"; an empty prefix names the layer itself.
inline std::string sub(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

inline const Tensor& param(const Params& p, const std::string& key) {
    auto it = p.find(key);
    if (it == p.end()) throw std::runtime_error("reference: no parameter " + key);
    return it->second;
}

// Weights are laid out [out, kernel, in], channels last. The output length is frames + 2·padding −
// dilation·(kernel − 1); 10 frames with kernel 3, dilation 2 and padding 2 stay at 10.
inline Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, int padding, int dilation) {
    const int batch = x.dim(0), frames = x.dim(1), in = x.dim(2);
    const int out = w.dim(0), kernel = w.dim(1);
    const int outFrames = frames + 2 * padding - dilation * (kernel - 1);
    Tensor y = zeros3(batch, outFrames, out);
    for (int b = 0; b < batch; ++b)
        for (int t = 0; t < outFrames; ++t)
            for (int o = 0; o < out; ++o) {
                double acc = bias.data[static_cast<std::size_t>(o)];
                for (int k = 0; k < kernel; ++k) {
                    const int src = t + k * dilation - padding;
                    // Taps that fall outside the input are skipped, which equals zero padding.
                    if (src < 0 || src >= frames) continue;
                    for (int i = 0; i < in; ++i) {
                        acc += static_cast<double>(x.at3(b, src, i)) *
                               w.data[(static_cast<std::size_t>(o) * kernel + k) * in + i];
                    }
                }
                y.at3(b, t, o) = static_cast<float>(acc);
            }
    return y;
}

inline Tensor map(Tensor x, float (*f)(float)) {
    for (float& v : x.data) v = f(v);
    return x;
}

inline float relu(float v) {
    return v > 0.0f ? v : 0.0f;
}
inline float leaky(float v) {
    return v > 0.0f ? v : 0.01f * v;
}
// Wraps the overloaded std::tanh so it converts to the float(*)(float) that map takes.
inline float tanhf(float v) {
    return std::tanh(v);
}

// Over the last axis, any rank.
inline Tensor batchNorm(Tensor x, const Params& p, const std::string& prefix) {
    const Tensor& w = param(p, sub(prefix, "weight"));
    const Tensor& b = param(p, sub(prefix, "bias"));
    const Tensor& m = param(p, sub(prefix, "running_mean"));
    const Tensor& v = param(p, sub(prefix, "running_var"));
    const std::size_t c = w.data.size();
    for (std::size_t i = 0; i < x.data.size(); ++i) {
        const std::size_t j = i % c;
        x.data[i] = static_cast<float>(
            (x.data[i] - m.data[j]) / std::sqrt(static_cast<double>(v.data[j]) + 1e-5) * w.data[j] + b.data[j]);
    }
    return x;
}

// Mirrors around the edge frames without repeating them. With 4 frames and pad 2, frames −2, −1, 4
// and 5 read 2, 1, 2 and 1. The pad is capped at frames − 1, and inputs with one frame or fewer
// come back unpadded.
inline Tensor reflectPad(const Tensor& x, int pad) {
    const int frames = x.dim(1);
    if (pad <= 0 || frames <= 1) return x;
    const int p = std::min(pad, frames - 1);
    Tensor y = zeros3(x.dim(0), frames + 2 * p, x.dim(2));
    for (int b = 0; b < x.dim(0); ++b)
        for (int t = -p; t < frames + p; ++t) {
            const int src = t < 0 ? -t : t >= frames ? 2 * (frames - 1) - t : t;
            for (int c = 0; c < x.dim(2); ++c) y.at3(b, t + p, c) = x.at3(b, src, c);
        }
    return y;
}

inline Tensor conv(const Tensor& x, const Params& p, const std::string& prefix, int padding, int dilation) {
    return conv1d(x, param(p, sub(prefix, "weight")), param(p, sub(prefix, "bias")), padding, dilation);
}

inline Tensor tdnn(const Tensor& x, const Params& p, const std::string& prefix, int kernel, int dilation,
                   bool reflect) {
    // For odd kernels this keeps the frame count: kernel 3 with dilation 4 pads 4 on each side,
    // and T + 8 − 8 = T. With reflect the padding is applied beforehand and the convolution gets
    // none.
    const int padding = dilation * (kernel - 1) / 2;
    const Tensor input = reflect ? reflectPad(x, padding) : x;
    return batchNorm(map(conv(input, p, sub(prefix, "conv"), reflect ? 0 : padding, dilation), relu), p,
                     sub(prefix, "norm"));
}

inline Tensor channelSlice(const Tensor& x, int from, int count) {
    Tensor y = zeros3(x.dim(0), x.dim(1), count);
    for (int b = 0; b < x.dim(0); ++b)
        for (int t = 0; t < x.dim(1); ++t)
            for (int c = 0; c < count; ++c) y.at3(b, t, c) = x.at3(b, t, from + c);
    return y;
}

// Every part must share the batch and frame sizes of parts[0], and the vector must not be empty.
inline Tensor concatChannels(const std::vector<Tensor>& parts) {
    int total = 0;
    for (const Tensor& part : parts) total += part.dim(2);
    Tensor y = zeros3(parts[0].dim(0), parts[0].dim(1), total);
    int offset = 0;
    for (const Tensor& part : parts) {
        for (int b = 0; b < part.dim(0); ++b)
            for (int t = 0; t < part.dim(1); ++t)
                for (int c = 0; c < part.dim(2); ++c) y.at3(b, t, offset + c) = part.at3(b, t, c);
        offset += part.dim(2);
    }
    return y;
}

inline Tensor add(Tensor a, const Tensor& b) {
    for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] += b.data[i];
    return a;
}

// Splits the channels into scale groups of width C/scale; 512 channels at scale 8 give width 64
// and 7 convolution blocks. Group 0 passes through unchanged. From group 2 on, each group first
// adds the previous group's output. Blocks are numbered from 0 for group 1.
inline Tensor res2net(const Tensor& x, const Params& p, const std::string& prefix, int kernel, int dilation, int scale,
                      bool reflect) {
    if (scale <= 1) return x;
    const int width = x.dim(2) / scale;
    std::vector<Tensor> outputs{channelSlice(x, 0, width)};
    for (int i = 1; i < scale; ++i) {
        Tensor input = channelSlice(x, i * width, width);
        if (i >= 2) input = add(input, outputs.back());
        outputs.push_back(tdnn(input, p, sub(prefix, "blocks.") + std::to_string(i - 1), kernel, dilation, reflect));
    }
    return concatChannels(outputs);
}

// Averages each channel over the frames, passes the result through conv1, ReLU and conv2, and
// scales every frame of that channel by the sigmoid of the result.
inline Tensor se(const Tensor& x, const Params& p, const std::string& prefix) {
    Tensor mean = zeros3(x.dim(0), 1, x.dim(2));
    for (int b = 0; b < x.dim(0); ++b)
        for (int c = 0; c < x.dim(2); ++c) {
            double s = 0;
            for (int t = 0; t < x.dim(1); ++t) s += x.at3(b, t, c);
            mean.at3(b, 0, c) = static_cast<float>(s / x.dim(1));
        }
    Tensor gate = map(conv(mean, p, sub(prefix, "conv1"), 0, 1), relu);
    gate = conv(gate, p, sub(prefix, "conv2"), 0, 1);
    Tensor y = x;
    for (int b = 0; b < x.dim(0); ++b)
        for (int t = 0; t < x.dim(1); ++t)
            for (int c = 0; c < x.dim(2); ++c)
                y.at3(b, t, c) = x.at3(b, t, c) * static_cast<float>(1.0 / (1.0 + std::exp(-gate.at3(b, 0, c))));
    return y;
}

inline Tensor seRes2net(const Tensor& x, const Params& p, const std::string& prefix, int kernel, int dilation,
                        int scale, bool reflect) {
    // The final add needs the block's output channels to equal its input channels.
    Tensor y = tdnn(x, p, sub(prefix, "tdnn1"), 1, 1, reflect);
    y = res2net(y, p, sub(prefix, "res2net_block"), kernel, dilation, scale, reflect);
    y = tdnn(y, p, sub(prefix, "tdnn2"), 1, 1, reflect);
    y = se(y, p, sub(prefix, "se_block"));
    return add(y, x);
}

// [B, T, C] -> [B, 2C] (as a rank-2 tensor).
inline Tensor attentivePooling(const Tensor& x, const Params& p, const std::string& prefix, bool globalContext) {
    const int batch = x.dim(0), frames = x.dim(1), channels = x.dim(2);
    Tensor input = x;
    // Appends each channel's mean and standard deviation over the frames, repeated at every frame,
    // so the attention input has 3C channels.
    if (globalContext) {
        Tensor mean = zeros3(batch, frames, channels), dev = zeros3(batch, frames, channels);
        for (int b = 0; b < batch; ++b)
            for (int c = 0; c < channels; ++c) {
                double s = 0, s2 = 0;
                for (int t = 0; t < frames; ++t) s += x.at3(b, t, c);
                const double m = s / frames;
                for (int t = 0; t < frames; ++t) s2 += (x.at3(b, t, c) - m) * (x.at3(b, t, c) - m);
                const double d = std::sqrt(s2 / frames + 1e-9);
                for (int t = 0; t < frames; ++t) {
                    mean.at3(b, t, c) = static_cast<float>(m);
                    dev.at3(b, t, c) = static_cast<float>(d);
                }
            }
        input = concatChannels({x, mean, dev});
    }
    // Gives one score per channel per frame; the convolution must output exactly `channels`
    // channels.
    Tensor scores = conv(map(tdnn(input, p, sub(prefix, "tdnn"), 1, 1, false), tanhf), p, sub(prefix, "conv"), 0, 1);
    Tensor out{{batch, 2 * channels}, std::vector<float>(static_cast<std::size_t>(batch) * 2 * channels)};
    for (int b = 0; b < batch; ++b)
        for (int c = 0; c < channels; ++c) {
            // Subtracting the per-channel maximum keeps exp from overflowing in the softmax over
            // frames.
            double top = -1e300;
            for (int t = 0; t < frames; ++t) top = std::max(top, static_cast<double>(scores.at3(b, t, c)));
            double z = 0;
            for (int t = 0; t < frames; ++t) z += std::exp(scores.at3(b, t, c) - top);
            double m = 0, m2 = 0;
            for (int t = 0; t < frames; ++t) {
                const double a = std::exp(scores.at3(b, t, c) - top) / z;
                m += a * x.at3(b, t, c);
                m2 += a * x.at3(b, t, c) * x.at3(b, t, c);
            }
            out.data[static_cast<std::size_t>(b) * 2 * channels + c] = static_cast<float>(m);
            out.data[static_cast<std::size_t>(b) * 2 * channels + channels + c] =
                static_cast<float>(std::sqrt(std::max(m2 - m * m, 1e-9)));
        }
    return out;
}

struct BackboneShape {
    // kernels[0] is used by block0, kernels[1..3] by the three residual blocks and kernels[4] by
    // mfa. dilations[0] and dilations[4] are not read, because those layers pass 1.
    std::vector<int> kernels{5, 3, 3, 3, 1};
    std::vector<int> dilations{1, 2, 3, 4, 1};
    int scale = 8;
    bool globalContext = true;
    bool reflect = false;
};

// [B, T, inputSize] -> [B, E]; parameter keys relative to the backbone.
inline Tensor backbone(const Tensor& x, const Params& p, const BackboneShape& s) {
    Tensor h0 = tdnn(x, p, "block0", s.kernels[0], 1, s.reflect);
    Tensor h1 = seRes2net(h0, p, "block1", s.kernels[1], s.dilations[1], s.scale, s.reflect);
    Tensor h2 = seRes2net(h1, p, "block2", s.kernels[2], s.dilations[2], s.scale, s.reflect);
    Tensor h3 = seRes2net(h2, p, "block3", s.kernels[3], s.dilations[3], s.scale, s.reflect);
    Tensor m = tdnn(concatChannels({h1, h2, h3}), p, "mfa", s.kernels[4], 1, s.reflect);
    Tensor pooled = batchNorm(attentivePooling(m, p, "asp", s.globalContext), p, "asp_bn");
    // Viewing the pooled vector as a single frame lets fc run as a one-frame convolution with no
    // padding, then the frame axis is dropped.
    Tensor asFrames{{pooled.dim(0), 1, pooled.dim(1)}, pooled.data};
    Tensor e = conv(asFrames, p, "fc", 0, 1);
    return Tensor{{e.dim(0), e.dim(2)}, e.data};
}

inline Tensor linear(const Tensor& x, const Params& p, const std::string& prefix) {
    const Tensor& w = param(p, sub(prefix, "weight"));
    const Tensor& bias = param(p, sub(prefix, "bias"));
    // All leading axes are folded into rows and the weight is read as [out, in]; only the last
    // axis of the shape changes.
    const int rows = static_cast<int>(x.data.size()) / x.dim(-1), in = x.dim(-1), out = w.dim(0);
    Tensor y{x.shape, std::vector<float>(static_cast<std::size_t>(rows) * out)};
    y.shape.back() = out;
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double acc = bias.data[static_cast<std::size_t>(o)];
            for (int i = 0; i < in; ++i)
                acc += static_cast<double>(x.data[static_cast<std::size_t>(r) * in + i]) *
                       w.data[static_cast<std::size_t>(o) * in + i];
            y.data[static_cast<std::size_t>(r) * out + o] = static_cast<float>(acc);
        }
    return y;
}

// [B, E] -> log-probabilities [B, K]; parameter keys relative to the classifier.
inline Tensor classifier(const Tensor& x, const Params& p) {
    Tensor h = batchNorm(map(x, leaky), p, "norm");
    h = batchNorm(map(linear(h, p, "DNN.block_0.linear.w"), leaky), p, "DNN.block_0.norm");
    Tensor z = linear(h, p, "out.w");
    const int classes = z.dim(-1), rows = static_cast<int>(z.data.size()) / classes;
    // Log-softmax per row through the log-sum-exp. Logits {0, ln 3} give top ln 3, s = 4/3 and lse
    // = ln 4, so the outputs are ln ¼ and ln ¾.
    for (int r = 0; r < rows; ++r) {
        float* row = z.data.data() + static_cast<std::size_t>(r) * classes;
        const double top = *std::max_element(row, row + classes);
        double s = 0;
        for (int k = 0; k < classes; ++k) s += std::exp(row[k] - top);
        const double lse = top + std::log(s);
        for (int k = 0; k < classes; ++k) row[k] = static_cast<float>(row[k] - lse);
    }
    return z;
}

}  // namespace ref

// Runs tools/make_lid_dir.py's write_lid_dir(path, **arguments) for every (path, arguments) pair in one Python
// process; `arguments` is Python keyword syntax.
inline void makeLidDirs(const std::vector<std::pair<std::filesystem::path, std::string>>& folders) {
    // VESK_SOURCE_DIR is joined by literal concatenation, so it must expand to a string literal.
    std::string script = "import sys; sys.path.insert(0, '" VESK_SOURCE_DIR
                         "/tools'); "
                         "from make_lid_dir import write_lid_dir";
    for (const auto& [path, arguments] : folders) {
        // Paths sit inside single quotes and the whole script inside the shell's double quotes, so
        // neither may contain those quote characters. An empty argument string leaves
        // write_lid_dir's defaults.
        script += "; write_lid_dir('" + path.string() + "'" + (arguments.empty() ? "" : ", " + arguments) + ")";
    }
    const std::string command = std::string(VESK_PYTHON) + " -c \"" + script + "\"";
    // Any non-zero exit status fails the test and prints the full command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline void makeLidDir(const std::filesystem::path& path, const std::string& arguments = "") {
    makeLidDirs({{path, arguments}});
}

class TempDir {
public:
    // Two random_device draws in the name keep concurrent tests from sharing a folder.
    explicit TempDir(const std::string& tag) {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("vesk-lid-" + tag + "-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        // Errors during removal are ignored. An emptied path, left by a move, skips removal, so
        // only one owner deletes the folder.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lidtest
