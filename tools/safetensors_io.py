"""Read and write safetensors files with the Python standard library only.

A safetensors file is an 8-byte little-endian header length, a JSON header
mapping tensor names to {"dtype", "shape", "data_offsets"} (plus an optional
"__metadata__" object of string values), then the raw tensor bytes.

Tensors are passed as {name: (dtype_str, shape, bytes)} where dtype_str is a
safetensors dtype ("F32", "F16", "BF16", "U32", "I32", ...).
"""

import json
import struct

DTYPE_SIZES = {
    "BOOL": 1, "U8": 1, "I8": 1,
    "U16": 2, "I16": 2, "F16": 2, "BF16": 2,
    "U32": 4, "I32": 4, "F32": 4,
    "U64": 8, "I64": 8, "F64": 8,
}


def element_count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def encode_header(tensors, metadata=None):
    """Return (header_bytes, ordered list of (name, data)). Tensors keep insertion order."""
    header = {}
    if metadata:
        header["__metadata__"] = {str(k): str(v) for k, v in metadata.items()}
    offset = 0
    blobs = []
    for name, (dtype, shape, data) in tensors.items():
        if dtype not in DTYPE_SIZES:
            raise ValueError("unknown dtype %r for %s" % (dtype, name))
        expected = element_count(shape) * DTYPE_SIZES[dtype]
        if len(data) != expected:
            raise ValueError("%s: %d bytes for shape %s %s (want %d)" % (name, len(data), list(shape), dtype, expected))
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append((name, data))
    raw = json.dumps(header, separators=(",", ":")).encode("utf-8")
    # Pad so the data section starts 8-byte aligned, as common writers do.
    raw += b" " * ((8 - len(raw) % 8) % 8)
    return raw, blobs


def write_safetensors(path, tensors, metadata=None):
    raw, blobs = encode_header(tensors, metadata)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for _, data in blobs:
            f.write(data)


def read_safetensors(path):
    """Return (tensors, metadata): tensors = {name: (dtype_str, shape, bytes)} in file order."""
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 8:
        raise ValueError("%s: too short for a safetensors header" % path)
    (n,) = struct.unpack("<Q", blob[:8])
    if 8 + n > len(blob):
        raise ValueError("%s: header length %d beyond end of file" % (path, n))
    header = json.loads(blob[8:8 + n].decode("utf-8"))
    metadata = header.pop("__metadata__", None) or {}
    base = 8 + n
    tensors = {}
    for name, info in sorted(header.items(), key=lambda kv: kv[1]["data_offsets"][0]):
        begin, end = info["data_offsets"]
        tensors[name] = (info["dtype"], list(info["shape"]), blob[base + begin:base + end])
    return tensors, metadata
