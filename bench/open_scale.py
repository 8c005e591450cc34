"""The open of a large store alone, run by hand (not a test): a fresh process opens the store
and answers one recall, timed from before the open to the answer; no peer, no corpus to build.

    python bench/open_scale.py STORE [--size N] [--runs 3]

When STORE does not exist it is built first (untimed, kept for the next run): N memories by
record_batch of 1,000 with random 64-float vectors, each text naming five to eight capitalised
entities drawn from a vocabulary of 20,000 names with a skewed draw (a few names in most
memories, most names in a few), about the 6.9 mention rows per memory of the scale run's
corpus. Then `--runs` fresh processes each open the store and answer one recall by vector and
text; printed: each time and the median, and the median resident set after the recall. For a profile of the open, run one process under
perf: `perf record -g python bench/open_scale.py STORE --inline`.
"""
from __future__ import annotations

import argparse
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

DIM = 64
BATCH = 1000
SYLLABLES = ["al", "ber", "cor", "dan", "el", "fen", "gar", "hol", "ir", "jan", "kel", "lor", "mar",
             "nor", "os", "per", "quin", "ros", "sal", "tor", "ul", "ven", "wil", "xan", "yor", "zel"]


def vocabulary(n: int) -> list[str]:
    rng = random.Random(11)
    names: list[str] = []
    seen: set[str] = set()
    while len(names) < n:
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        name = word.capitalize()
        if name not in seen:
            seen.add(name)
            names.append(name)
    return names


def build(path: Path, size: int) -> None:
    from velmoradb import VelmoraDB

    names = vocabulary(20000)
    rng = random.Random(7)
    db = VelmoraDB(str(path), embedding_dim=DIM)
    start = time.perf_counter()
    for first in range(0, size, BATCH):
        items = []
        for k in range(min(BATCH, size - first)):
            picked = {names[min(int(rng.paretovariate(0.6)) - 1, len(names) - 1)] for _ in range(rng.randint(5, 8))}
            text = f"note {first + k}: met " + ", ".join(sorted(picked)) + f" about item {rng.randint(0, 10**6)}."
            items.append({"text": text, "embedding": [rng.uniform(-1, 1) for _ in range(DIM)]})
        db.record_batch(items)
        if (first // BATCH) % 20 == 0:
            print(f"built {first + len(items)} in {time.perf_counter() - start:.0f}s", file=sys.stderr)
    db.close()


def open_once(path: Path) -> float:
    start = time.perf_counter()
    from velmoradb import VelmoraDB

    db = VelmoraDB(str(path), embedding_dim=DIM)
    rng = random.Random(3)
    db.recall("met Alber about item", query_embedding=[rng.uniform(-1, 1) for _ in range(DIM)], top_k=10)
    return time.perf_counter() - start


def resident_mb() -> float:
    """This process's resident set (VmRSS), in MB; 0 where /proc is not there."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--size", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--inline", action="store_true", help="one open in this process (for perf)")
    args = ap.parse_args()
    path = Path(args.store)
    if args.inline:
        print(f"{open_once(path):.3f} {resident_mb():.1f}")
        return
    if not path.exists():
        build(path, args.size)
    times = []
    resident = []
    for _ in range(args.runs):
        out = subprocess.run([sys.executable, __file__, str(path), "--inline"], check=True, capture_output=True, text=True)
        seconds, mb = out.stdout.strip().splitlines()[-1].split()
        times.append(float(seconds))
        resident.append(float(mb))
    print("open + first recall (s): " + " ".join(f"{t:.2f}" for t in times) + f"; median {statistics.median(times):.2f}"
          + f"; resident after it (MB): median {statistics.median(resident):.0f}")


if __name__ == "__main__":
    main()
