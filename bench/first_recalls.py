"""The first recalls after an open against the settled ones, in one fresh process, on a store file.

    python bench/first_recalls.py STORE.db [SETTLE_S]

Opens the store, runs one vector-only recall, then a first block of 50 recalls with the text
and its embedding given (the first 50 distinct queries of recall_corpus.query_pairs()), then
SETTLE_S seconds of the same recalls, then a settled block of 100. Prints one JSON line: the
open's seconds, both blocks' p50 and their ratio, and the anonymous resident memory after the
open and at the end (also after malloc_trim, which leaves out what the allocator holds free).
An open writes to a store: run it on a copy.
"""
import ctypes
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recall_corpus  # noqa: E402


def rss_anon_mb() -> int:
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) // 1024
    return 0


def p50_ms(lat: list[float]) -> float:
    return sorted(lat)[len(lat) // 2] * 1e3


def main() -> None:
    path = sys.argv[1]
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    import velmoradb

    qs = list(dict.fromkeys(q for _, q, _ in recall_corpus.query_pairs()))[:50]
    embedder = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    qv = [embedder.embed(q) for q in qs]
    del embedder
    t0 = time.perf_counter()
    db = velmoradb.VelmoraDB(path, embedding_dim=64)
    open_s = time.perf_counter() - t0
    db.recall(query_embedding=qv[0], top_k=10, skip_reinforce=True)
    rss_open = rss_anon_mb()

    def block(n: int) -> list[float]:
        lat = []
        for k in range(n):
            a = time.perf_counter()
            db.recall(query=qs[k % len(qs)], query_embedding=qv[k % len(qs)], top_k=10)
            lat.append(time.perf_counter() - a)
        return lat

    first = p50_ms(block(len(qs)))
    end = time.perf_counter() + settle
    while time.perf_counter() < end:
        block(10)
    settled = p50_ms(block(100))
    rss_end = rss_anon_mb()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    print(json.dumps({"open_s": round(open_s, 2), "first_block_p50_ms": round(first, 2),
                      "settled_p50_ms": round(settled, 2), "ratio": round(first / settled, 2),
                      "rss_anon_after_open_mb": rss_open, "rss_anon_end_mb": rss_end,
                      "rss_anon_end_trimmed_mb": rss_anon_mb(), "load": round(os.getloadavg()[0], 1)}), flush=True)
    db.close()


if __name__ == "__main__":
    main()
