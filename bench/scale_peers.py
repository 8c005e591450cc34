"""What a user feels at scale, from Python, against chromadb side by side in one run.

    HF_HUB_OFFLINE=1 python bench/scale_peers.py --size 100000 [--queries 50] [--busy 7]
        [--batch 1000] [--window 180] [--keep DIR] [--skip open,footprint,recall] [--parallel-import]

For one store size N (texts: the corpus's distinct real sentences, and past its end sentences
synthesised deterministically from two of them, so every text is distinct and short):

- import: record_batch in batches of `--batch` (1000 by default) with the vectors given
  (db.embed computed untimed beforehand, the same vectors chromadb gets), at the default
  settings; a Backpressure refusal would be retried after the delay its message names and is
  counted (the batch route folds the delta itself rather than refuse, so the count should be 0).
  chromadb: collection.add in the same batches, before ours (or, with `--parallel-import`, in a
  child process at the same time as ours: half the wall time of a large run, each import then
  sharing the cores with the other).
- window (`--window S`, 0 to skip): right after our import, in the importing process with its
  store still open (so its background work after the import is running), recall p50 over
  `--queries` queries every 5 s for S seconds, chromadb's vector query beside it in each block.
- open: a fresh process opens the store and answers one recall (ours: VelmoraDB(path) then
  recall(query_embedding=..., top_k=10); chromadb: PersistentClient(path), get_collection,
  query(query_embeddings=..., n_results=10)); the time from before the open to the answer,
  median of 3 processes each. The first open after the import is reported on its own (ours:
  the close stored the graph's image; the first open finds it).
- recall: p50/p95 of full recall (text, top_k 10) and of chromadb's vector query: a first block
  right after the open, then (after `--settle` seconds of untimed recalls) quiet, and with
  `--busy` busy-loop processes (7 by default; bounded: they end with the measurement, and each
  has a hard time limit); CPU time per recall of this process (all threads) beside the wall time.
- footprint: resident memory of a fresh process after its open and 20 recalls, again after
  `--settle` seconds more of recalls (the open's background work, the full-text mirror first,
  may still be building after 20 recalls of a large store), and its peak; the store's bytes on
  disk, per memory, for both, as the run found them (before its opens and recalls, whose
  reinforcement writes grow ours) and after them.
"""
from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import recall_corpus  # noqa: E402

BATCH = 1000


def texts_for(n: int) -> list[str]:
    base = recall_corpus.all_sentences()
    if n <= len(base):
        return base[:n]
    out = list(base)
    seen = set(out)
    k = 0
    while len(out) < n:
        # Round r pairs sentence i with sentence i + 1 + 7919 r: a pair never comes back.
        rnd, i = divmod(k, len(base))
        a, b = base[i], base[(i + 1 + 7919 * rnd) % len(base)]
        t = f"{' '.join(a.split()[:8])}; {' '.join(b.split()[:6])}."
        if t not in seen:
            seen.add(t)
            out.append(t)
        k += 1
    return out


def dir_bytes(path: Path) -> int:
    if path.is_file():
        return sum(p.stat().st_size for p in path.parent.glob(path.name + "*"))
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def progress(side: str, done: int, batch: int, total: int, start: float) -> None:
    """One line on stderr each tenth of a long import, so that a 1M run shows where it is."""
    step = max(1, total // 10)
    if total >= 200000 and done // step != (done - batch) // step:
        rate = done / max(1e-9, time.perf_counter() - start)
        print(f"  {side}: {done:,} of {total:,}, {rate:,.0f} records/s, load {os.getloadavg()[0]:.1f}",
              file=sys.stderr, flush=True)


def call_waiting(write) -> tuple[int, float]:
    """Calls write() until it is not refused, sleeping the delay each Backpressure refusal names;
    returns the refusals and the seconds slept."""
    import velmoradb
    refusals, slept = 0, 0.0
    while True:
        try:
            write()
            return refusals, slept
        except velmoradb.Backpressure as exc:
            refusals += 1
            m = re.search(r"retry after (\d+)ms", str(exc))
            delay = int(m.group(1)) / 1000 if m else 0.05
            time.sleep(delay)
            slept += delay


def import_ours(path: Path, texts, vecs, batch: int):
    """Returns the wall time, refusals and time slept, and the store still open."""
    import velmoradb
    db = velmoradb.VelmoraDB(str(path), embedding_dim=64)
    refusals, slept = 0, 0.0
    start = time.perf_counter()
    for first in range(0, len(texts), batch):
        rows = [{"text": t, "embedding": v} for t, v in zip(texts[first:first + batch], vecs[first:first + batch])]
        r, z = call_waiting(lambda: db.record_batch(rows))
        refusals += r
        slept += z
        progress("ours", min(first + batch, len(texts)), batch, len(texts), start)
    wall = time.perf_counter() - start
    return wall, refusals, slept, db


def import_chroma(path: Path, texts, vecs, batch: int):
    import chromadb
    from chromadb.config import Settings
    client = chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False))
    col = client.create_collection(
        "bench", embedding_function=None,
        configuration={"hnsw": {"space": "cosine", "max_neighbors": 16, "ef_construction": 200, "ef_search": 200}})
    start = time.perf_counter()
    for first in range(0, len(texts), batch):
        col.add(ids=[str(i) for i in range(first, min(first + batch, len(texts)))],
                embeddings=vecs[first:first + batch], documents=texts[first:first + batch])
        progress("chromadb", min(first + batch, len(texts)), batch, len(texts), start)
    return time.perf_counter() - start, col


def import_chroma_child(path: Path, texts, vecs, batch: int, result) -> None:
    wall, _ = import_chroma(path, texts, vecs, batch)
    result.put(wall)


def open_chroma(path: Path):
    import chromadb
    from chromadb.config import Settings
    return chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False)) \
        .get_collection("bench")


# The child of an open measurement: prints one JSON line.
CHILD = r"""
import json, resource, sys, time
kind, path, qvec, query, recalls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4], int(sys.argv[5])
settle = float(sys.argv[6])
def resident():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) * 1024
    return out
t0 = time.perf_counter()
if kind == "ours":
    import velmoradb
    t_imported = time.perf_counter()
    db = velmoradb.VelmoraDB(path, embedding_dim=64)
    t_open = time.perf_counter()
    db.recall(query_embedding=qvec, top_k=10, skip_reinforce=True)
    t_first = time.perf_counter()
    recall = lambda: db.recall(query=query, top_k=10)
else:
    import chromadb
    from chromadb.config import Settings
    t_imported = time.perf_counter()
    client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))
    col = client.get_collection("bench")
    t_open = time.perf_counter()
    col.query(query_embeddings=[qvec], n_results=10)
    t_first = time.perf_counter()
    recall = lambda: col.query(query_embeddings=[qvec], n_results=10)
for _ in range(recalls):
    recall()
early = resident()
# What is resident once the open's background work has ended: recalls go on for `settle` seconds.
t_end = time.perf_counter() + settle
while time.perf_counter() < t_end:
    recall()
late = resident()
print(json.dumps({"open": t_open - t0, "first": t_first - t0, "no_import": t_first - t_imported,
                  "rss": early["VmRSS"], "rss_settled": late["VmRSS"], "peak": late["VmHWM"]}))
"""


def child_open(kind: str, path: Path, qvec, query: str, recalls: int = 0, settle: float = 0) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), json.dumps(qvec), query, str(recalls),
                           str(settle)],
                          check=True, capture_output=True, text=True, env={**os.environ, "HF_HUB_OFFLINE": "1"})
    return json.loads(done.stdout.strip().splitlines()[-1])


def busy_loop(deadline: float):
    x = 0
    while time.time() < deadline:
        x += 1


def recall_latencies(db, col, queries, qvecs):
    ours, peer, cpu = [], [], []
    for q, v in zip(queries, qvecs):
        c0 = time.process_time()
        t0 = time.perf_counter()
        db.recall(query=q, top_k=10)
        ours.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        t0 = time.perf_counter()
        col.query(query_embeddings=[v], n_results=10)
        peer.append(time.perf_counter() - t0)
    return ours, peer, cpu


def ms(a, p):
    return float(np.percentile(np.asarray(a) * 1e3, p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=50)
    # Seven, whatever the core count: a default that follows the machine would make the busy
    # row of one machine incomparable with another's.
    ap.add_argument("--busy", type=int, default=7)
    ap.add_argument("--keep", default=None, help="folder to keep the stores in (reused when they exist)")
    ap.add_argument("--batch", type=int, default=BATCH, help="records per record_batch / add call")
    ap.add_argument("--window", type=int, default=0, help="seconds of recall every 5 s right after the import")
    ap.add_argument("--settle", type=int, default=20,
                    help="seconds of untimed recalls between the first block after the open and the quiet one")
    ap.add_argument("--parallel-import", action="store_true",
                    help="run chromadb's import in a child process beside ours instead of before it")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: open, footprint, recall")
    args = ap.parse_args()
    skip = {part.strip() for part in args.skip.split(",") if part.strip()}
    n = args.size
    import velmoradb

    tmp = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="velmoradb-scale-"))
    tmp.mkdir(parents=True, exist_ok=True)
    ours_path, chroma_path = tmp / f"ours-{n}.db", tmp / f"chroma-{n}"
    print(f"size {n}, load average {os.getloadavg()[0]:.1f} at start", flush=True)
    imported = not ours_path.exists()

    embedder = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    # The records' texts and vectors only for an import: a run on kept stores needs the queries alone.
    texts = texts_for(n) if imported else []
    vecs = [embedder.embed(t) for t in texts]
    distinct = list(dict.fromkeys(q for _, q, _ in recall_corpus.query_pairs()))[:args.queries]
    qvecs = [embedder.embed(q) for q in distinct]
    del embedder

    if imported:
        if args.parallel_import:
            # Both imports at once, each in its own process (chromadb in a spawned child), so that
            # a large run takes the longer import's time instead of the sum; each then shares the
            # cores with the other as well as with whatever else the machine runs.
            ctx = mp.get_context("spawn")
            result = ctx.Queue()
            child = ctx.Process(target=import_chroma_child, args=(chroma_path, texts, vecs, args.batch, result))
            child.start()
            wall, refusals, slept, db = import_ours(ours_path, texts, vecs, args.batch)
            child.join()
            if child.exitcode != 0:
                raise SystemExit(f"chromadb's import failed (exit code {child.exitcode})")
            peer = result.get(timeout=10)
            col = open_chroma(chroma_path)
        else:
            # chromadb first, so that the window below starts right after our import.
            peer, col = import_chroma(chroma_path, texts, vecs, args.batch)
            wall, refusals, slept, db = import_ours(ours_path, texts, vecs, args.batch)
        print(f"\n| import of {n} (batches of {args.batch}), load {os.getloadavg()[0]:.1f} | records/s | refusals | "
              f"slept | ratio to chromadb |")
        print("|---|---:|---:|---:|---:|")
        print(f"| ours record_batch | {n / wall:,.0f} | {refusals} | {100 * slept / wall:.0f}% | {peer / wall:.2f} |")
        print(f"| chromadb add | {n / peer:,.0f} | - | - | 1 |", flush=True)
        if args.window > 0:
            print(f"\n| seconds after the import of {n} | load | ours p50 ms | chromadb p50 ms | ratio |")
            print("|---:|---:|---:|---:|---:|")
            t_end = time.perf_counter() + args.window
            t_next = time.perf_counter()
            while t_next < t_end:
                ours, peer_lat, _ = recall_latencies(db, col, distinct, qvecs)
                since = args.window - (t_end - time.perf_counter())
                print(f"| {since:.0f} | {os.getloadavg()[0]:.1f} | {ms(ours, 50):.2f} | {ms(peer_lat, 50):.2f} | "
                      f"{ms(ours, 50) / ms(peer_lat, 50):.2f} |", flush=True)
                t_next += 5
                time.sleep(max(0.0, t_next - time.perf_counter()))
        del col
        t0 = time.perf_counter()
        db.close()
        # The close stores the graph's image: work the import leaves behind that the records/s
        # above do not hold.
        print(f"\nour close after the import: {time.perf_counter() - t0:.2f} s", flush=True)

    # The stores' bytes as the import (or the earlier run) left them, before this run's opens and
    # recalls write to them: each recall's reinforcement adds op-log and impression rows to ours.
    disk_before = dir_bytes(ours_path), dir_bytes(chroma_path)
    if "open" not in skip:
        print(f"\n| open {n} + first recall (fresh process) | ours s | chromadb s | ratio | "
              f"without the imports: ours s | chromadb s | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
    # The first open after the import reads what the close stored; a store kept from an earlier
    # run may have been opened since, so its first open here is labelled as what it is.
    first = "first open after import" if imported else "first open of this run (kept store)"
    for label in () if "open" in skip else (first, "median of 3"):
        rounds = 1 if label == first else 3
        o = [child_open("ours", ours_path, qvecs[0], distinct[0]) for _ in range(rounds)]
        c = [child_open("chroma", chroma_path, qvecs[0], distinct[0]) for _ in range(rounds)]
        cells = []
        for key in ("first", "no_import"):
            om = sorted(r[key] for r in o)[len(o) // 2]
            cm = sorted(r[key] for r in c)[len(c) // 2]
            cells.append(f"{om:.2f} | {cm:.2f} | {om / cm:.2f}")
        print(f"| {label} | {' | '.join(cells)} |", flush=True)

    if "footprint" not in skip:
        o = child_open("ours", ours_path, qvecs[0], distinct[0], 20, args.settle)
        c = child_open("chroma", chroma_path, qvecs[0], distinct[0], 20, args.settle)
        ob, cb = disk_before
        ob_after, cb_after = dir_bytes(ours_path), dir_bytes(chroma_path)
        print(f"\n| footprint at {n} | ours | chromadb | ratio |")
        print("|---|---:|---:|---:|")
        print(f"| resident MB after 20 recalls | {o['rss'] / 1e6:.0f} | {c['rss'] / 1e6:.0f} | "
              f"{o['rss'] / c['rss']:.2f} |")
        print(f"| resident MB after {args.settle} s more of recalls | {o['rss_settled'] / 1e6:.0f} | "
              f"{c['rss_settled'] / 1e6:.0f} | {o['rss_settled'] / c['rss_settled']:.2f} |")
        print(f"| peak resident MB | {o['peak'] / 1e6:.0f} | {c['peak'] / 1e6:.0f} | {o['peak'] / c['peak']:.2f} |")
        print(f"| disk MB | {ob / 1e6:.0f} | {cb / 1e6:.0f} | {ob / cb:.2f} |")
        print(f"| disk MB after this run's opens and recalls (WAL included) | {ob_after / 1e6:.0f} | "
              f"{cb_after / 1e6:.0f} | {ob_after / cb_after:.2f} |")
        print(f"| disk bytes per memory | {ob / n:,.0f} | {cb / n:,.0f} | |", flush=True)
    if "recall" in skip:
        return

    db = velmoradb.VelmoraDB(str(ours_path), embedding_dim=64)
    col = open_chroma(chroma_path)
    recall_latencies(db, col, distinct[:10], qvecs[:10])  # warm
    print(f"\n| recall at {n} | load | ours p50 ms | ours p95 ms | ours CPU ms p50 | chromadb p50 ms | "
          f"chromadb p95 ms | p50 ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for mode in ("first block after the open", "quiet", "busy"):
        if mode == "quiet" and args.settle > 0:
            # Right after an open the background threads still build what recall reads from
            # memory (the full-text mirror first: until it is ready the lane reads FTS5), so the
            # steady rows wait for that to end; the row above is what a caller meets before it.
            t_end = time.perf_counter() + args.settle
            while time.perf_counter() < t_end:
                recall_latencies(db, col, distinct[:10], qvecs[:10])
        procs = []
        if mode == "busy":
            deadline = time.time() + 120  # a hard bound, whatever happens to this process
            procs = [mp.Process(target=busy_loop, args=(deadline,), daemon=True) for _ in range(args.busy)]
            for p in procs:
                p.start()
            time.sleep(2)
        try:
            ours, peer, cpu = recall_latencies(db, col, distinct, qvecs)
            load = os.getloadavg()[0]
        finally:
            for p in procs:
                p.terminate()
                p.join()
        print(f"| {mode} | {load:.1f} | {ms(ours, 50):.2f} | {ms(ours, 95):.2f} | {ms(cpu, 50):.2f} | "
              f"{ms(peer, 50):.2f} | {ms(peer, 95):.2f} | {ms(ours, 50) / ms(peer, 50):.2f} |", flush=True)
    db.close()
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end", flush=True)
