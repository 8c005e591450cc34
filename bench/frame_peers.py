"""The cost of the Python frame, side by side in one run: the same writes and encodes made
from Python through the `velmoradb` package and through the engine's C++ API (bench_frame, one
process per case), on the same texts and vectors and the same kind of store; and `embed`
against model2vec's StaticModel.encode on the same model folder. Prints one markdown table.

Data: paragraphs of CPython's bundled documentation (pydoc_data.topics), cut to at most 200
characters at a word boundary and cycled to --count texts; vectors N(0, 1) float32 from a
seeded generator (seed 20261215), passed from Python as lists of floats (one row also as numpy
float32 arrays). The script writes both to files that bench_frame reads.

Each measurement runs --reps times, interleaved (every case once per round, the Python and
C++ sides alternating which goes first); the table shows the median and the range over the
rounds, and the ratio is taken per round from the paired runs. Setup is untimed; the row count
is checked once per run, and our vectors against model2vec's once (cosine per text).

  cmake -S . -B build/h3-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORADB_BUILD_BENCH=ON \
        -DVELMORADB_BUILD_TESTS=OFF
  ninja -C build/h3-bench bench_frame
  pip install --no-build-isolation . numpy model2vec        # into the venv that runs this
  HF_HUB_OFFLINE=1 python bench/frame_peers.py --bin build/h3-bench/bench/bench_frame [--count 20000]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# A batch of 1,000 must fit the vector delta at once; set before any store opens, and
# inherited by bench_frame.
os.environ.setdefault("VELMORADB_DELTA_MAX", "4096")

import numpy as np  # noqa: E402

import velmoradb  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SEED = 20261215
BATCH = 1000


def texts_from_docs(count: int) -> list[str]:
    import pydoc_data.topics as topics

    paras = []
    for text in topics.topics.values():
        for para in text.split("\n\n"):
            para = " ".join(para.split())
            if len(para) < 20:
                continue
            if len(para) > 200:
                para = para[:200].rsplit(" ", 1)[0]
            paras.append(para)
    return [paras[k % len(paras)] for k in range(count)]


RETRIES = [0]  # Backpressure refusals of the current Python run


def retrying(fn, *args, **kwargs):
    """A write refused with Backpressure (the delta is full) is retried after 1 ms, as a caller would."""
    while True:
        try:
            return fn(*args, **kwargs)
        except velmoradb.Backpressure:
            RETRIES[0] += 1
            time.sleep(0.001)


class Store:
    def __init__(self, tmp: Path, kind: str):
        self.tmp, self.kind, self.serial = tmp, kind, 0

    def path(self) -> str:
        if self.kind == "memory":
            return ":memory:"
        for old in self.tmp.glob("store-*"):  # the previous run's store is closed by now
            old.unlink()
        self.serial += 1
        p = self.tmp / f"store-{os.getpid()}-{self.serial}.db"
        return str(p)


def check_rows(db, want: int, what: str) -> None:
    got = db.stats()["active_memories"]
    if got != want:
        raise SystemExit(f"{what}: {got} active memories, expected {want}")


# --- the Python side: each returns calls (or records) per second ---------------------------


def py_record(path: str, texts, vecs) -> float:
    db = velmoradb.VelmoraDB(path, embedding_dim=len(vecs[0]))
    t0 = time.perf_counter()
    for text, vec in zip(texts, vecs):
        retrying(db.record, text, embedding=vec)
    secs = time.perf_counter() - t0
    check_rows(db, len(texts), "record")
    db.close()
    return len(texts) / secs


def py_batch(path: str, texts, vecs) -> float:
    db = velmoradb.VelmoraDB(path, embedding_dim=len(vecs[0]))
    items = [{"text": t, "embedding": v} for t, v in zip(texts, vecs)]
    parts = [items[s : s + BATCH] for s in range(0, len(items), BATCH)]
    t0 = time.perf_counter()
    for part in parts:
        retrying(db.record_batch, part)
    secs = time.perf_counter() - t0
    check_rows(db, len(texts), "record_batch")
    db.close()
    return len(texts) / secs


def py_text(path: str, texts) -> float:
    db = velmoradb.VelmoraDB(path, embedding_dim=64)
    db.embed("warm up")  # the store's first encode records the embedder identity: setup, as in bench_frame
    t0 = time.perf_counter()
    for text in texts:
        retrying(db.record_text, text)
    secs = time.perf_counter() - t0
    check_rows(db, len(texts), "record_text")
    db.close()
    return len(texts) / secs


def py_embed(texts) -> float:
    db = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    embed = db.embed
    embed("warm up")
    t0 = time.perf_counter()
    for text in texts:
        embed(text)
    secs = time.perf_counter() - t0
    db.close()
    return len(texts) / secs


def m2v_one(model, texts) -> float:
    encode = model.encode
    encode("warm up", use_multiprocessing=False)
    t0 = time.perf_counter()
    for text in texts:
        encode(text, use_multiprocessing=False)
    return len(texts) / (time.perf_counter() - t0)


def m2v_batch(model, texts) -> float:
    t0 = time.perf_counter()
    model.encode(texts, use_multiprocessing=False, batch_size=1024)
    return len(texts) / (time.perf_counter() - t0)


def check_same_vectors(model, texts) -> float:
    """Lowest cosine between our embed and model2vec's encode over every distinct text."""
    db = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    distinct = list(dict.fromkeys(texts))
    ours = np.array([db.embed(t) for t in distinct], dtype=np.float64)
    db.close()
    theirs = np.asarray(model.encode(distinct, use_multiprocessing=False), dtype=np.float64)
    if ours.shape != theirs.shape:
        raise SystemExit(f"vector shapes differ: ours {ours.shape}, model2vec {theirs.shape}")
    dots = (ours * theirs).sum(axis=1)
    norms = np.linalg.norm(ours, axis=1) * np.linalg.norm(theirs, axis=1)
    both_zero = norms == 0
    cos = np.where(both_zero, 1.0, dots / np.where(both_zero, 1.0, norms))
    return float(cos.min())


# --- the C++ side ------------------------------------------------------------------------------


def cpp(binary: str, case: str, store: str, texts_path: Path, vecs_path: Path, dim: int) -> float:
    out = subprocess.run(
        [binary, case, store, str(texts_path), str(vecs_path), str(dim)], check=True, capture_output=True, text=True
    )
    got = json.loads(out.stdout.strip().splitlines()[-1])
    RETRIES[0] = got["retries"]
    return got["per_sec"]


def fmt_rate(xs: list[float]) -> str:
    return f"{statistics.median(xs):,.0f} ({min(xs):,.0f}-{max(xs):,.0f})"


def fmt_ratio(xs: list[float]) -> str:
    return f"{statistics.median(xs):.2f} ({min(xs):.2f}-{max(xs):.2f})"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build/h3-bench/bench/bench_frame"))
    ap.add_argument("--model", default=str(ROOT / "data"))
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", nargs="*", help="run only the rows whose name contains one of these words")
    args = ap.parse_args()

    from model2vec import StaticModel

    tmp = Path(tempfile.mkdtemp(prefix="velmoradb-frame-"))
    texts = texts_from_docs(args.count)
    vecs_np = np.random.default_rng(SEED).standard_normal((args.count, 384), dtype=np.float32)
    texts_path, vecs_path = tmp / "texts.json", tmp / "vectors.f32"
    texts_path.write_text(json.dumps(texts), encoding="utf-8")
    vecs_path.write_bytes(vecs_np.astype("<f4").tobytes())
    vec_lists = vecs_np.tolist()
    vec_rows = list(vecs_np)
    model = StaticModel.from_pretrained(args.model)
    min_cos = check_same_vectors(model, texts)
    if min_cos <= 0.999:
        raise SystemExit(f"our vectors differ from model2vec's: lowest cosine {min_cos:.6f}")

    # The setup's 20,000 vector lists would otherwise be traversed by every older-generation
    # collection inside the timed loops (each embed returns a new list): setup, so frozen out.
    import gc

    gc.collect()
    gc.freeze()

    n = args.count
    mem, fil = Store(tmp, "memory"), Store(tmp, "file")

    def cxx(case, store, dim=384):
        return lambda: cpp(args.bin, case, store.path() if store.kind == "file" else "memory", texts_path, vecs_path, dim)

    # name, (label, fn) of ours from Python, (label, fn) of the twin, target ratio, kind of target
    rows = [
        (f"record one per call, {n:,} records, dim 384, :memory:, list vectors",
         lambda: py_record(mem.path(), texts, vec_lists), cxx("record", mem), 0.90),
        (f"record one per call, {n:,} records, dim 384, :memory:, numpy float32 vectors",
         lambda: py_record(mem.path(), texts, vec_rows), cxx("record", mem), 0.90),
        (f"record one per call, {n:,} records, dim 384, file, list vectors",
         lambda: py_record(fil.path(), texts, vec_lists), cxx("record", fil), 0.90),
        (f"record_batch of {BATCH:,}, {n:,} records, dim 384, :memory:, list vectors",
         lambda: py_batch(mem.path(), texts, vec_lists), cxx("batch1000", mem), 0.90),
        (f"record_batch of {BATCH:,}, {n:,} records, dim 384, file, list vectors",
         lambda: py_batch(fil.path(), texts, vec_lists), cxx("batch1000", fil), 0.90),
        (f"record_text vs engine record_text, {n:,} texts, dim 64 built-in, :memory:",
         lambda: py_text(mem.path(), texts), cxx("text", mem, 64), 0.90),
        (f"record_text vs engine embed + record_with_idempotency, {n:,} texts, dim 64, :memory:",
         lambda: py_text(mem.path(), texts), cxx("embed_record", mem, 64), 0.90),
        (f"record_text vs engine record_text, {n:,} texts, dim 64 built-in, file",
         lambda: py_text(fil.path(), texts), cxx("text", fil, 64), 0.90),
        (f"embed one per call vs engine embed, {n:,} texts, dim 64",
         lambda: py_embed(texts), cxx("embed", mem, 64), 0.90),
        (f"embed one per call vs model2vec encode(str) one per call, {n:,} texts",
         lambda: py_embed(texts), lambda: m2v_one(model, texts), 2.0),
        (f"embed one per call vs model2vec encode(list) batch 1,024, {n:,} texts",
         lambda: py_embed(texts), lambda: m2v_batch(model, texts), 2.0),
    ]
    if args.only:
        rows = [r for r in rows if any(w in r[0] for w in args.only)]

    results = {r[0]: ([], []) for r in rows}
    for rep in range(args.reps):
        for name, ours, peer, _ in rows:
            def timed(fn):
                RETRIES[0] = 0
                rate = fn()
                return rate, RETRIES[0]

            first, second = (ours, peer) if rep % 2 == 0 else (peer, ours)
            a, b = timed(first), timed(second)
            (o, o_retries), (p, p_retries) = (a, b) if rep % 2 == 0 else (b, a)
            results[name][0].append(o)
            results[name][1].append(p)
            print(f"round {rep + 1}: {name}: python {o:,.0f}/s ({o_retries} Backpressure retries), "
                  f"twin {p:,.0f}/s ({p_retries}), ratio {o / p:.2f}",
                  file=sys.stderr, flush=True)

    print(f"\nlowest cosine, our embed vs model2vec encode, {len(set(texts)):,} distinct texts: {min_cos:.6f}\n")
    print("| case | Python /s, median (range) | twin /s, median (range) | Python / twin, median (range) | target | met |")
    print("|---|---:|---:|---:|---:|---|")
    for name, _, _, target in rows:
        o, p = results[name]
        ratios = [a / b for a, b in zip(o, p)]
        met = "yes" if statistics.median(ratios) >= target else "no"
        print(f"| {name} | {fmt_rate(o)} | {fmt_rate(p)} | {fmt_ratio(ratios)} | >= {target:.2f} | {met} |")
    for f in tmp.iterdir():
        f.unlink()
    tmp.rmdir()


if __name__ == "__main__":
    main()
