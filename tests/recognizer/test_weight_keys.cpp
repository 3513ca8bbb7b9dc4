// Weight-key normalisation: checkpoint names and layouts into the layer tree's keys and channels-last kernels.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <mlx/mlx.h>

#include "recognizer/CohereWeightKeys.h"

namespace vesk {
namespace {

namespace mx = mlx::core;

// Distinct values 0, 1, 2, ... so that a transposition can be checked element by element.
mx::array iota(const mx::Shape& shape, mx::Dtype dtype = mx::float32) {
    // The element count is the product of the dimensions; an empty shape leaves it at 1, giving a
    // single scalar value.
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), 0.0f);
    // The values are built as float32 and then cast, so integer types such as uint32 also receive
    // 0, 1, 2, ... for these small sizes.
    return mx::astype(mx::array(values.data(), shape, mx::float32), dtype);
}

mx::array filled(const mx::Shape& shape, float value) { return mx::full(shape, value); }

std::vector<float> valuesOf(const mx::array& a) {
    // Casting to float32 and making the array contiguous means a transposed view is read in its
    // logical row-major order; eval must run before data() is read.
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

TEST(CohereMapWeightKeyName, RenamesPrefixesAndSubLayers) {
    // Rules match on a leading prefix, and names of sub-layers are renamed wherever they appear; a
    // name that matches no rule, such as the one starting with "xencoder", passes through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"encoder.pre_encode.out.weight", "encoder.subsampling.out.weight"},
        {"encoder.pre_encode.conv.0.bias", "encoder.subsampling.conv.0.bias"},
        {"encoder_decoder_proj.weight", "bridge_proj.weight"},
        {"log_softmax.mlp.layer0.bias", "lm_head.bias"},
        {"transf_decoder.embedding.token_embedding.weight", "decoder.embedding.token_embedding.weight"},
        {"transf_decoder._embedding.layer_norm.bias", "decoder.embedding.layer_norm.bias"},
        {"transf_decoder.decoder.final_layer_norm.weight", "decoder.core.final_layer_norm.weight"},
        {"transf_decoder._decoder.layers.2.first_sub_layer.out_projection.weight",
         "decoder.core.layers.2.first_sub_layer.out_proj.weight"},
        {"transf_decoder._decoder.layers.2.second_sub_layer.out_projection.bias",
         "decoder.core.layers.2.second_sub_layer.out_proj.bias"},
        {"encoder.layers.3.self_attn.linear_out.bias", "encoder.layers.3.self_attn.out_proj.bias"},
        {"encoder.layers.3.self_attn.linear_pos.weight", "encoder.layers.3.self_attn.pos_proj.weight"},
        // Every occurrence of the matched prefix is replaced, and only the first matching row is applied.
        {"encoder_decoder_proj.encoder_decoder_proj.w", "bridge_proj.bridge_proj.w"},
        {"lm_head.weight", "lm_head.weight"},
        {"decoder.core.layers.0.layer_norm_1.weight", "decoder.core.layers.0.layer_norm_1.weight"},
        {"xencoder_decoder_proj.weight", "xencoder_decoder_proj.weight"},
    };
    // The key is streamed with each failure so that a failing row can be told apart.
    for (const auto& [key, expected] : cases) EXPECT_EQ(cohereMapWeightKeyName(key), expected) << key;
}

TEST(CohereQKVSpec, RecognisesSplitProjectionTensors) {
    struct Case {
        const char* key;
        std::optional<CohereQKVSplit> expected;
    };
    // Markers are linear_q/k/v and query_net/key_net/value_net; the suffix must be one of weight,
    // bias, scales or biases, and a non-empty prefix must come before the marker, which is why
    // "linear_q.weight" alone is rejected.
    const Case cases[] = {
        {"encoder.layers.0.self_attn.linear_q.weight", CohereQKVSplit{"encoder.layers.0.self_attn", "q", "weight"}},
        {"encoder.layers.0.self_attn.linear_k.bias", CohereQKVSplit{"encoder.layers.0.self_attn", "k", "bias"}},
        {"encoder.layers.0.self_attn.linear_v.scales", CohereQKVSplit{"encoder.layers.0.self_attn", "v", "scales"}},
        {"a.first_sub_layer.query_net.biases", CohereQKVSplit{"a.first_sub_layer", "q", "biases"}},
        {"a.first_sub_layer.key_net.weight", CohereQKVSplit{"a.first_sub_layer", "k", "weight"}},
        {"a.first_sub_layer.value_net.bias", CohereQKVSplit{"a.first_sub_layer", "v", "bias"}},
        // A marker followed by anything but the four suffixes is passed over and the next marker tried.
        {"x.linear_q.y.linear_k.weight", CohereQKVSplit{"x.linear_q.y", "k", "weight"}},
        {"x.linear_q.weight.extra", std::nullopt},
        {"x.linear_q.inner.weight", std::nullopt},
        {"x.linear_qq.weight", std::nullopt},
        {"x.qkv_proj.weight", std::nullopt},
        {"linear_q.weight", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = cohereQKVSpec(c.key);
        // Presence is asserted before the optional is dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.key;
        if (!got) continue;
        EXPECT_EQ(got->prefix, c.expected->prefix) << c.key;
        EXPECT_EQ(got->part, c.expected->part) << c.key;
        EXPECT_EQ(got->suffix, c.expected->suffix) << c.key;
    }
}

// One table row: input key and shape, then the expected key, shape and transposition.
struct EntryCase {
    const char* key;
    mx::Shape shape;
    const char* expectedKey;  // nullptr: dropped
    mx::Shape expectedShape;
    std::vector<int> axes;    // transposition expected, empty for none
};

class NormalizeEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(NormalizeEntry, RenamesDropsAndTransposes) {
    const auto& c = GetParam();
    // Distinct values make any transposition, or the lack of one, visible element by element.
    mx::array input = iota(c.shape);
    // Normalising a one-entry map isolates the rename, drop or transpose rules from the
    // query/key/value fusion.
    CohereWeightMap out = normalizeCohereWeightKeys({{c.key, input}});
    if (c.expectedKey == nullptr) {
        // The streamed message is only evaluated when the check fails, that is when the map is
        // non-empty, so begin() is never dereferenced on an empty map.
        EXPECT_TRUE(out.empty()) << out.begin()->first;
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out.begin()->first, c.expectedKey);
    const mx::array& got = out.begin()->second;
    EXPECT_EQ(got.shape(), c.expectedShape);
    // For example, {4, 1, 3, 3} with axes {0, 2, 3, 1} must yield shape {4, 3, 3, 1} holding the
    // same values in transposed order.
    mx::array expected = c.axes.empty() ? input : mx::transpose(input, c.axes);
    EXPECT_EQ(valuesOf(got), valuesOf(expected));
}

// Subsampling convolutions 0, 2, 3 and 6 move from channels-first to channels-last through axes
// {0, 2, 3, 1}; a kernel already channels-last is left as is; rank-3 convolution weights use axes
// {0, 2, 1}; batch-norm counters, filterbank and position-encoding tensors are dropped.
const EntryCase kEntryCases[] = {
    {"encoder.pre_encode.conv.0.weight", {4, 1, 3, 3}, "encoder.subsampling.conv0.weight", {4, 3, 3, 1}, {0, 2, 3, 1}},
    {"encoder.subsampling.conv0.weight", {4, 3, 3, 1}, "encoder.subsampling.conv0.weight", {4, 3, 3, 1}, {}},
    {"encoder.pre_encode.conv.2.weight", {4, 1, 3, 3}, "encoder.subsampling.conv2.weight", {4, 3, 3, 1}, {0, 2, 3, 1}},
    {"encoder.pre_encode.conv.3.weight", {4, 4, 1, 1}, "encoder.subsampling.conv3.weight", {4, 1, 1, 4}, {0, 2, 3, 1}},
    {"encoder.subsampling.conv.6.weight", {4, 4, 1, 1}, "encoder.subsampling.conv6.weight", {4, 1, 1, 4}, {0, 2, 3, 1}},
    {"encoder.subsampling.conv6.weight", {4, 1, 1, 4}, "encoder.subsampling.conv6.weight", {4, 1, 1, 4}, {}},
    {"encoder.pre_encode.conv.5.bias", {4}, "encoder.subsampling.conv5.bias", {4}, {}},
    // Neither layout matches the kernel of the table: left alone.
    {"encoder.subsampling.conv5.weight", {4, 2, 5, 5}, "encoder.subsampling.conv5.weight", {4, 2, 5, 5}, {}},
    // A rank-4 weight outside the table is never transposed.
    {"encoder.subsampling.conv1.weight", {4, 1, 3, 3}, "encoder.subsampling.conv1.weight", {4, 1, 3, 3}, {}},
    {"encoder.layers.0.conv.depthwise_conv.weight", {8, 1, 5}, "encoder.layers.0.conv.depthwise_conv.weight", {8, 5, 1},
     {0, 2, 1}},
    {"encoder.layers.0.conv.depthwise_conv.weight", {8, 5, 1}, "encoder.layers.0.conv.depthwise_conv.weight", {8, 5, 1},
     {}},
    {"encoder.layers.0.conv.pointwise_conv1.weight", {16, 8, 1}, "encoder.layers.0.conv.pointwise_conv1.weight",
     {16, 1, 8}, {0, 2, 1}},
    {"encoder.layers.0.conv.pointwise_conv2.weight", {8, 1, 8}, "encoder.layers.0.conv.pointwise_conv2.weight",
     {8, 1, 8}, {}},
    {"encoder.layers.0.feed_forward1.linear1.weight", {16, 8, 1}, "encoder.layers.0.feed_forward1.linear1.weight",
     {16, 8, 1}, {}},
    {"encoder.layers.0.conv.batch_norm.num_batches_tracked", {}, nullptr, {}, {}},
    {"preprocessor.featurizer.fb", {1, 16, 257}, nullptr, {}, {}},
    {"transf_decoder._embedding.position_embedding.pos_enc", {64, 8}, nullptr, {}, {}},
    {"decoder.embedding.position_embedding.pos_enc", {64, 8}, nullptr, {}, {}},
    {"log_softmax.mlp.layer0.weight", {10, 4}, "lm_head.weight", {10, 4}, {}},
    {"encoder_decoder_proj.bias", {4}, "bridge_proj.bias", {4}, {}},
    // A marker with a further dotted level is an ordinary key.
    {"encoder.layers.0.self_attn.linear_q.inner.weight", {2, 2}, "encoder.layers.0.self_attn.linear_q.inner.weight",
     {2, 2}, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, NormalizeEntry, ::testing::ValuesIn(kEntryCases));

TEST(NormalizeCohereWeightKeys, FusesQueryKeyValueInThatOrder) {
    // The inputs are listed as v, k, q so that the output order cannot come from the input order.
    CohereWeightMap in{
        {"encoder.layers.0.self_attn.linear_v.weight", filled({2, 4}, 3.0f)},
        {"encoder.layers.0.self_attn.linear_k.weight", filled({2, 4}, 2.0f)},
        {"encoder.layers.0.self_attn.linear_q.weight", filled({3, 4}, 1.0f)},
        {"encoder.layers.0.self_attn.linear_q.bias", filled({3}, 1.0f)},
        {"encoder.layers.0.self_attn.linear_k.bias", filled({2}, 2.0f)},
        {"encoder.layers.0.self_attn.linear_v.bias", filled({2}, 3.0f)},
    };
    auto out = normalizeCohereWeightKeys(in);
    // Six split tensors become one fused weight and one fused bias.
    ASSERT_EQ(out.size(), 2u);
    const auto& w = out.at("encoder.layers.0.self_attn.qkv_proj.weight");
    // Rows are stacked: 3 from q, then 2 from k, then 2 from v, giving 7.
    EXPECT_EQ(w.shape(), (mx::Shape{7, 4}));
    auto v = valuesOf(w);
    EXPECT_EQ(v[0], 1.0f);
    // k starts at row 3, which is flat index 3 * 4 = 12; v starts at row 5, flat index 20.
    EXPECT_EQ(v[3 * 4], 2.0f);
    EXPECT_EQ(v[5 * 4], 3.0f);
    // The biases are stacked the same way: three 1s, two 2s, two 3s.
    EXPECT_EQ(valuesOf(out.at("encoder.layers.0.self_attn.qkv_proj.bias")),
              (std::vector<float>{1, 1, 1, 2, 2, 3, 3}));
}

TEST(NormalizeCohereWeightKeys, MapsThePrefixOfAFusedDecoderProjection) {
    const std::string p = "transf_decoder._decoder.layers.0.first_sub_layer.";
    // The shared prefix is renamed to the decoder form just as ordinary keys are.
    auto out = normalizeCohereWeightKeys({{p + "query_net.weight", filled({2, 2}, 1)},
                                          {p + "key_net.weight", filled({2, 2}, 2)},
                                          {p + "value_net.weight", filled({2, 2}, 3)}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "decoder.core.layers.0.first_sub_layer.qkv_proj.weight");
    // Three blocks of 2 rows each give 6 rows.
    EXPECT_EQ(out.begin()->second.shape(), (mx::Shape{6, 2}));
}

TEST(NormalizeCohereWeightKeys, IncompleteProjectionVanishes) {
    auto out = normalizeCohereWeightKeys({{"a.self_attn.linear_q.weight", filled({2, 2}, 1)},
                                          {"a.self_attn.linear_k.weight", filled({2, 2}, 2)},
                                          {"a.self_attn.out_proj.weight", filled({2, 2}, 4)}});
    // Having q and k without v leaves no fused tensor, and both parts are dropped; only the
    // unrelated key remains.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "a.self_attn.out_proj.weight");
}

TEST(NormalizeCohereWeightKeys, FusedTensorReplacesAStoredOneOfTheSameKey) {
    auto out = normalizeCohereWeightKeys({{"a.self_attn.qkv_proj.weight", filled({3, 2}, 9)},
                                          {"a.self_attn.linear_q.weight", filled({1, 2}, 1)},
                                          {"a.self_attn.linear_k.weight", filled({1, 2}, 2)},
                                          {"a.self_attn.linear_v.weight", filled({1, 2}, 3)}});
    ASSERT_EQ(out.size(), 1u);
    // The stored tensor of 9s is overwritten by the fused rows 1, 2 and 3.
    EXPECT_EQ(valuesOf(out.at("a.self_attn.qkv_proj.weight")), (std::vector<float>{1, 1, 2, 2, 3, 3}));
}

TEST(NormalizeCohereWeightKeys, KeepsElementTypesAndLeavesTheInputAlone) {
    // The integer type checks that neither the transposition nor the fusion casts through float.
    for (mx::Dtype dtype : {mx::bfloat16, mx::float16, mx::uint32}) {
        CohereWeightMap in{{"encoder.pre_encode.conv.0.weight", iota({2, 1, 3, 3}, dtype)},
                           {"encoder.layers.0.self_attn.linear_q.weight", iota({2, 2}, dtype)},
                           {"encoder.layers.0.self_attn.linear_k.weight", iota({2, 2}, dtype)},
                           {"encoder.layers.0.self_attn.linear_v.weight", iota({2, 2}, dtype)}};
        auto out = normalizeCohereWeightKeys(in);
        EXPECT_EQ(out.at("encoder.subsampling.conv0.weight").dtype(), dtype);
        EXPECT_EQ(out.at("encoder.layers.0.self_attn.qkv_proj.weight").dtype(), dtype);
        // The input map still has its four entries and its channels-first shape afterwards, so
        // normalisation returns a new map and leaves its argument unchanged.
        EXPECT_EQ(in.size(), 4u);
        EXPECT_EQ(in.at("encoder.pre_encode.conv.0.weight").shape(), (mx::Shape{2, 1, 3, 3}));
    }
}

}  // namespace
}  // namespace vesk
