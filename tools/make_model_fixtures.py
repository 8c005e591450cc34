"""Writes the static-model parity fixtures under tests/data/static_model/.

Expected vectors come from model2vec's StaticModel.encode (the reference runtime, used as a
black box) on:
  builtin  the committed built-in model folder data/ (F32, normalised);
  f16      a small folder made here: the trained WordLevel tokenizer of the tokenizer
           fixtures, a seeded random F16 table with one row per id, and "normalize": false.
Texts: 180 of the tokenizer fixture strings (by index into strings.json.zst), plus long
texts past the runtime's character and token limits, built by repetition here.

Run: python tools/make_model_fixtures.py   (after tools/make_tokenizer_fixtures.py)
"""
from __future__ import annotations

import json
import struct
import subprocess
from pathlib import Path

import numpy as np
from model2vec import StaticModel

ROOT = Path(__file__).resolve().parent.parent
TOK = ROOT / "tests" / "data" / "tokenizers"
OUT = ROOT / "tests" / "data" / "static_model"


def read_zst(path: Path):
    return json.loads(subprocess.run(["zstd", "-dc", str(path)], check=True, capture_output=True).stdout)


def long_texts() -> list[str]:
    return [
        "internationalization " * 300,                     # cut by characters (512 x 6)
        "a b c d " * 400,                                  # cut by tokens (512)
        "snowman \u2603 " * 600,                           # unknown tokens dropped, then the cut
        "東京 日本 " * 1200,                                 # CJK, each char a token
        ("word " * 700) + "tail-marker",                   # the tail is never read
    ]


def write_safetensors(path: Path, table: np.ndarray, dtype: str) -> None:
    data = table.tobytes()
    header = json.dumps({"embeddings": {"dtype": dtype, "shape": list(table.shape),
                                        "data_offsets": [0, len(data)]}}, separators=(",", ":")).encode()
    header += b" " * ((8 - len(header) % 8) % 8)
    path.write_bytes(struct.pack("<Q", len(header)) + header + data)


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    strings = read_zst(TOK / "strings.json.zst")["strings"]
    picked = list(range(0, min(len(strings) - 6, 900), 5))[:180] + list(range(len(strings) - 6, len(strings)))
    texts = [strings[k] for k in picked]

    f16_dir = OUT / "f16_model"
    f16_dir.mkdir(exist_ok=True)
    tok_json = (TOK / "wordlevel.tokenizer.json").read_text(encoding="utf-8")
    (f16_dir / "tokenizer.json").write_text(tok_json, encoding="utf-8")
    vocab_size = max(json.loads(tok_json)["model"]["vocab"].values()) + 1
    rng = np.random.default_rng(7)
    table = rng.standard_normal((vocab_size, 24)).astype("<f2")
    write_safetensors(f16_dir / "model.safetensors", table, "F16")
    (f16_dir / "config.json").write_text(json.dumps({"model_type": "model2vec", "hidden_dim": 24,
                                                     "normalize": False}) + "\n")

    payload = {"index": picked, "long": long_texts()}
    for name, folder in (("builtin", ROOT / "data"), ("f16", f16_dir)):
        model = StaticModel.from_pretrained(str(folder))
        vecs = model.encode(texts + payload["long"])
        payload[name] = [[float(f"{x:.7g}") for x in row] for row in vecs.tolist()]
    raw = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode()
    path = OUT / "parity.json.zst"
    subprocess.run(["zstd", "-19", "-q", "-f", "-o", str(path)], input=raw, check=True)
    print(path.name, len(raw), path.stat().st_size)


if __name__ == "__main__":
    main()
