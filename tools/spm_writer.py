#!/usr/bin/env python3
"""Writes SentencePiece model files (the protocol-buffers ModelProto message) byte by byte.

Standard library only; the protocol-buffers encoding is written by hand so that tests and the
model-directory generator can make real tokenizer.model files, well-formed or deliberately broken.

As a module:
    from spm_writer import write_model
    write_model("tokenizer.model",
                [("<unk>", 0.0, "unknown"), ("\u2581", -1.0, "normal"), ("a", -2.0, "normal")],
                model_type="unigram", byte_fallback=False)

    model_bytes(...) returns the bytes instead of writing them; malformed(kind) returns the bytes
    of one of the broken files listed in MALFORMED_KINDS.

As a command:
    spm_writer.py OUT.model --piece '<unk>' 0 unknown --piece '\u2581a' -1.5 normal --type bpe
    spm_writer.py OUT.model --json pieceList.json      # {"pieces": [[text, score, type], ...], "model_type": ...}
    spm_writer.py OUT.model --tsv pieces.tsv      # text<TAB>score<TAB>type per line
    spm_writer.py OUT.model --byte-pieces         # adds <0x00> .. <0xFF> as byte pieces
    spm_writer.py OUT.model --malformed varint11
    spm_writer.py OUT_DIR --all-malformed         # OUT_DIR/<kind>.model for every kind
"""

import argparse
import json
import os
import struct
import sys

PIECE_TYPES = {
    "normal": 1,
    "unknown": 2,
    "control": 3,
    "user_defined": 4,
    "unused": 5,
    "byte": 6,
}

MODEL_TYPES = {"unigram": 1, "bpe": 2, "word": 3, "char": 4}

# Field numbers of the trainer settings message that this writer can fill in.
TRAINER_FIELDS = {
    "model_type": (3, "varint"),
    "vocab_size": (4, "varint"),
    "character_coverage": (10, "float"),
    "byte_fallback": (35, "bool"),
    "unk_id": (40, "varint"),
    "bos_id": (41, "varint"),
    "eos_id": (42, "varint"),
    "pad_id": (43, "varint"),
    "unk_piece": (45, "string"),
    "bos_piece": (46, "string"),
    "eos_piece": (47, "string"),
    "pad_piece": (48, "string"),
}

# Field numbers of the normaliser settings message.
NORMALIZER_FIELDS = {
    "normalizer_name": (1, "string"),
    "add_dummy_prefix": (3, "bool"),
    "remove_extra_whitespaces": (4, "bool"),
    "escape_whitespaces": (5, "bool"),
}

WIRE_VARINT, WIRE_FIXED64, WIRE_LENGTH, WIRE_START_GROUP, WIRE_END_GROUP, WIRE_FIXED32 = 0, 1, 2, 3, 4, 5


# ----- wire encoding ---------------------------------------------------------------------------

def varint(value):
    """Base-128 little-endian varint; negative numbers take the ten-byte two's-complement form."""
    if value < 0:
        value += 1 << 64
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def key(field, wire_type):
    return varint((field << 3) | wire_type)


def field_varint(field, value):
    return key(field, WIRE_VARINT) + varint(int(value))


def field_bytes(field, payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return key(field, WIRE_LENGTH) + varint(len(payload)) + bytes(payload)


def field_fixed32(field, raw):
    return key(field, WIRE_FIXED32) + struct.pack("<I", raw & 0xFFFFFFFF)


def field_float(field, value):
    return key(field, WIRE_FIXED32) + struct.pack("<f", value)


def field_fixed64(field, raw):
    return key(field, WIRE_FIXED64) + struct.pack("<Q", raw & 0xFFFFFFFFFFFFFFFF)


def _typed_field(field, kind, value):
    if kind == "varint":
        return field_varint(field, value)
    if kind == "bool":
        return field_varint(field, 1 if value else 0)
    if kind == "float":
        return field_float(field, value)
    if kind == "string":
        return field_bytes(field, value)
    raise ValueError(kind)


# ----- messages --------------------------------------------------------------------------------

def piece_type_value(piece_type):
    """A type name, a raw integer (written as is, e.g. 0 or 9), or None (no type field)."""
    if piece_type is None or isinstance(piece_type, int):
        return piece_type
    try:
        return PIECE_TYPES[piece_type]
    except KeyError:
        raise ValueError("unknown piece type %r (one of %s)" % (piece_type, ", ".join(PIECE_TYPES)))


def piece_message(text, score=0.0, piece_type="normal"):
    """One vocabulary piece. text may be str, bytes (written raw, may be invalid UTF-8) or None
    (no text field); score None leaves the score field out; piece_type as in piece_type_value."""
    out = b""
    if text is not None:
        out += field_bytes(1, text)
    if score is not None:
        out += field_float(2, score)
    raw = piece_type_value(piece_type)
    if raw is not None:
        out += field_varint(3, raw)
    return out


def trainer_message(model_type="unigram", **fields):
    out = b""
    if model_type is not None:
        raw = MODEL_TYPES[model_type] if isinstance(model_type, str) else int(model_type)
        out += field_varint(3, raw)
    for name, value in fields.items():
        if value is None:
            continue
        number, kind = TRAINER_FIELDS[name]
        out += _typed_field(number, kind, value)
    return out


def normalizer_message(**fields):
    out = b""
    for name, value in fields.items():
        if value is None:
            continue
        number, kind = NORMALIZER_FIELDS[name]
        out += _typed_field(number, kind, value)
    return out


def byte_pieces(score=0.0):
    """The 256 byte pieces <0x00> .. <0xFF>, as (text, score, "byte") tuples."""
    return [("<0x%02X>" % b, score, "byte") for b in range(256)]


def model_bytes(pieces, model_type="unigram", byte_fallback=False, unk_id=None, **fields):
    """The bytes of a model file.

    pieces: list of (piece_text, score, type) (see piece_message for the accepted values).
    model_type: "unigram", "bpe", "word", "char", a raw integer, or None for no trainer message.
    unk_id: written into the trainer settings; None takes the index of the first "unknown" piece
    (left out when there is none).
    fields: further trainer settings (vocab_size, bos_id, eos_id, pad_id, character_coverage,
    unk_piece, ...), normaliser settings (normalizer_name, add_dummy_prefix,
    remove_extra_whitespaces, escape_whitespaces), and trailing=<bytes> appended verbatim.
    """
    trailing = fields.pop("trailing", b"")
    trainer_fields = {k: v for k, v in fields.items() if k in TRAINER_FIELDS}
    normalizer_fields = {k: v for k, v in fields.items() if k in NORMALIZER_FIELDS}
    unknown = set(fields) - set(trainer_fields) - set(normalizer_fields)
    if unknown:
        raise ValueError("unknown model fields: %s" % ", ".join(sorted(unknown)))

    if unk_id is None:
        unk_id = next((i for i, p in enumerate(pieces) if p[2] == "unknown"), None)
    trainer_fields.setdefault("vocab_size", len(pieces))
    trainer_fields["unk_id"] = unk_id
    if byte_fallback:
        trainer_fields["byte_fallback"] = True

    out = b""
    for text, score, piece_type in pieces:
        out += field_bytes(1, piece_message(text, score, piece_type))
    if model_type is not None:
        out += field_bytes(2, trainer_message(model_type, **trainer_fields))
    if normalizer_fields:
        out += field_bytes(3, normalizer_message(**normalizer_fields))
    return out + trailing


def write_model(path, pieces, model_type="unigram", byte_fallback=False, unk_id=None, **fields):
    """Writes model_bytes(...) to path and returns the bytes written."""
    data = model_bytes(pieces, model_type=model_type, byte_fallback=byte_fallback, unk_id=unk_id, **fields)
    with open(path, "wb") as f:
        f.write(data)
    return data


# ----- broken files ----------------------------------------------------------------------------

_GOOD_PIECE = field_bytes(1, piece_message("a", -1.0, "normal"))

MALFORMED_KINDS = {
    # A key varint of 11 bytes.
    "varint11": b"\x80" * 10 + b"\x01",
    # A varint whose last byte still has its top bit set at the end of the file.
    "varint_cut": _GOOD_PIECE + b"\x8a",
    # A piece message whose length runs past the end of the file.
    "truncated_piece": _GOOD_PIECE + key(1, WIRE_LENGTH) + varint(50) + b"\x0a\x01b",
    # A piece whose score field holds only two of its four bytes.
    "truncated_score": field_bytes(1, field_bytes(1, "a") + key(2, WIRE_FIXED32) + b"\x00\x00"),
    # An 8-byte field, skipped unread, cut short at the end of the file.
    "truncated_fixed64": _GOOD_PIECE + key(9, WIRE_FIXED64) + b"\x01\x02\x03",
    # A length that does not fit a signed 64-bit count.
    "huge_length": _GOOD_PIECE + key(1, WIRE_LENGTH) + varint((1 << 64) - 1),
    # Start-group fields in the model, in a piece and in the trainer settings (before the model type).
    "wire_type_3_model": _GOOD_PIECE + key(7, WIRE_START_GROUP),
    "wire_type_3_piece": field_bytes(1, field_bytes(1, "a") + key(5, WIRE_START_GROUP)),
    "wire_type_3_trainer": _GOOD_PIECE + field_bytes(2, key(4, WIRE_START_GROUP) + field_varint(3, 2)),
    # Nothing with a text in it.
    "empty": b"",
    "no_text": field_bytes(1, field_float(2, -1.0) + field_varint(3, 1)),
}


def malformed(kind):
    try:
        return MALFORMED_KINDS[kind]
    except KeyError:
        raise ValueError("unknown malformed kind %r (one of %s)" % (kind, ", ".join(MALFORMED_KINDS)))


# ----- command line ----------------------------------------------------------------------------

def _parse_type(text):
    try:
        return int(text)
    except ValueError:
        return text


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a SentencePiece model file.")
    parser.add_argument("out", help="file to write")
    parser.add_argument("--piece", nargs=3, action="append", default=[], metavar=("TEXT", "SCORE", "TYPE"),
                        help="append one piece (repeatable); TYPE is a type name or a raw number")
    parser.add_argument("--tsv", help="pieces from a file of text<TAB>score<TAB>type lines")
    parser.add_argument("--json", help="a JSON object with 'pieces' and any write_model keyword")
    parser.add_argument("--byte-pieces", action="store_true", help="append the 256 byte pieces")
    parser.add_argument("--type", default="unigram", help="model type: unigram, bpe, word, char, a number, or none")
    parser.add_argument("--byte-fallback", action="store_true")
    parser.add_argument("--unk-id", type=int)
    parser.add_argument("--malformed", choices=sorted(MALFORMED_KINDS), help="write a broken file instead")
    parser.add_argument("--all-malformed", action="store_true",
                        help="treat OUT as a folder and write every broken file into it as KIND.model")
    args = parser.parse_args(argv)

    if args.all_malformed:
        os.makedirs(args.out, exist_ok=True)
        for kind, data in MALFORMED_KINDS.items():
            with open(os.path.join(args.out, kind + ".model"), "wb") as f:
                f.write(data)
        return 0

    if args.malformed:
        with open(args.out, "wb") as f:
            f.write(malformed(args.malformed))
        return 0

    options = {}
    pieces = []
    if args.json:
        with open(args.json, encoding="utf-8") as f:
            pieceList = json.load(f)
        pieces += [tuple(p) for p in pieceList.pop("pieces", [])]
        options.update(pieceList)
    if args.tsv:
        with open(args.tsv, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line:
                    text, score, piece_type = line.split("\t")
                    pieces.append((text, float(score), _parse_type(piece_type)))
    pieces += [(t, float(s), _parse_type(k)) for t, s, k in args.piece]
    if args.byte_pieces:
        pieces += byte_pieces()
    if not pieces:
        parser.error("no pieces given")

    options.setdefault("model_type", None if args.type == "none" else _parse_type(args.type))
    options.setdefault("byte_fallback", args.byte_fallback)
    if args.unk_id is not None:
        options["unk_id"] = args.unk_id
    write_model(args.out, pieces, **options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
