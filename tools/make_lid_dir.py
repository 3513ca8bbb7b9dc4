#!/usr/bin/env python3
"""Write a language-identifier folder (the model directory's `lid` folder) for tests and benchmarks.

The folder holds config.json with 107 "code: Name" labels, as published checkpoints carry them, and random weights in
safetensors files under the checkpoint's nested key names ("embedding_model.blocks.0.conv.conv.weight", ...,
"num_batches_tracked" counters included), which the loader maps onto its layer tree. Convolution kernels are stored
[out, kernel, in], the layout the loader installs unchanged. Python standard library only.

    write_lid_dir(path, size="tiny", bias_label="de")   # a classifier that detects "de" with confidence near 1
"""

import argparse
import json
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_io import write_safetensors  # noqa: E402

LANGUAGES = [
    ("ab", "Abkhazian"), ("af", "Afrikaans"), ("am", "Amharic"), ("ar", "Arabic"), ("as", "Assamese"),
    ("az", "Azerbaijani"), ("ba", "Bashkir"), ("be", "Belarusian"), ("bg", "Bulgarian"), ("bn", "Bengali"),
    ("bo", "Tibetan"), ("br", "Breton"), ("bs", "Bosnian"), ("ca", "Catalan"), ("ceb", "Cebuano"), ("cs", "Czech"),
    ("cy", "Welsh"), ("da", "Danish"), ("de", "German"), ("el", "Greek"), ("en", "English"), ("eo", "Esperanto"),
    ("es", "Spanish"), ("et", "Estonian"), ("eu", "Basque"), ("fa", "Persian"), ("fi", "Finnish"),
    ("fo", "Faroese"), ("fr", "French"), ("gl", "Galician"), ("gn", "Guarani"), ("gu", "Gujarati"),
    ("gv", "Manx"), ("ha", "Hausa"), ("haw", "Hawaiian"), ("hi", "Hindi"), ("hr", "Croatian"),
    ("ht", "Haitian"), ("hu", "Hungarian"), ("hy", "Armenian"), ("ia", "Interlingua"), ("id", "Indonesian"),
    ("is", "Icelandic"), ("it", "Italian"), ("iw", "Hebrew"), ("ja", "Japanese"), ("jw", "Javanese"),
    ("ka", "Georgian"), ("kk", "Kazakh"), ("km", "Central Khmer"), ("kn", "Kannada"), ("ko", "Korean"),
    ("la", "Latin"), ("lb", "Luxembourgish"), ("ln", "Lingala"), ("lo", "Lao"), ("lt", "Lithuanian"),
    ("lv", "Latvian"), ("mg", "Malagasy"), ("mi", "Maori"), ("mk", "Macedonian"), ("ml", "Malayalam"),
    ("mn", "Mongolian"), ("mr", "Marathi"), ("ms", "Malay"), ("mt", "Maltese"), ("my", "Burmese"),
    ("ne", "Nepali"), ("nl", "Dutch"), ("nn", "Norwegian Nynorsk"), ("no", "Norwegian"), ("oc", "Occitan"),
    ("pa", "Panjabi"), ("pl", "Polish"), ("ps", "Pushto"), ("pt", "Portuguese"), ("ro", "Romanian"),
    ("ru", "Russian"), ("sa", "Sanskrit"), ("sco", "Scots"), ("sd", "Sindhi"), ("si", "Sinhala"),
    ("sk", "Slovak"), ("sl", "Slovenian"), ("sn", "Shona"), ("so", "Somali"), ("sq", "Albanian"),
    ("sr", "Serbian"), ("su", "Sundanese"), ("sv", "Swedish"), ("sw", "Swahili"), ("ta", "Tamil"),
    ("te", "Telugu"), ("tg", "Tajik"), ("th", "Thai"), ("tk", "Turkmen"), ("tl", "Tagalog"), ("tr", "Turkish"),
    ("tt", "Tatar"), ("uk", "Ukrainian"), ("ur", "Urdu"), ("uz", "Uzbek"), ("vi", "Vietnamese"),
    ("war", "Waray"), ("yi", "Yiddish"), ("yo", "Yoruba"), ("zh", "Chinese"),
]
assert len(LANGUAGES) == 107

SIZES = {
    # Small enough for a test to load and run in milliseconds, with every stage present.
    "tiny": dict(n_mels=60, channels=16, kernel_sizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1],
                 attention_channels=8, res2net_scale=4, se_channels=8, embedding_dim=8, classifier_hidden_dim=16),
    # The published checkpoint's sizes.
    "full": dict(n_mels=60, channels=1024, kernel_sizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1],
                 attention_channels=128, res2net_scale=8, se_channels=128, embedding_dim=256,
                 classifier_hidden_dim=512),
}


def default_labels():
    return {str(i): "%s: %s" % (code, name) for i, (code, name) in enumerate(LANGUAGES)}


def label_index(labels, code):
    for key, value in labels.items():
        if value.split(":", 1)[0].strip() == code:
            return int(key)
    raise ValueError("no label %r" % code)


class Weights:
    """Random tensors in the checkpoint's key forms, kept in insertion order."""

    def __init__(self, seed, legacy_keys):
        self.rng = random.Random(seed)
        self.legacy = legacy_keys
        self.tensors = {}

    def random_f32(self, count, scale, positive=False):
        # Magnitudes uniform in [scale, 2*scale) with random signs, made by fixing the exponent bits of random
        # bytes: fast enough for the full-size checkpoint without numpy.
        exponent = 127 + int(math.floor(math.log2(scale)))
        raw = bytearray(self.rng.randbytes(4 * count))
        high = bytes(((exponent >> 1) | (0 if positive else (b & 0x80))) for b in range(256))
        low_bit = 0x80 if exponent & 1 else 0x00
        third = bytes(((b & 0x7F) | low_bit) for b in range(256))
        raw[3::4] = raw[3::4].translate(high)
        raw[2::4] = raw[2::4].translate(third)
        return bytes(raw)

    def put(self, key, shape, data, dtype="F32"):
        self.tensors[key] = (dtype, list(shape), data)

    def conv(self, prefix, out_ch, kernel, in_ch):
        name = prefix + (".conv.conv" if self.legacy else ".conv")
        self.put(name + ".weight", [out_ch, kernel, in_ch], self.random_f32(out_ch * kernel * in_ch,
                                                                            1.0 / math.sqrt(kernel * in_ch)))
        self.put(name + ".bias", [out_ch], self.random_f32(out_ch, 0.05))

    def plain_conv(self, prefix, out_ch, in_ch, legacy_suffix=".conv"):
        name = prefix + (legacy_suffix if self.legacy else "")
        self.put(name + ".weight", [out_ch, 1, in_ch], self.random_f32(out_ch * in_ch, 1.0 / math.sqrt(in_ch)))
        self.put(name + ".bias", [out_ch], self.random_f32(out_ch, 0.05))

    def norm(self, prefix, features, legacy_suffix=".norm"):
        name = prefix + (legacy_suffix if self.legacy else "")
        self.put(name + ".weight", [features], self.random_f32(features, 0.5, positive=True))
        self.put(name + ".bias", [features], self.random_f32(features, 0.05))
        self.put(name + ".running_mean", [features], self.random_f32(features, 0.05))
        self.put(name + ".running_var", [features], self.random_f32(features, 1.0, positive=True))
        if self.legacy:
            self.put(name + ".num_batches_tracked", [], struct.pack("<q", 1000), "I64")

    def tdnn(self, prefix, in_ch, out_ch, kernel):
        self.conv(prefix, out_ch, kernel, in_ch)
        self.norm(prefix + ".norm", out_ch, ".norm" if self.legacy else "")

    def linear(self, prefix, out_f, in_f):
        self.put(prefix + ".weight", [out_f, in_f], self.random_f32(out_f * in_f, 1.0 / math.sqrt(in_f)))
        self.put(prefix + ".bias", [out_f], self.random_f32(out_f, 0.05))


def build_weights(config, seed=0, legacy_keys=True):
    c = config["channels"]
    s = config["res2net_scale"]
    k = config["kernel_sizes"]
    w = Weights(seed, legacy_keys)
    block = (lambda i: "embedding_model.blocks.%d" % i) if legacy_keys else (lambda i: "embedding_model.block%d" % i)
    w.tdnn(block(0), config["n_mels"], c, k[0])
    for i in (1, 2, 3):
        p = block(i)
        w.tdnn(p + ".tdnn1", c, c, 1)
        for j in range(s - 1):
            w.tdnn(p + ".res2net_block.blocks.%d" % j, c // s, c // s, k[i])
        w.tdnn(p + ".tdnn2", c, c, 1)
        w.plain_conv(p + ".se_block.conv1", config["se_channels"], c)
        w.plain_conv(p + ".se_block.conv2", c, config["se_channels"])
    w.tdnn("embedding_model.mfa", 3 * c, 3 * c, k[4])
    w.tdnn("embedding_model.asp.tdnn", 9 * c, config["attention_channels"], 1)
    w.conv("embedding_model.asp", 3 * c, 1, config["attention_channels"])
    w.norm("embedding_model.asp_bn", 6 * c)
    w.plain_conv("embedding_model.fc", config["embedding_dim"], 6 * c)
    e, h, n = config["embedding_dim"], config["classifier_hidden_dim"], config["num_classes"]
    w.norm("classifier.norm", e)
    w.linear("classifier.DNN.block_0.linear.w", h, e)
    w.norm("classifier.DNN.block_0.norm", h)
    w.linear("classifier.out.w", n, h)
    return w.tensors


def convert_f32(data, dtype):
    """float32 bytes -> the same values as F16 (rounded) or BF16 (truncated)."""
    if dtype == "F16":
        count = len(data) // 4
        return struct.pack("<%de" % count, *struct.unpack("<%df" % count, data))
    if dtype == "BF16":
        out = bytearray(len(data) // 2)
        out[0::2] = data[2::4]
        out[1::2] = data[3::4]
        return bytes(out)
    raise ValueError("unsupported dtype %r" % dtype)


def write_lid_dir(path, size="tiny", bias_label=None, seed=0, labels=None, legacy_keys=True, split_files=False,
                  bias_strength=30.0, dtype="F32", **overrides):
    """Create `path` (and parents) holding config.json and model.safetensors (or two files with split_files).

    labels: the id2label object (default: the 107 published "code: Name" labels); overrides: config.json keys that
    replace the size's values. bias_label: a label code whose logit is raised by bias_strength, so that any audio is
    detected as that language with confidence near 1. dtype: "F32", "F16" or "BF16" for every floating-point
    tensor. Returns the path.
    """
    config = dict(SIZES[size])
    config.update(overrides)
    labels = default_labels() if labels is None else labels
    config.setdefault("num_classes", len(labels))
    config["id2label"] = labels
    tensors = build_weights(config, seed, legacy_keys)
    if bias_label is not None:
        index = label_index(labels, bias_label)
        key = "classifier.out.w.bias"
        st_dtype, shape, data = tensors[key]
        values = list(struct.unpack("<%df" % shape[0], data))
        values[index] += bias_strength
        tensors[key] = (st_dtype, shape, struct.pack("<%df" % shape[0], *values))
    if dtype != "F32":
        tensors = {k: (dtype, shape, convert_f32(data, dtype)) if st_dtype == "F32" else (st_dtype, shape, data)
                   for k, (st_dtype, shape, data) in tensors.items()}
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    if split_files:
        names = list(tensors)
        half = len(names) // 2
        write_safetensors(os.path.join(path, "model-00001-of-00002.safetensors"),
                          {n: tensors[n] for n in names[:half]}, {"format": "pt"})
        write_safetensors(os.path.join(path, "model-00002-of-00002.safetensors"),
                          {n: tensors[n] for n in names[half:]}, {"format": "pt"})
    else:
        write_safetensors(os.path.join(path, "model.safetensors"), tensors, {"format": "pt"})
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--bias-label", default=None, help="label code the classifier is pushed towards")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sanitized-keys", action="store_true", help="write the layer tree's own key names")
    parser.add_argument("--split-files", action="store_true", help="spread the weights over two files")
    parser.add_argument("--dtype", choices=["F32", "F16", "BF16"], default="F32")
    args = parser.parse_args(argv)
    write_lid_dir(args.path, size=args.size, bias_label=args.bias_label, seed=args.seed,
                  legacy_keys=not args.sanitized_keys, split_files=args.split_files, dtype=args.dtype)
    return 0


if __name__ == "__main__":
    sys.exit(main())
