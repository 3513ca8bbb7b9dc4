#!/usr/bin/env python3
"""Write a recognizer model directory with random weights, for tests and benchmarks.

The directory holds what a real export carries: config.json, weights in .safetensors files, tokenizer.model
(a SentencePiece unigram model with byte fallback; BPE with --tokenizer bpe), tokenizer_config.json with the
special tokens, and vesk-model-version. Python standard library only; deterministic for a given seed and set of
options.

Weights are random but tame: each tensor draws signs and 7 mantissa bits at random under one exponent picked
from its fan-in (about 1/sqrt(fan_in)), so the forward pass stays finite and every value is exactly representable
in float32, bfloat16 and float16 alike: the three dtypes hold the same numbers. Each tensor's values depend only
on the seed and its layer-tree key, so every naming, layout and dtype variant of one seed holds the same model.

Checkpoint variants (each option independent, so tests can cover every conversion the loader makes):
  --prefixes tree             layer-tree keys ("encoder.subsampling.conv0.weight", "decoder.core...", "lm_head")
  --prefixes checkpoint       export keys ("encoder.pre_encode.conv.0.", "transf_decoder._decoder.",
                              "log_softmax.mlp.layer0.", "encoder_decoder_proj.", "self_attn.linear_out.", ...)
  --prefixes checkpoint-plain the same with "transf_decoder.decoder." / "transf_decoder.embedding."
  --qkv fused|split           one qkv_proj tensor, or linear_q/k/v (encoder) and query/key/value_net (decoder)
  --conv-layout channels-last|channels-first   convolution kernels as the layer tree keeps them, or as exported
  --extras                    adds entries the loader drops (num_batches_tracked, preprocessor.*, a stored
                              decoder position table)
  --quantize BITS             affine-quantised linear and embedding layers whose input width is a multiple of
                              --group-size, with .scales/.biases and a "quantization" section

Broken directories for failure tests: --break KIND[=ARG], repeatable; KIND is one of
  no-config, config-not-json, config-missing=KEY.PATH, config-set=KEY.PATH=JSON (after the weights are made),
  no-weights, truncated-weights, bad-header, offsets-beyond-file (the data offsets of the tensor stored last
  moved past the end of the file),
  wrong-shape[=KEY], stray-companion, missing-tensor[=KEY], no-tokenizer-model,
  bad-tokenizer-model, no-tokenizer-config, bad-tokenizer-config
(a KEY is a stored name, or a layer-tree key that is renamed like the rest)

As a module: make_model_dir(path, size="tiny", seed=0, ...) with the options below as keyword arguments.
"""

import argparse
import json
import math
import os
import random
import struct
import sys
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_io import write_safetensors  # noqa: E402

SIZES = {
    # Loads and transcribes in well under a second. Widths are multiples of 32 so that quantised variants
    # have layers to quantise; d_model differs from hidden_size so the bridge projection exists.
    "tiny": {
        "encoder": {"d_model": 32, "ff_expansion_factor": 2, "n_heads": 2, "conv_kernel_size": 3, "n_layers": 1,
                    "pos_emb_max_len": 64, "subsampling_conv_channels": 4, "subsampling_factor": 8, "feat_in": 16},
        "decoder": {"hidden_size": 64, "inner_size": 64, "num_attention_heads": 2, "num_layers": 1,
                    "max_sequence_length": 64},
        "extra_words": 0,
    },
    # Tens of millions of parameters, for benchmarks.
    "medium": {
        "encoder": {"d_model": 256, "ff_expansion_factor": 4, "n_heads": 4, "conv_kernel_size": 9, "n_layers": 6,
                    "pos_emb_max_len": 5000, "subsampling_conv_channels": 64, "subsampling_factor": 8,
                    "feat_in": 128},
        "decoder": {"hidden_size": 384, "inner_size": 1536, "num_attention_heads": 6, "num_layers": 4,
                    "max_sequence_length": 1024},
        "extra_words": 1500,
    },
    # The shapes the speed targets are stated for: about 75 M parameters, a vocabulary of 16384 pieces.
    "large": {
        "encoder": {"d_model": 512, "ff_expansion_factor": 4, "n_heads": 8, "conv_kernel_size": 9, "n_layers": 8,
                    "pos_emb_max_len": 5000, "subsampling_conv_channels": 256, "subsampling_factor": 8,
                    "feat_in": 128},
        "decoder": {"hidden_size": 384, "inner_size": 1536, "num_attention_heads": 6, "num_layers": 4,
                    "max_sequence_length": 448},
        "extra_words": 16011,
    },
}
# Added to the output head's bias at the end-of-text token by --suppress-eos: random scores never reach it, so
# decoding runs to the token budget. Exact in every dtype.
EOS_SUPPRESSION = -64.0

MODEL_TYPE = "cohere_asr"
LANGUAGES = ["en", "fr", "de", "es", "it", "pt", "nl", "pl", "el", "ar", "ja", "zh", "vi", "ko"]
SPECIAL_TOKENS = (["<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
                   "<|emo:neutral|>"] + ["<|%s|>" % code for code in LANGUAGES] +
                  ["<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
                   "<|diarize|>", "<|nodiarize|>"])
WORDS = ["the", "a", "and", "of", "to", "in", "is", "it", "that", "was", "for", "on", "are", "with", "as", "hello",
         "world", "speech", "test", "one", "two", "three", "yes", "no", "this", "we", "you", "good", "morning"]
SUFFIXES = ["s", "ed", "ing", "er", "ly", "tion"]
BREAK_KINDS = ["no-config", "config-not-json", "config-missing", "config-set", "no-weights", "truncated-weights", "bad-header",
               "offsets-beyond-file",
               "wrong-shape", "stray-companion", "missing-tensor", "no-tokenizer-model", "bad-tokenizer-model",
               "no-tokenizer-config", "bad-tokenizer-config"]
DTYPES = {"float32": "F32", "bfloat16": "BF16", "float16": "F16"}


# ---------------------------------------------------------------------------------------------------------------
# Layer inventory: (tree key, shape, kind, fan_in, layer) in the layer tree's own naming and layout.
# kind picks the value distribution; layer marks the weight of a linear or embedding layer (quantisable).

def inventory(config):
    enc = config["encoder"]
    dec = config["transf_decoder"]["config_dict"]
    vocab = config["vocab_size"] if config.get("vocab_size") is not None else config["head"]["num_classes"]
    d, f, h, k = enc["d_model"], enc["ff_expansion_factor"], enc["n_heads"], enc["conv_kernel_size"]
    c, freq = enc["subsampling_conv_channels"], enc["feat_in"] // enc["subsampling_factor"]
    hid, inner = dec["hidden_size"], dec["inner_size"]
    out = []

    def linear(name, n_in, n_out, bias=True):
        out.append((name + ".weight", [n_out, n_in], "weight", n_in, True))
        if bias:
            out.append((name + ".bias", [n_out], "bias", n_in, False))

    def conv(name, shape, fan_in):
        out.append((name + ".weight", shape, "weight", fan_in, False))
        out.append((name + ".bias", [shape[0]], "bias", fan_in, False))

    def norm(name, n):
        out.append((name + ".weight", [n], "scale", 1, False))
        out.append((name + ".bias", [n], "bias", 1, False))

    s = "encoder.subsampling."
    conv(s + "conv0", [c, 3, 3, 1], 9)
    conv(s + "conv2", [c, 3, 3, 1], 9)
    conv(s + "conv3", [c, 1, 1, c], c)
    conv(s + "conv5", [c, 3, 3, 1], 9)
    conv(s + "conv6", [c, 1, 1, c], c)
    linear(s + "out", c * freq, d)
    for n in range(enc["n_layers"]):
        p = "encoder.layers.%d." % n
        norm(p + "norm_feed_forward1", d)
        linear(p + "feed_forward1.linear1", d, d * f)
        linear(p + "feed_forward1.linear2", d * f, d)
        norm(p + "norm_self_att", d)
        linear(p + "self_attn.qkv_proj", d, 3 * d)
        linear(p + "self_attn.pos_proj", d, d, bias=False)
        linear(p + "self_attn.out_proj", d, d)
        out.append((p + "self_attn.pos_bias_u", [h, d // h], "bias", 1, False))
        out.append((p + "self_attn.pos_bias_v", [h, d // h], "bias", 1, False))
        norm(p + "norm_conv", d)
        conv(p + "conv.pointwise_conv1", [2 * d, 1, d], d)
        conv(p + "conv.depthwise_conv", [d, k, 1], k)
        bn = p + "conv.batch_norm."
        out.append((bn + "weight", [d], "scale", 1, False))
        out.append((bn + "bias", [d], "bias", 1, False))
        out.append((bn + "running_mean", [d], "bias", 1, False))
        out.append((bn + "running_var", [d], "variance", 1, False))
        conv(p + "conv.pointwise_conv2", [d, 1, d], d)
        norm(p + "norm_feed_forward2", d)
        linear(p + "feed_forward2.linear1", d, d * f)
        linear(p + "feed_forward2.linear2", d * f, d)
        norm(p + "norm_out", d)
    out.append(("decoder.embedding.token_embedding.weight", [vocab, hid], "embedding", 1, True))
    norm("decoder.embedding.layer_norm", hid)
    for n in range(dec["num_layers"]):
        p = "decoder.core.layers.%d." % n
        norm(p + "layer_norm_1", hid)
        linear(p + "first_sub_layer.qkv_proj", hid, 3 * hid)
        linear(p + "first_sub_layer.out_proj", hid, hid)
        norm(p + "layer_norm_2", hid)
        linear(p + "second_sub_layer.qkv_proj", hid, 3 * hid)
        linear(p + "second_sub_layer.out_proj", hid, hid)
        norm(p + "layer_norm_3", hid)
        linear(p + "third_sub_layer.dense_in", hid, inner)
        linear(p + "third_sub_layer.dense_out", inner, hid)
    norm("decoder.core.final_layer_norm", hid)
    if d != hid:
        linear("bridge_proj", d, hid)
    linear("lm_head", hid, vocab)
    return out


# ---------------------------------------------------------------------------------------------------------------
# Random values: float32 words sign | exponent | 7 random mantissa bits, built with big-integer bit operations so
# that tens of millions of values take seconds, not minutes, in pure Python.

def _pattern(word, count, width):
    return int.from_bytes(word.to_bytes(width, "little") * count, "little")


def random_float32_bytes(key, count, kind, fan_in):
    rng = random.Random(key)
    if kind == "weight":
        exponent = 127 + math.floor(math.log2(1.0 / math.sqrt(max(fan_in, 1))))
        signed = True
    elif kind == "embedding":
        exponent, signed = 126, True      # magnitudes in [0.5, 1)
    elif kind == "scale":
        exponent, signed = 126, False     # positive norm weights in [0.5, 1)
    elif kind == "variance":
        exponent, signed = 127, False     # running variances in [1, 2)
    else:
        exponent, signed = 122, True      # small biases, [1/32, 1/16)
    bits = int.from_bytes(rng.randbytes(4 * count), "little")
    keep = 0x807F0000 if signed else 0x007F0000
    words = (bits & _pattern(keep, count, 4)) | _pattern(exponent << 23, count, 4)
    return words.to_bytes(4 * count, "little")


def convert_float32_bytes(data, dtype):
    """Exact conversion for values with at most 7 mantissa bits (what random_float32_bytes makes)."""
    if dtype == "float32":
        return data
    count = len(data) // 4
    upper = bytearray(2 * count)
    upper[0::2] = data[2::4]
    upper[1::2] = data[3::4]
    if dtype == "bfloat16":
        return bytes(upper)
    values = array("f")
    values.frombytes(data)
    return struct.pack("<%de" % count, *values)


def float32_values(data):
    values = array("f")
    values.frombytes(data)
    return values


def encode_values(values, dtype):
    if dtype == "float32":
        return array("f", values).tobytes()
    if dtype == "float16":
        return struct.pack("<%de" % len(values), *values)
    # bfloat16: round float32 to nearest even on the upper half.
    out = bytearray()
    for word in array("I", array("f", values).tobytes()):
        word += 0x7FFF + ((word >> 16) & 1)
        out += struct.pack("<H", (word >> 16) & 0xFFFF)
    return bytes(out)


def decode_values(data, dtype):
    if dtype == "float32":
        return list(float32_values(data))
    if dtype == "float16":
        return list(struct.unpack("<%de" % (len(data) // 2), data))
    halves = struct.unpack("<%dH" % (len(data) // 2), data)
    return list(struct.unpack("<%df" % len(halves), struct.pack("<%dI" % len(halves), *[x << 16 for x in halves])))


def to_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---------------------------------------------------------------------------------------------------------------
# Affine quantisation with the rules of the array library (group statistics in float32, rounding half to even),
# packed low bits first: value j of a 32-bit word sits at bits [j*bits, (j+1)*bits).

def quantize_affine(values, rows, cols, group_size, bits, dtype):
    levels = (1 << bits) - 1
    per_word = 32 // bits
    packed = array("I")
    scales, biases = [], []
    for r in range(rows):
        row = values[r * cols:(r + 1) * cols]
        codes = []
        for g in range(0, cols, group_size):
            group = row[g:g + group_size]
            hi, lo = max(group), min(group)
            step = to_float32(max((hi - lo) / levels, 1e-7))
            if abs(lo) > abs(hi):
                edge = lo
            else:
                edge, step = hi, -step
            q0 = round(edge / step)
            if q0 != 0:
                scale, bias = to_float32(edge / q0), edge
            else:
                scale, bias = step, 0.0
            scale, bias = decode_values(encode_values([scale, bias], dtype), dtype)
            scales.append(scale)
            biases.append(bias)
            for w in group:
                codes.append(min(max(round((w - bias) / scale), 0), levels))
        for i in range(0, cols, per_word):
            word = 0
            for j, code in enumerate(codes[i:i + per_word]):
                word |= code << (j * bits)
            packed.append(word)
    return packed.tobytes(), encode_values(scales, dtype), encode_values(biases, dtype)


# ---------------------------------------------------------------------------------------------------------------
# Export naming and layout.

def export_key(key, prefixes, qkv_part=None):
    """The checkpoint name of a layer-tree key (qkv_part "q"/"k"/"v" names one of the split projections)."""
    if qkv_part is not None:
        marker = {"q": "linear_q", "k": "linear_k", "v": "linear_v"} if key.startswith("encoder.") else \
                 {"q": "query_net", "k": "key_net", "v": "value_net"}
        key = key.replace(".qkv_proj.", ".%s." % marker[qkv_part])
    if prefixes == "tree":
        return key
    underscore = "_" if prefixes == "checkpoint" else ""
    for tree, exported in [("encoder.subsampling.conv", "encoder.pre_encode.conv."),
                           ("encoder.subsampling.", "encoder.pre_encode."),
                           ("bridge_proj.", "encoder_decoder_proj."),
                           ("lm_head.", "log_softmax.mlp.layer0."),
                           ("decoder.embedding.", "transf_decoder.%sembedding." % underscore),
                           ("decoder.core.", "transf_decoder.%sdecoder." % underscore)]:
        if key.startswith(tree):
            key = exported + key[len(tree):]
            break
    for tree, exported in [("self_attn.out_proj.", "self_attn.linear_out."),
                           ("self_attn.pos_proj.", "self_attn.linear_pos."),
                           ("first_sub_layer.out_proj.", "first_sub_layer.out_projection."),
                           ("second_sub_layer.out_proj.", "second_sub_layer.out_projection.")]:
        key = key.replace(tree, exported)
    return key


def transpose_bytes(data, shape, order, itemsize):
    """Row-major transpose of raw element bytes."""
    rank = len(shape)
    strides = [1] * rank
    for i in range(rank - 2, -1, -1):
        strides[i] = strides[i + 1] * shape[i + 1]
    new_shape = [shape[a] for a in order]
    new_strides = [strides[a] for a in order]
    count = len(data) // itemsize
    out = bytearray(len(data))
    index = [0] * rank
    for n in range(count):
        src = sum(i * s for i, s in zip(index, new_strides))
        out[n * itemsize:(n + 1) * itemsize] = data[src * itemsize:(src + 1) * itemsize]
        for axis in range(rank - 1, -1, -1):
            index[axis] += 1
            if index[axis] < new_shape[axis]:
                break
            index[axis] = 0
    return bytes(out), new_shape


def export_layout(key, shape, data, itemsize):
    """Channels-first kernel layouts of an export: [O, I, kh, kw], [C, 1, K], [O, I, 1]."""
    if len(shape) == 4:
        return transpose_bytes(data, shape, (0, 3, 1, 2), itemsize)
    if len(shape) == 3 and ".conv." in key:
        return transpose_bytes(data, shape, (0, 2, 1), itemsize)
    return data, shape


# ---------------------------------------------------------------------------------------------------------------
# Tokenizer files.

def vocabulary(extra_words):
    pieces = [("<unk>", 0.0, "unknown")]
    pieces += [(token, 0.0, "control") for token in SPECIAL_TOKENS]
    pieces += [("<0x%02X>" % b, 0.0, "byte") for b in range(256)]
    normal = ["\u2581"] + ["\u2581" + w for w in WORDS] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    normal += ["\u2581" + chr(c) for c in range(ord("a"), ord("z") + 1)] + SUFFIXES
    rng = random.Random("vocabulary")
    letters = "abcdefghijklmnopqrstuvwxyz"
    seen = set(normal)
    while extra_words > 0:
        word = "\u2581" + "".join(rng.choice(letters) for _ in range(rng.randint(2, 6)))
        if word not in seen:
            seen.add(word)
            normal.append(word)
            extra_words -= 1
    pieces += [(text, -1.0 - 0.01 * i, "normal") for i, text in enumerate(normal)]
    return pieces


def tokenizer_config(pieces):
    added = {}
    for i, (text, _, kind) in enumerate(pieces):
        if kind in ("control", "unknown"):
            added[str(i)] = {"content": text, "lstrip": False, "normalized": False, "rstrip": False,
                             "single_word": False, "special": True}
    return {"added_tokens_decoder": added, "bos_token": "<|startoftranscript|>", "eos_token": "<|endoftext|>",
            "pad_token": "<pad>", "unk_token": "<unk>", "model_max_length": 1000000000000,
            "tokenizer_class": "CohereAsrTokenizer"}


# ---------------------------------------------------------------------------------------------------------------

def build_config(size, no_bridge, vocab_size, sets):
    preset = SIZES[size]
    enc = dict(preset["encoder"])
    dec = dict(preset["decoder"])
    if no_bridge:
        dec["hidden_size"] = enc["d_model"]
    config = {
        "architectures": ["CohereAsrForConditionalGeneration"],
        "model_type": MODEL_TYPE,
        "vocab_size": vocab_size,
        "sample_rate": 16000,
        "max_audio_clip_s": 35,
        "encoder": dict(enc, feat_out=-1, subsampling="dw_striding", self_attention_model="rel_pos",
                        xscaling=False, dropout=0.0),
        "transf_decoder": {"config_dict": dict(dec, hidden_act="relu", pre_ln=True, learn_positional_encodings=False),
                           "encoder": None},
        "head": {"num_classes": vocab_size, "log_softmax": True},
        "eos_token_id": None,
        "torch_dtype": "float32",
    }
    for assignment in sets:
        path, _, value = assignment.partition("=")
        set_path(config, path, json.loads(value))
    return config


def set_path(document, path, value):
    node = document
    parts = path.split(".")
    for part in parts[:-1]:
        node = node.setdefault(part, {})
    node[parts[-1]] = value


def delete_path(document, path):
    node = document
    parts = path.split(".")
    for part in parts[:-1]:
        node = node[part]
    del node[parts[-1]]


def move_last_tensor_past_the_end(path):
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + n].decode("utf-8"))
    last = max((k for k in header if k != "__metadata__"), key=lambda k: header[k]["data_offsets"][1])
    header[last]["data_offsets"] = [offset + len(blob) for offset in header[last]["data_offsets"]]
    raw = json.dumps(header, separators=(",", ":")).encode("utf-8")
    raw += b" " * ((8 - len(raw) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)) + raw + blob[8 + n:])


def make_model_dir(path, size="tiny", seed=0, dtype="float32", prefixes="tree", qkv="fused",
                   conv_layout="channels-last", extras=False, no_bridge=False, quantize=None, group_size=64,
                   quant_section="quantization", quant_exclude=(), quant_override=(), shards=1, breaks=(),
                   version=None, sets=(), lid=False, tokenizer="unigram", suppress_eos=False):
    breaks = dict((b.partition("=")[0], b.partition("=")[2]) for b in breaks)
    for kind in breaks:
        if kind not in BREAK_KINDS:
            raise ValueError("unknown break kind %r (one of %s)" % (kind, ", ".join(BREAK_KINDS)))
    os.makedirs(path, exist_ok=True)

    pieces = vocabulary(SIZES[size]["extra_words"])
    config = build_config(size, no_bridge, len(pieces), sets)
    config["eos_token_id"] = next(i for i, p in enumerate(pieces) if p[0] == "<|endoftext|>")
    config["torch_dtype"] = dtype
    overrides = {}
    for entry in quant_override:
        layer, _, settings = entry.partition("=")
        g, _, b = settings.partition(":")
        overrides[layer] = (int(g), int(b))
    if quantize and quant_section != "none":
        section = {"group_size": group_size, "bits": quantize}
        for layer in quant_exclude:
            section[layer] = False
        for layer, (g, b) in overrides.items():
            section[layer] = {"group_size": g, "bits": b}
        config[quant_section] = section

    # Tensors: tree key -> (st dtype, shape, bytes), then renamed and laid out for export.
    tensors = {}
    st_dtype = DTYPES[dtype]
    itemsize = 4 if dtype == "float32" else 2
    for key, shape, kind, fan_in, layer in inventory(config):
        count = 1
        for dim in shape:
            count *= dim
        raw32 = random_float32_bytes("%d:%s" % (seed, key), count, kind, fan_in)
        if suppress_eos and key == "lm_head.bias":
            eos = config["eos_token_id"]
            raw32 = raw32[:4 * eos] + struct.pack("<f", EOS_SUPPRESSION) + raw32[4 * eos + 4:]
        layer_path = key[:-len(".weight")] if key.endswith(".weight") else None
        g, b = overrides.get(layer_path, (group_size, quantize))
        quantized = (quantize and layer and layer_path not in quant_exclude and shape[1] % g == 0)
        split = qkv == "split" and ".qkv_proj." in key
        parts = ["q", "k", "v"] if split else [None]
        rows = shape[0] // len(parts)
        row_bytes32 = 4 * (count // shape[0])
        for index, part in enumerate(parts):
            chunk32 = raw32[index * rows * row_bytes32:(index + 1) * rows * row_bytes32]
            part_shape = [rows] + shape[1:]
            name = export_key(key, prefixes, part)
            if quantized:
                packed, scales, biases = quantize_affine(float32_values(chunk32), rows, shape[1], g, b, dtype)
                stem = name[:-len(".weight")]
                tensors[name] = ("U32", [rows, shape[1] * b // 32], packed)
                tensors[stem + ".scales"] = (st_dtype, [rows, shape[1] // g], scales)
                tensors[stem + ".biases"] = (st_dtype, [rows, shape[1] // g], biases)
                continue
            data = convert_float32_bytes(chunk32, dtype)
            if conv_layout == "channels-first":
                data, part_shape = export_layout(key, part_shape, data, itemsize)
            tensors[name] = (st_dtype, part_shape, data)

    if extras:
        enc = config["encoder"]
        dec = config["transf_decoder"]["config_dict"]
        for n in range(enc["n_layers"]):
            tensors["encoder.layers.%d.conv.batch_norm.num_batches_tracked" % n] = ("I64", [], struct.pack("<q", 1000))
        fb = random_float32_bytes("%d:preprocessor" % seed, enc["feat_in"] * 257, "scale", 1)
        tensors["preprocessor.featurizer.fb"] = (st_dtype, [1, enc["feat_in"], 257], convert_float32_bytes(fb, dtype))
        table = random_float32_bytes("%d:pos_enc" % seed, dec["max_sequence_length"] * dec["hidden_size"], "bias", 1)
        tensors[export_key("decoder.embedding.position_embedding.pos_enc", prefixes)] = (
            st_dtype, [dec["max_sequence_length"], dec["hidden_size"]], convert_float32_bytes(table, dtype))

    apply_tensor_breaks(tensors, breaks, prefixes, st_dtype)

    names = list(tensors)
    if "no-weights" not in breaks:
        files = []
        for s in range(shards):
            file = "model.safetensors" if shards == 1 else "model-%05d-of-%05d.safetensors" % (s + 1, shards)
            files.append(os.path.join(path, file))
            write_safetensors(files[-1], {n: tensors[n] for n in names[s::shards]}, {"format": "pt"})
        if "truncated-weights" in breaks:
            with open(files[0], "r+b") as f:
                f.truncate(os.path.getsize(files[0]) * 2 // 3)
        if "offsets-beyond-file" in breaks:
            move_last_tensor_past_the_end(files[0])
        if "bad-header" in breaks:
            with open(files[0], "r+b") as f:
                f.seek(8)
                f.write(b"{\"lm_head.weight\": [not json")

    if "no-config" not in breaks:
        with open(os.path.join(path, "config.json"), "w") as f:
            if "config-not-json" in breaks:
                f.write("{\"model_type\": \"%s\", \"encoder\": {" % MODEL_TYPE)
            else:
                if "config-missing" in breaks:
                    delete_path(config, breaks["config-missing"])
                if "config-set" in breaks:
                    key, _, value = breaks["config-set"].partition("=")
                    set_path(config, key, json.loads(value))
                json.dump(config, f, indent=2)

    import spm_writer
    if "no-tokenizer-model" not in breaks:
        model_path = os.path.join(path, "tokenizer.model")
        if "bad-tokenizer-model" in breaks:
            with open(model_path, "wb") as f:
                f.write(spm_writer.malformed("truncated_piece"))
        else:
            spm_writer.write_model(model_path, pieces, model_type=tokenizer, byte_fallback=True)
    if "no-tokenizer-config" not in breaks:
        with open(os.path.join(path, "tokenizer_config.json"), "w") as f:
            if "bad-tokenizer-config" in breaks:
                json.dump({"added_tokens": []}, f)
            else:
                json.dump(tokenizer_config(pieces), f, indent=2)

    with open(os.path.join(path, "vesk-model-version"), "w") as f:
        f.write((version if version is not None else "%s-%s-seed%d" % (size, dtype, seed)) + "\n")

    if lid:
        import make_lid_dir
        make_lid_dir.write_lid_dir(os.path.join(path, "lid"))
    return config


def apply_tensor_breaks(tensors, breaks, prefixes, st_dtype):
    if "wrong-shape" in breaks:
        name = breaks["wrong-shape"] or "decoder.core.final_layer_norm.weight"
        name = name if name in tensors else export_key(name, prefixes)
        dtype, shape, data = tensors[name]
        tensors[name] = (dtype, [shape[0] + 1] + shape[1:], data + data[:len(data) // shape[0]])
    if "missing-tensor" in breaks:
        name = breaks["missing-tensor"] or "decoder.core.final_layer_norm.bias"
        del tensors[name if name in tensors else export_key(name, prefixes)]
    if "stray-companion" in breaks:
        size = 2 if st_dtype != "F32" else 4
        tensors[export_key("decoder.core.layers.0.stray.scales", prefixes)] = (st_dtype, [1], b"\0" * size)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path")
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--dtype", choices=sorted(DTYPES), default="float32")
    parser.add_argument("--prefixes", choices=["tree", "checkpoint", "checkpoint-plain"], default="tree")
    parser.add_argument("--qkv", choices=["fused", "split"], default="fused")
    parser.add_argument("--conv-layout", choices=["channels-last", "channels-first"], default="channels-last")
    parser.add_argument("--extras", action="store_true")
    parser.add_argument("--no-bridge", action="store_true", help="decoder hidden_size = encoder d_model")
    parser.add_argument("--quantize", type=int, choices=[2, 4, 8], help="affine bits")
    parser.add_argument("--group-size", type=int, choices=[32, 64, 128], default=64)
    parser.add_argument("--quant-section", choices=["quantization", "quantization_config", "none"],
                        default="quantization", help="where the settings go; none writes quantised tensors only")
    parser.add_argument("--quant-exclude", action="append", default=[], metavar="LAYER",
                        help="leave LAYER unquantised and mark it false in the quantization section")
    parser.add_argument("--quant-override", action="append", default=[], metavar="LAYER=GROUP:BITS")
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--break", dest="breaks", action="append", default=[], metavar="KIND[=ARG]")
    parser.add_argument("--version", help="content of vesk-model-version")
    parser.add_argument("--set", dest="sets", action="append", default=[], metavar="KEY.PATH=JSON",
                        help="override a config.json value before the weights are made to match it")
    parser.add_argument("--lid", action="store_true", help="also write a tiny language identifier in lid/")
    parser.add_argument("--tokenizer", choices=["unigram", "bpe"], default="unigram",
                        help="model type of tokenizer.model (same pieces and scores either way)")
    parser.add_argument("--suppress-eos", action="store_true",
                        help="the output head never picks end-of-text, so decoding runs to the token budget")
    args = parser.parse_args(argv)
    make_model_dir(args.path, size=args.size, seed=args.seed, dtype=args.dtype, prefixes=args.prefixes, qkv=args.qkv,
                   conv_layout=args.conv_layout, extras=args.extras, no_bridge=args.no_bridge,
                   quantize=args.quantize, group_size=args.group_size, quant_section=args.quant_section,
                   quant_exclude=args.quant_exclude, quant_override=args.quant_override, shards=args.shards,
                   breaks=args.breaks, version=args.version, sets=args.sets, lid=args.lid,
                   tokenizer=args.tokenizer, suppress_eos=args.suppress_eos)


if __name__ == "__main__":
    main()
