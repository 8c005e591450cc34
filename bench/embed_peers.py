"""Encode and tokenizer throughput, side by side in one run: our runtime (bench_embed)
against model2vec's StaticModel.encode and the tokenizers library, on the same model folder
and the same texts. Prints a markdown table of texts per second and our/peer ratios.

Texts: paragraphs of CPython's bundled documentation (pydoc_data.topics), cycled to
--count texts. Peers run in subprocesses so that their thread settings are their own: one
thread = RAYON_NUM_THREADS=1 with TOKENIZERS_PARALLELISM=false and no multiprocessing.

  cmake -S . -B build-bench -G Ninja -DVELMORADB_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
  ninja -C build-bench bench_embed
  HF_HUB_OFFLINE=1 python bench/embed_peers.py --bin build-bench/bench/bench_embed [--model data]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PEER = r"""
import json, sys, time
mode, model_dir, texts_path, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
texts = json.load(open(texts_path, encoding="utf-8"))
def best(fn):
    b = 1e30
    for _ in range(reps):
        t0 = time.perf_counter(); fn(); b = min(b, time.perf_counter() - t0)
    return len(texts) / b
if mode.startswith("m2v"):
    from model2vec import StaticModel
    m = StaticModel.from_pretrained(model_dir)
    out = m.encode(texts[:10], use_multiprocessing=False)
    print(best(lambda: m.encode(texts, use_multiprocessing=False, batch_size=1024)))
else:
    from tokenizers import Tokenizer
    t = Tokenizer.from_file(model_dir + "/tokenizer.json")
    t.no_padding(); t.no_truncation()
    if mode == "tok_1t":
        print(best(lambda: [t.encode(x, add_special_tokens=False) for x in texts]))
    else:
        print(best(lambda: t.encode_batch(texts, add_special_tokens=False)))
"""


def texts_from_docs(count: int) -> list[str]:
    import pydoc_data.topics as topics

    paras = []
    for text in topics.topics.values():
        for para in text.split("\n\n"):
            para = " ".join(para.split())
            if len(para) >= 20:
                paras.append(para)
    return [paras[k % len(paras)] for k in range(count)]


def run_peer(mode: str, model: str, texts_path: str, reps: int, single: bool) -> float:
    env = dict(os.environ)
    if single:
        env.update(RAYON_NUM_THREADS="1", TOKENIZERS_PARALLELISM="false", OMP_NUM_THREADS="1",
                   OPENBLAS_NUM_THREADS="1")
    else:
        env.update(TOKENIZERS_PARALLELISM="true")
    out = subprocess.run([sys.executable, "-c", PEER, mode, model, texts_path, str(reps)], env=env,
                         check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build-bench" / "bench" / "bench_embed"))
    ap.add_argument("--model", default=str(ROOT / "data"))
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    texts = texts_from_docs(args.count)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        json.dump(texts, f)
        path = f.name
    try:
        ours = json.loads(subprocess.run([args.bin, args.model, path, str(args.reps)], check=True,
                                         capture_output=True, text=True).stdout)
        peers = {
            "encode_1t": run_peer("m2v", args.model, path, args.reps, True),
            "encode_all": run_peer("m2v", args.model, path, args.reps, False),
            "tokenize_1t": run_peer("tok_1t", args.model, path, args.reps, True),
            "tokenize_all": run_peer("tok_all", args.model, path, args.reps, False),
        }
    finally:
        os.unlink(path)
    avg_chars = sum(map(len, texts)) / len(texts)
    print(f"{len(texts)} texts, {avg_chars:.0f} chars on average, model {Path(args.model).name}, "
          f"{ours['threads']} threads\n")
    print("| measure | ours (texts/s) | peer (texts/s) | ours / peer |")
    print("|---|---:|---:|---:|")
    names = {"encode_1t": "encode, 1 thread (vs model2vec)", "encode_all": "encode, all threads (vs model2vec)",
             "tokenize_1t": "tokenize, 1 thread (vs tokenizers encode)",
             "tokenize_all": "tokenize, all threads (vs tokenizers encode_batch)"}
    for key, label in names.items():
        print(f"| {label} | {ours[key]:,.0f} | {peers[key]:,.0f} | {ours[key] / peers[key]:.2f}x |")


if __name__ == "__main__":
    main()
