/*
 * Renames checkpoint tensors to layer-tree keys and converts their layouts.
 * normalizeCohereWeightKeys drives the pass: it drops batch counters, preprocessor entries and any
 * stored decoder position table, and collects separately stored query/key/value tensors under
 * their fused qkv_proj key. Other keys go through the prefix aliases, the sub-layer renames and
 * the subsampling renames, then toLayerLayout moves convolution kernels channels-last. Each
 * collected group is concatenated along axis 0 in q, k, v order once all three parts are present.
 */
#include "recognizer/CohereWeightKeys.h"

#include <mlx/ops.h>

namespace vesk {

namespace mx = mlx::core;

namespace {

struct Substitution {
    const char* text;
    const char* replacement;
};

// Applied to every key after prefix aliasing, at every place the text occurs.
constexpr Substitution kSubLayerRenames[] = {
    {"self_attn.linear_out.", "self_attn.out_proj."},
    {"self_attn.linear_pos.", "self_attn.pos_proj."},
    {"first_sub_layer.out_projection.", "first_sub_layer.out_proj."},
    {"second_sub_layer.out_projection.", "second_sub_layer.out_proj."},
};

struct SplitMarker {
    const char* marker;
    const char* part;
};

// Markers are tried in this order, and the first whose remainder is a recognised suffix decides
// the split.
constexpr SplitMarker kSplitMarkers[] = {
    {".linear_q.", "q"},  {".linear_k.", "k"}, {".linear_v.", "v"},
    {".query_net.", "q"}, {".key_net.", "k"},  {".value_net.", "v"},
};

// The checkpoint's indexed convolutions map to named members; only these five indices are renamed.
constexpr Substitution kSubsamplingRenames[] = {
    {"encoder.subsampling.conv.0.", "encoder.subsampling.conv0."},
    {"encoder.subsampling.conv.2.", "encoder.subsampling.conv2."},
    {"encoder.subsampling.conv.3.", "encoder.subsampling.conv3."},
    {"encoder.subsampling.conv.5.", "encoder.subsampling.conv5."},
    {"encoder.subsampling.conv.6.", "encoder.subsampling.conv6."},
};

struct SubsamplingKernel {
    const char* key;
    int height;
    int width;
};

// Expected kernel height and width of each subsampling convolution, used to tell which layout a
// 4-D weight is stored in.
constexpr SubsamplingKernel kSubsamplingKernels[] = {
    {"encoder.subsampling.conv0.weight", 3, 3},
    {"encoder.subsampling.conv2.weight", 3, 3},
    {"encoder.subsampling.conv3.weight", 1, 1},
    {"encoder.subsampling.conv5.weight", 3, 3},
    {"encoder.subsampling.conv6.weight", 1, 1},
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const SubsamplingKernel* subsamplingKernel(const std::string& name) {
    for (const auto& k : kSubsamplingKernels)
        if (name == k.key) return &k;
    return nullptr;
}

// Moves convolution kernels stored channels-first into the layer library's channels-last layout.
mx::array toLayerLayout(const std::string& name, const mx::array& a) {
    if (!endsWith(name, ".weight")) return a;
    if (a.ndim() == 4) {
        if (const SubsamplingKernel* k = subsamplingKernel(name)) {
            // Already channels-last [out, h, w, in] passes as it is; [out, in, h, w] is
            // transposed, so conv0 stored as [C, 1, 3, 3] becomes [C, 3, 3, 1].
            if (a.shape(1) == k->height && a.shape(2) == k->width) return a;
            if (a.shape(2) == k->height && a.shape(3) == k->width) return mx::transpose(a, {0, 2, 3, 1});
        }
        return a;
    }
    // Depthwise [C, 1, K] with K of at least 2 becomes [C, K, 1]; pointwise [out, in, 1] with in
    // of at least 2 becomes [out, 1, in]. Converted shapes fail these tests, so a second pass
    // leaves them unchanged.
    if (a.ndim() == 3 && contains(name, ".conv.")) {
        if (contains(name, "depthwise_conv")) {
            if (a.shape(1) == 1 && a.shape(2) >= 2) return mx::transpose(a, {0, 2, 1});
        } else if (a.shape(2) == 1 && a.shape(1) >= 2) {
            return mx::transpose(a, {0, 2, 1});
        }
    }
    return a;
}

}  // namespace

std::string cohereReplaceAll(std::string s, const std::string& from, const std::string& to) {
    // An empty search text would match at every position without advancing, so it is returned
    // untouched.
    if (from.empty()) return s;
    std::string out;
    size_t start = 0;
    // Searching resumes after each match, so matches do not overlap and replaced text is not
    // rescanned: "aa" to "b" in "aaa" gives "ba".
    for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
        out.append(s, start, pos - start);
        out.append(to);
    }
    out.append(s, start, std::string::npos);
    return out;
}

std::string cohereMapWeightKeyName(const std::string& key) {
    std::string name = key;
    // Only the first matching alias applies, but cohereReplaceAll also rewrites any later
    // occurrence of the same text in the key.
    for (const auto& alias : cohereWeightPrefixAliases) {
        if (startsWith(name, alias.checkpointPrefix)) {
            name = cohereReplaceAll(name, alias.checkpointPrefix, alias.layerTreePrefix);
            break;
        }
    }
    for (const auto& s : kSubLayerRenames) name = cohereReplaceAll(name, s.text, s.replacement);
    return name;
}

std::optional<CohereQKVSplit> cohereQKVSpec(const std::string& key) {
    for (const auto& m : kSplitMarkers) {
        const std::string marker = m.marker;
        size_t pos = key.find(marker);
        if (pos == std::string::npos) continue;
        std::string suffix = key.substr(pos + marker.size());
        // The remainder must be exactly one of these, so "x.linear_q.weight" splits into prefix
        // "x", part "q", suffix "weight", while a deeper remainder tries the next marker.
        if (suffix == "weight" || suffix == "bias" || suffix == "scales" || suffix == "biases")
            return CohereQKVSplit{key.substr(0, pos), m.part, std::move(suffix)};
    }
    return std::nullopt;
}

CohereWeightMap normalizeCohereWeightKeys(const CohereWeightMap& weights) {
    CohereWeightMap result;
    std::map<std::string, std::map<std::string, mx::array>> groups;  // fused key -> part -> array

    for (const auto& [key, array] : weights) {
        if (endsWith(key, ".num_batches_tracked") || startsWith(key, "preprocessor.")) continue;
        if (auto split = cohereQKVSpec(key)) {
            // The prefix is renamed before fusing, so
            // "transf_decoder._decoder.layers.0.first_sub_layer.query_net.weight" lands in group
            // "decoder.core.layers.0.first_sub_layer.qkv_proj.weight" with its key and value.
            std::string fused = cohereMapWeightKeyName(split->prefix) + ".qkv_proj." + split->suffix;
            // A part met twice for one group keeps the later tensor in key order.
            groups[fused].insert_or_assign(split->part, array);
            continue;
        }
        std::string name = cohereMapWeightKeyName(key);
        // Subsampling renames run after aliasing, so "encoder.pre_encode.conv.0.weight" becomes
        // "encoder.subsampling.conv0.weight" and then matches the kernel table.
        for (const auto& r : kSubsamplingRenames) {
            if (startsWith(name, r.text)) {
                name = cohereReplaceAll(name, r.text, r.replacement);
                break;
            }
        }
        // The decoder computes its positional table; a stored one has no parameter to go to.
        if (startsWith(name, "decoder.embedding.position_embedding")) continue;
        // When two checkpoint keys map to one name, the later in key order wins.
        result.insert_or_assign(name, toLayerLayout(name, array));
    }

    for (const auto& [fused, parts] : groups) {
        auto q = parts.find("q"), k = parts.find("k"), v = parts.find("v");
        // A group lacking any of q, k or v is dropped entirely rather than stored in part.
        if (q == parts.end() || k == parts.end() || v == parts.end()) continue;
        result.insert_or_assign(fused, mx::concatenate({q->second, k->second, v->second}, 0));
    }
    return result;
}

}  // namespace vesk
