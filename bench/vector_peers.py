#!/usr/bin/env python3
"""Vector index benchmark: our HNSW graph side by side with hnswlib and faiss-cpu HNSW.

All three get the same seeded clustered vectors, the same queries and the same exact ground
truth (cosine, computed in float64), and the same parameters: M=16 (32 links at layer 0),
ef_construction=200, ef_search=200, k=10, one thread for building and for queries. Each index
is built in its own process so that its memory growth can be read from the resident set.

    python3 bench/vector_peers.py --bench build-bench/bench/vector_bench --n 100000 --dims 64 384

Needs numpy, hnswlib and faiss-cpu (benchmark only).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

M = 16
EF_CONSTRUCTION = 200
EF_SEARCH = 200
K = 10
# Queries are timed as the best of this many passes, for every index alike (shared hosts are
# noisy; the passes give identical results).
QUERY_PASSES = 3


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def make_data(dim, n, n_queries, seed, clusters, spread):
    """Gaussian clusters: centres with unit-scale coordinates, points = centre + spread * noise.
    Queries are drawn the same way, so each has real neighbours."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    base = centres[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, dim)).astype(np.float32)
    queries = centres[rng.integers(0, clusters, n_queries)] + spread * rng.standard_normal((n_queries, dim)).astype(
        np.float32)
    return base.astype(np.float32), queries.astype(np.float32)


def ground_truth(base, queries, k):
    b = base.astype(np.float64)
    b /= np.linalg.norm(b, axis=1, keepdims=True)
    q = queries.astype(np.float64)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    out = np.empty((len(q), k), dtype=np.int32)
    for start in range(0, len(q), 100):
        sims = q[start:start + 100] @ b.T
        top = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1, kind="stable")
        out[start:start + 100] = np.take_along_axis(top, order, axis=1)
    return out


def recall(labels, gt):
    hits = sum(len(set(map(int, labels[i])) & set(map(int, gt[i]))) for i in range(len(gt)))
    return hits / gt.size


def run_peer(peer, base_path, query_path, gt_path, dim):
    base = np.fromfile(base_path, dtype=np.float32).reshape(-1, dim)
    queries = np.fromfile(query_path, dtype=np.float32).reshape(-1, dim)
    gt = np.fromfile(gt_path, dtype=np.int32).reshape(len(queries), -1)
    n = len(base)
    if peer == "hnswlib":
        import hnswlib
        rss0 = rss_bytes()
        t0 = time.perf_counter()
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        index.set_num_threads(1)
        index.add_items(base, np.arange(n))
        build_s = time.perf_counter() - t0
        rss1 = rss_bytes()
        index.set_ef(EF_SEARCH)
        query_s = float("inf")
        for _ in range(QUERY_PASSES):
            t1 = time.perf_counter()
            labels, _ = index.knn_query(queries, k=K, num_threads=1)
            query_s = min(query_s, time.perf_counter() - t1)
    elif peer == "faiss":
        import faiss
        faiss.omp_set_num_threads(1)
        # Cosine as inner product of normalised vectors (normalising is part of the build).
        rss0 = rss_bytes()
        t0 = time.perf_counter()
        normed = base / np.linalg.norm(base, axis=1, keepdims=True)
        index = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(normed)
        build_s = time.perf_counter() - t0
        del normed
        rss1 = rss_bytes()
        index.hnsw.efSearch = EF_SEARCH
        query_s = float("inf")
        for _ in range(QUERY_PASSES):
            t1 = time.perf_counter()
            qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
            _, labels = index.search(qn, K)
            query_s = min(query_s, time.perf_counter() - t1)
    else:
        raise SystemExit(f"unknown peer {peer}")
    return {
        "peer": peer, "n": n, "dim": dim, "queries": len(queries), "recall": recall(labels, gt),
        "qps": len(queries) / query_s, "build_s": build_s, "build_rate": n / build_s,
        "bytes_per_vector": (rss1 - rss0) / n,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the vector_bench binary")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--dims", type=int, nargs="+", default=[64, 384])
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--spread", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--peers", nargs="+", default=["velmoradb", "hnswlib", "faiss"])
    ap.add_argument("--json", help="write all results here")
    ap.add_argument("--peer-run", nargs=4, metavar=("PEER", "BASE", "QUERIES", "GT"), help=argparse.SUPPRESS)
    ap.add_argument("--peer-dim", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.peer_run:
        peer, b, q, g = args.peer_run
        print(json.dumps(run_peer(peer, b, q, g, args.peer_dim)))
        return

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for dim in args.dims:
            base, queries = make_data(dim, args.n, args.queries, args.seed + dim, args.clusters, args.spread)
            gt = ground_truth(base, queries, K)
            paths = [os.path.join(tmp, f"{name}_{dim}") for name in ("base.f32", "queries.f32", "gt.i32")]
            base.tofile(paths[0])
            queries.tofile(paths[1])
            gt.tofile(paths[2])
            del base, queries
            for peer in args.peers:
                if peer == "velmoradb":
                    if not args.bench:
                        raise SystemExit("--bench is required for the velmoradb run")
                    cmd = [args.bench, *paths, str(dim), str(K)]
                else:
                    cmd = [sys.executable, __file__, "--peer-run", peer, *paths, "--peer-dim", str(dim)]
                out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                row = json.loads(out.strip().splitlines()[-1])
                row["clusters"] = args.clusters
                row["spread"] = args.spread
                results.append(row)
                print(json.dumps(row), file=sys.stderr, flush=True)

    print(f"n={args.n}, queries={args.queries}, clusters={args.clusters}, spread={args.spread}, "
          f"M={M}, ef_construction={EF_CONSTRUCTION}, ef_search={EF_SEARCH}, k={K}, one thread\n")
    print("| dim | index | recall@10 | QPS (1 thread) | QPS vs hnswlib | build vec/s | build vs hnswlib "
          "| bytes/vector |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for dim in args.dims:
        rows = [r for r in results if r["dim"] == dim]
        ref = next((r for r in rows if r["peer"] == "hnswlib"), None)
        for r in rows:
            qps_ratio = f"{r['qps'] / ref['qps']:.2f}x" if ref else "-"
            build_ratio = f"{r['build_rate'] / ref['build_rate']:.2f}x" if ref else "-"
            print(f"| {dim} | {r['peer']} | {r['recall']:.4f} | {r['qps']:.0f} | {qps_ratio} | "
                  f"{r['build_rate']:.0f} | {build_ratio} | {r['bytes_per_vector']:.0f} |")
    ours = [r for r in results if r["peer"] == "velmoradb"]
    if ours:
        print("\n| dim | recall@10 of a k=200 fetch (as recall asks) | QPS at k=200 | compaction of 128 entries (ms) "
              "| copy-on-write graph copy (ms) | full vector copy (ms) | repair after build (s) | nodes rescued |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in ours:
            print(f"| {r['dim']} | {r['recall_fetch']:.4f} | {r['qps_fetch']:.0f} | {r['compaction_ms']:.1f} "
                  f"| {r['cow_copy_ms']:.1f} | {r['vector_copy_ms']:.1f} | {r['repair_s']:.2f} | {r['rescued']} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
