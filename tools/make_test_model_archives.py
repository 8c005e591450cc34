#!/usr/bin/env python3
"""Builds the model archives that the catalog-download tests serve from a loopback server.

Usage: make_test_model_archives.py OUT_DIR [--dim N]

Writes into OUT_DIR:
  model/            a tiny but loadable static model (WordPiece tokenizer, F32 embeddings
                    of N dimensions, configuration with output normalisation)
  good.tar.gz       the model under one top folder, plus a nested extra file
  flat.tar.gz       the model as single-component entries at the archive root
  hostile.tar.gz    the model under a top folder plus entries that must never be written:
                    an absolute path, a climbing path, a symlink, a hard link, a fifo, and a
                    symlink that shadows tokenizer.json's name before the real file
  incomplete.tar.gz the model without tokenizer.json
  flipped.tar.gz    good.tar.gz with one bit changed
Everything is deterministic: fixed times, owners and order.
"""
import argparse
import io
import json
import math
import os
import struct
import sys
import tarfile

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "alpha", "zulu",
         "quasar", "omega", "tundra", "basalt", "memory", "agent", "store", "vector",
         "##s", "##ing", "##ed", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
         "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", ".", ",", "!"]


def tokenizer_json():
    vocab = {tok: idx for idx, tok in enumerate(SPECIALS + WORDS)}
    added = [{"id": idx, "content": tok, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for idx, tok in enumerate(SPECIALS)]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }
    return json.dumps(doc, indent=2).encode()


def safetensors(rows, dim):
    data = bytearray()
    for r in range(rows):
        for c in range(dim):
            data += struct.pack("<f", math.sin(r * 1.618 + c * 0.7071) + 0.01 * r)
    header = json.dumps({"embeddings": {"dtype": "F32", "shape": [rows, dim],
                                        "data_offsets": [0, len(data)]}}, separators=(",", ":"))
    header = header.encode()
    header += b" " * ((8 - len(header) % 8) % 8)
    return struct.pack("<Q", len(header)) + header + bytes(data)


def model_files(dim):
    rows = len(SPECIALS) + len(WORDS)
    config = {"model_type": "model2vec", "architectures": ["StaticModel"], "hidden_dim": dim,
              "seq_length": 1000000, "normalize": True}
    modules = [
        {"idx": 0, "name": "0", "path": ".", "type": "sentence_transformers.models.StaticEmbedding"},
        {"idx": 1, "name": "1", "path": "1_Normalize", "type": "sentence_transformers.models.Normalize"},
    ]
    return [
        ("model.safetensors", safetensors(rows, dim)),
        ("tokenizer.json", tokenizer_json()),
        ("config.json", json.dumps(config, indent=2).encode()),
        ("modules.json", json.dumps(modules, indent=2).encode()),
    ]


def info(name, size=0, kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name)
    ti.size = size
    ti.type = kind
    ti.linkname = link
    ti.mtime = 1700000000
    ti.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    ti.uid = ti.gid = 0
    ti.uname = ti.gname = "root"
    return ti


def write_archive(path, entries):
    """entries: list of (TarInfo, bytes or None)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for ti, data in entries:
            tar.addfile(ti, io.BytesIO(data) if data is not None else None)
    import gzip
    with open(path, "wb") as f:
        f.write(gzip.compress(raw.getvalue(), compresslevel=6, mtime=0))


def regular(name, data):
    return (info(name, len(data)), data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--dim", type=int, default=256)
    args = ap.parse_args()
    out = args.out
    os.makedirs(os.path.join(out, "model", "1_Normalize"), exist_ok=True)
    files = model_files(args.dim)
    for name, data in files:
        with open(os.path.join(out, "model", name), "wb") as f:
            f.write(data)

    top = "potion-test"
    good = [(info(top + "/", kind=tarfile.DIRTYPE), None)]
    good += [regular(f"{top}/{name}", data) for name, data in files]
    good.append(regular(f"{top}/1_Normalize/config.json", b"{}\n"))
    write_archive(os.path.join(out, "good.tar.gz"), good)

    write_archive(os.path.join(out, "flat.tar.gz"), [regular(name, data) for name, data in files])

    hostile = [(info(top + "/", kind=tarfile.DIRTYPE), None)]
    # A link named like a model file, placed first: writing the real file later must not
    # go through it.
    hostile.append((info(f"{top}/tokenizer.json", kind=tarfile.SYMTYPE, link="/tmp/velmoradb-escape-target"), None))
    hostile += [regular(f"{top}/{name}", data) for name, data in files]
    hostile.append(regular("/abs-escape.txt", b"absolute\n"))
    hostile.append(regular(f"{top}/../../climb-escape.txt", b"climb\n"))
    hostile.append(regular(f"{top}/sub/../../climb2-escape.txt", b"climb\n"))
    hostile.append((info(f"{top}/evil-link", kind=tarfile.SYMTYPE, link="../../"), None))
    hostile.append(regular(f"{top}/evil-link/through-link.txt", b"via link\n"))
    hostile.append((info(f"{top}/hard", kind=tarfile.LNKTYPE, link=f"{top}/config.json"), None))
    hostile.append((info(f"{top}/fifo", kind=tarfile.FIFOTYPE), None))
    write_archive(os.path.join(out, "hostile.tar.gz"), hostile)

    incomplete = [regular(f"{top}/{name}", data) for name, data in files if name != "tokenizer.json"]
    write_archive(os.path.join(out, "incomplete.tar.gz"), incomplete)

    with open(os.path.join(out, "good.tar.gz"), "rb") as f:
        blob = bytearray(f.read())
    blob[len(blob) // 2] ^= 0x01
    with open(os.path.join(out, "flipped.tar.gz"), "wb") as f:
        f.write(bytes(blob))
    return 0


if __name__ == "__main__":
    sys.exit(main())
