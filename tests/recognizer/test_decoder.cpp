// Transformer decoder: the fixed position table, activation choice, attention against a plain reference, the
// key-value cache (cached steps give the uncached logits, lengths grow, cross keys reused or rebuilt) and the
// degenerate zero-layer stack.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/Mask.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "tests/recognizer/test_compute_support.h"

namespace vesk {
namespace {

namespace mx = mlx::core;
using namespace vesk::testing;

// Builds a two-layer decoder config small enough to check by hand: width 8 split into two heads of
// 4, inner width 16, a vocabulary of 11 tokens and room for 16 positions. The cached-step test
// expects the self-attention key buffers to be exactly 16 slots long because of that last value.
CohereTranscribeConfig tinyConfig(int layers = 2) {
    CohereTranscribeConfig c;
    c.modelType = "cohere_asr";
    c.vocabSize = 11;
    c.sampleRate = 16000;
    c.transfDecoder.configDict.hiddenSize = 8;
    c.transfDecoder.configDict.innerSize = 16;
    c.transfDecoder.configDict.numAttentionHeads = 2;
    c.transfDecoder.configDict.numLayers = layers;
    c.transfDecoder.configDict.maxSequenceLength = 16;
    return c;
}

// Builds an int32 array of shape [rows, size / rows], filled row-major. For example {3, 0, 11, 3}
// with two rows gives [[3, 0], [11, 3]].
mx::array ints(const std::vector<int32_t>& v, int rows = 1) {
    return mx::array(v.data(), mx::Shape{rows, static_cast<int>(v.size()) / rows}, mx::int32);
}

// Multi-head attention with optional causal masking; x [T, H] attends to context [S, H].
Host referenceAttention(const Host& x, const Host& context, int t, int s, int hidden, int heads,
                        std::map<std::string, Host>& p, bool causal) {
    // Width of one head: 8 / 2 = 4 in these tests.
    const int dh = hidden / heads;
    // One fused projection gives each row [Q | K | V], 3 * hidden wide. Queries come from x, and
    // keys and values come from the context through the same weights. So only the first third of
    // qx is read, and only the last two thirds of kc.
    auto qx = linear(x, p["qkv_proj.weight"], &p["qkv_proj.bias"], hidden, 3 * hidden);
    auto kc = linear(context, p["qkv_proj.weight"], &p["qkv_proj.bias"], hidden, 3 * hidden);
    Host out(static_cast<size_t>(t) * hidden);
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < t; ++i) {
            std::vector<float> scores(s);
            for (int j = 0; j < s; ++j) {
                double dot = 0;
                // Query columns of head h start at h * dh. Key columns sit after the first hidden
                // columns of the fused row.
                for (int e = 0; e < dh; ++e) dot += qx[i * 3 * hidden + h * dh + e] * kc[j * 3 * hidden + hidden + h * dh + e];
                // The dot product is scaled by 1 / sqrt(dh). Under causal masking, a key after the
                // query (j > i) gets -1e9, so softmax gives it effectively zero weight.
                scores[j] = static_cast<float>(dot / std::sqrt(static_cast<double>(dh))) + (causal && j > i ? -1e9f : 0.0f);
            }
            softmaxRow(scores.data(), s);
            for (int e = 0; e < dh; ++e) {
                double acc = 0;
                // Value columns begin at 2 * hidden in the fused row. Each head writes its own
                // dh-wide slice of the output row.
                for (int j = 0; j < s; ++j) acc += scores[j] * kc[j * 3 * hidden + 2 * hidden + h * dh + e];
                out[i * hidden + h * dh + e] = static_cast<float>(acc);
            }
        }
    // The concatenated head outputs go through out_proj as one hidden-by-hidden linear layer.
    return linear(out, p["out_proj.weight"], &p["out_proj.bias"], hidden, hidden);
}

// With width 4 the table has one sin/cos pair at frequency 1 and one at 0.01, all divided by 2
// (the square root of the width). For example, row 3, column 0 must equal sin(3) / 2.
TEST(FixedPositionalEncoding, RowsAreSinCosPairsOverRootOfWidth) {
    FixedPositionalEncoding encoding(4, 12);
    auto table = values(encoding.posEnc());
    for (int p = 0; p < 12; ++p) {
        const float expected[4] = {std::sin(1.0f * p), std::cos(1.0f * p), std::sin(0.01f * p), std::cos(0.01f * p)};
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(table[p * 4 + c], expected[c] / 2.0f, 1e-6f) << p << "," << c;
    }
    // Looking up [[3, 0], [11, 3]] must return table rows. Flat entries 0 to 3 are position 3, and
    // entries 8 to 11 (the third lookup) are position 11.
    auto rows = values(encoding(ints({3, 0, 11, 3}, 2)));
    EXPECT_EQ(encoding(ints({3, 0, 11, 3}, 2)).shape(), (mx::Shape{2, 2, 4}));
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(rows[c], table[3 * 4 + c]);
        EXPECT_EQ(rows[8 + c], table[11 * 4 + c]);
    }
}

TEST(DecoderFeedForward, ActivationNamesMapToReluGeluOrSilu) {
    // Going by this table, "gelu" and "swish"/"silu" are matched without regard to case. Every
    // other name, including the empty one and "gelu_new", must fall back to relu.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"relu", "relu"}, {"GELU", "gelu"}, {"gelu", "gelu"}, {"SWISH", "silu"}, {"Swish", "silu"},
        {"silu", "silu"}, {"tanh", "relu"}, {"", "relu"},     {"gelu_new", "relu"}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(DecoderFeedForward(4, 8, name).activation(), expected) << name;
}

TEST(DecoderAttention, SelfAndCrossAttentionMatchReference) {
    // A two-head attention of width 8. The later buffer-growth test uses this same construction as
    // its attention built without a capacity.
    DecoderAttention attention(8, 2, 0);
    auto p = randomizeParameters(attention, 7);
    const int t = 3, s = 5;
    auto x = randomArray({1, t, 8}, 1);
    auto context = randomArray({1, s, 8}, 2);

    // Self-attention: no context, so keys come from x itself, under a causal mask. The returned
    // cache holds self keys of shape [batch, heads, t, head width] and nothing for cross
    // attention.
    auto [selfOut, selfCache] = attention(x, std::nullopt, nn::additiveCausalMask(t), std::nullopt, false);
    expectClose(values(selfOut), referenceAttention(values(x), values(x), t, t, 8, 2, p, true), 1e-4f, "self");
    EXPECT_EQ(selfCache.selfKeys->shape(), (mx::Shape{1, 2, t, 4}));
    EXPECT_FALSE(selfCache.crossKeys.has_value());

    // Cross-attention: keys and values come from the 5-row context with no mask. The cache is
    // flagged as cross-updated and carries cross values but no self keys.
    auto [crossOut, crossCache] = attention(x, context, std::nullopt, std::nullopt, true);
    expectClose(values(crossOut), referenceAttention(values(x), values(context), t, s, 8, 2, p, false), 1e-4f,
                "cross");
    EXPECT_TRUE(crossCache.isCrossUpdated);
    EXPECT_EQ(crossCache.crossValues->shape(), (mx::Shape{1, 2, s, 4}));
    EXPECT_FALSE(crossCache.selfKeys.has_value());
}

TEST(DecoderAttention, CrossKeysAreReusedOnlyWhenBothArePresent) {
    DecoderAttention attention(8, 2, 0);
    randomizeParameters(attention, 8);
    auto x = randomArray({1, 1, 8}, 3);
    auto context = randomArray({1, 5, 8}, 4);
    // Reference output with cross keys and values freshly projected from the context.
    auto fresh = values(attention(x, context, std::nullopt, std::nullopt, true).first);

    // A cache holding random cross keys and values, marked as updated. If the attention uses them,
    // its output must differ from the fresh one.
    CohereTranscribeDecoderLayerKVCache stale;
    stale.crossKeys = randomArray({1, 2, 5, 4}, 9);
    stale.crossValues = randomArray({1, 2, 5, 4}, 10);
    stale.isCrossUpdated = true;
    auto reused = values(attention(x, context, std::nullopt, stale, true).first);
    EXPECT_NE(reused, fresh);

    // With the values dropped and only keys left, the cached pair cannot be used. The attention
    // must rebuild both from the context, match the fresh output to 1e-6 and return a cache that
    // has values again.
    stale.crossValues.reset();
    auto [rebuilt, cache] = attention(x, context, std::nullopt, stale, true);
    expectClose(values(rebuilt), fresh, 1e-6f, "rebuilt");
    EXPECT_TRUE(cache.crossValues.has_value());
}

TEST(TransformerDecoder, CachedStepsGiveTheUncachedOutputs) {
    TransformerDecoderWrapper decoder(tinyConfig());
    randomizeParameters(decoder, 3);
    auto encoderStates = randomArray({1, 6, 8}, 5);
    const std::vector<int32_t> tokens{1, 4, 2, 9, 7, 3};
    // The first three tokens are prefilled in one call; the remaining three are fed one at a time
    // through the cache.
    const int prompt = 3;
    std::vector<int32_t> positions(tokens.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);

    const int n = static_cast<int>(tokens.size());
    // Reference run: all six tokens at positions 0 to 5 under one causal mask, giving hidden
    // states [1, 6, 8].
    auto full = decoder.core()(decoder.embedding()(ints(tokens), ints(positions)), encoderStates,
                               nn::additiveCausalMask(n))
                    .first;
    auto fullRows = values(full);

    std::vector<int32_t> head(tokens.begin(), tokens.begin() + prompt), headPos(positions.begin(), positions.begin() + prompt);
    auto [h, cache] = decoder.core()(decoder.embedding()(ints(head), ints(headPos)), encoderStates,
                                     nn::additiveCausalMask(prompt));
    EXPECT_EQ(cache.sequenceLength, prompt);
    // The prefill output must equal the first three rows (3 * 8 values) of the full run.
    expectClose(values(h), Host(fullRows.begin(), fullRows.begin() + prompt * 8), 1e-4f, "prefill");
    for (int i = prompt; i < n; ++i) {
        // Each step feeds one token with no mask. Its single query sits at the newest position, so
        // it may see every cached position.
        auto step = decoder.core()(decoder.embedding()(ints({tokens[i]}), ints({positions[i]})), encoderStates,
                                   std::nullopt, std::nullopt, cache);
        // Each step returns the grown cache, which replaces the old one for the next step.
        cache = step.second;
        EXPECT_EQ(cache.sequenceLength, i + 1);
        // Step i must reproduce row i of the full run, values i * 8 up to (i + 1) * 8.
        expectClose(values(step.first), Host(fullRows.begin() + i * 8, fullRows.begin() + (i + 1) * 8), 1e-4f,
                    "step " + std::to_string(i));
        for (const auto& layer : cache.layers) {
            EXPECT_EQ(layer.selfLength, i + 1);
            // The buffer size stays at the configured maximum of 16 while selfLength counts the
            // filled slots.
            EXPECT_EQ(layer.selfKeys->shape(2), 16) << "allocated once, at the maximum sequence length";
            // Cross keys keep one row for each of the 6 encoder frames on every step.
            EXPECT_EQ(layer.crossKeys->shape(2), 6);
        }
    }
}

// Steps write into the cache they are handed. One kept elsewhere must not see them: a step from it gives the same
// output as the first time, and its buffers keep their contents.
TEST(TransformerDecoder, AKeptCacheIsNotChangedByLaterSteps) {
    TransformerDecoderWrapper decoder(tinyConfig());
    randomizeParameters(decoder, 6);
    auto encoderStates = randomArray({1, 6, 8}, 7);
    // Runs one token at one position from the given cache. The cache is taken by value and moved
    // into the decoder call.
    auto step = [&](int32_t token, int32_t position, std::optional<CohereTranscribeDecoderKVCache> cache) {
        return decoder.core()(decoder.embedding()(ints({token}), ints({position})), encoderStates, std::nullopt,
                              std::nullopt, std::move(cache));
    };
    // Cache after a two-token prefill at positions 0 and 1. Its length is 2.
    auto kept = decoder.core()(decoder.embedding()(ints({1, 4}), ints({0, 1})), encoderStates,
                               nn::additiveCausalMask(2))
                    .second;
    const auto keysBefore = values(*kept.layers[0].selfKeys);
    // Output of token 9 at position 2 from the kept cache, recorded for later comparison.
    const auto first = values(step(9, 2, kept).first);

    // A different token at the same position 2, then five more steps at positions 3 to 7, all
    // write into caches that started from kept. The chain reaches length 8.
    auto moved = step(5, 2, kept).second;
    for (int32_t p = 3; p < 8; ++p) moved = step(3, p, std::move(moved)).second;
    EXPECT_EQ(moved.sequenceLength, 8);
    // Repeating the first step must give bitwise the same output. Together with the snapshot check
    // below, this shows none of those writes reached kept's buffers.
    EXPECT_EQ(values(step(9, 2, kept).first), first);
    EXPECT_EQ(values(*kept.layers[0].selfKeys), keysBefore);
    EXPECT_EQ(kept.sequenceLength, 2);
}

// A decoder attention built without a capacity grows its buffer when a call needs more room.
TEST(DecoderAttention, SelfAttentionBufferGrowsWhenFull) {
    DecoderAttention attention(8, 2, 0);
    randomizeParameters(attention, 11);
    auto x = randomArray({1, 5, 8}, 12);
    // Reference: all five rows in one causal call.
    auto whole = values(attention(x, std::nullopt, nn::additiveCausalMask(5), std::nullopt, false).first);

    auto [head, cache] = attention(mx::slice(x, {0, 0, 0}, {1, 2, 8}), std::nullopt, nn::additiveCausalMask(2),
                                   std::nullopt, false);
    // After a two-row prefill, the buffer holds exactly two slots.
    EXPECT_EQ(cache.selfKeys->shape(2), 2);
    for (int i = 2; i < 5; ++i) {
        // Each call appends one row without a mask, so the buffer has to grow. Only a lower bound
        // on its size is checked, because the test does not fix how much it grows by.
        auto [row, next] = attention(mx::slice(x, {0, i, 0}, {1, i + 1, 8}), std::nullopt, std::nullopt,
                                     std::move(cache), false);
        cache = std::move(next);
        EXPECT_EQ(cache.selfLength, i + 1);
        EXPECT_GE(cache.selfKeys->shape(2), i + 1);
        expectClose(values(row), Host(whole.begin() + i * 8, whole.begin() + (i + 1) * 8), 1e-5f,
                    "row " + std::to_string(i));
    }
}

TEST(TransformerDecoder, EmbeddingIsNormalisedTokenPlusPosition) {
    TransformerDecoderWrapper decoder(tinyConfig());
    auto p = randomizeParameters(decoder, 4);
    // Tokens 5 and 2 at positions 0 and 7.
    auto out = values(decoder.embedding()(ints({5, 2}), ints({0, 7})));
    const auto& table = decoder.embedding().positionEmbedding().posEnc();
    auto rows = values(table);
    Host summed(16);
    const int ids[2] = {5, 2}, pos[2] = {0, 7};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 8; ++c)
            summed[r * 8 + c] = p["embedding.token_embedding.weight"][ids[r] * 8 + c] + rows[pos[r] * 8 + c];
    // The embedding must equal layer norm over the width-8 sum of token row and position row.
    expectClose(out, layerNorm(summed, p["embedding.layer_norm.weight"], p["embedding.layer_norm.bias"], 8), 1e-5f,
                "embedding");
}

TEST(TransformerDecoder, ZeroLayersNormaliseTheInputAndKeepTheLength) {
    TransformerDecoderWrapper decoder(tinyConfig(0));
    auto p = randomizeParameters(decoder, 5);
    auto x = randomArray({1, 2, 8}, 6);
    CohereTranscribeDecoderKVCache incoming;
    incoming.sequenceLength = 4;
    // Two new rows are passed with an incoming length of 4. With no layers, the encoder states
    // have no effect on the result checked here.
    auto [h, cache] = decoder.core()(x, randomArray({1, 3, 8}, 7), std::nullopt, std::nullopt, incoming);
    // With zero layers, the output is just the final layer norm of the input.
    expectClose(values(h), layerNorm(values(x), p["core.final_layer_norm.weight"], p["core.final_layer_norm.bias"], 8),
                1e-5f, "final norm");
    EXPECT_TRUE(cache.layers.empty());
    // No layers means no cache entries. The length is passed through unchanged as 4; it is not
    // advanced by the two new rows.
    EXPECT_EQ(cache.sequenceLength, 4);
}

TEST(TransformerDecoder, LayerTreeCarriesTheCheckpointKeys) {
    TransformerDecoderWrapper decoder(tinyConfig());
    std::map<std::string, mx::Shape> shapes;
    // Parameters come out keyed by dotted paths through the module tree.
    for (const auto& [key, value] : decoder.parameters()) shapes[key] = value.shape();
    EXPECT_EQ(shapes["embedding.token_embedding.weight"], (mx::Shape{11, 8}));
    // The fused query-key-value weight is 3 * 8 = 24 rows by 8 columns.
    EXPECT_EQ(shapes["core.layers.1.first_sub_layer.qkv_proj.weight"], (mx::Shape{24, 8}));
    EXPECT_EQ(shapes["core.layers.0.second_sub_layer.out_proj.bias"], (mx::Shape{8}));
    // Feed-forward input weight: innerSize 16 by hidden 8.
    EXPECT_EQ(shapes["core.layers.0.third_sub_layer.dense_in.weight"], (mx::Shape{16, 8}));
    EXPECT_EQ(shapes["core.layers.0.layer_norm_3.weight"], (mx::Shape{8}));
    EXPECT_EQ(shapes["core.final_layer_norm.bias"], (mx::Shape{8}));
    // Embedding: 3; per layer: three norms, two attentions, feed-forward = 6 + 8 + 4; final norm: 2.
    EXPECT_EQ(shapes.size(), 3u + 2u * 18u + 2u);
}

TEST(TransformerDecoder, RejectsWidthsThatCannotBeSplitIntoHeads) {
    // Zero heads, a width of 8 that 3 heads cannot divide, and 7 by 7, which gives heads of width
    // 1. Each of these must throw the config error.
    for (auto [hidden, heads] : std::vector<std::pair<int, int>>{{8, 0}, {8, 3}, {7, 7}}) {
        auto config = tinyConfig();
        config.transfDecoder.configDict.hiddenSize = hidden;
        config.transfDecoder.configDict.numAttentionHeads = heads;
        EXPECT_THROW(TransformerDecoderWrapper{config}, TransformerDecoderConfigError) << hidden << "/" << heads;
    }
}

}  // namespace
}  // namespace vesk
