"""Recall latency from Python against chromadb and a hand-built sqlite-vec + FTS5 hybrid.

    HF_HUB_OFFLINE=1 python bench/recall_peers.py [--sizes 10000 100000] [--queries 200] [--rounds 3]
        [--stages-bin build/bench/bench/bench_recall]

With --stages-bin, the store is then closed and bench_recall (bench/recall_bench.cpp) runs the
same queries on it through the engine API and prints where the time goes, stage by stage
(p50 per stage over all queries and rounds), for text + vector (skip_reinforce), the same
explained (recall_explained, the trace without its Python form), full and vector-only recalls.

Memories: the first N distinct real sentences of bench/recall_corpus.py; queries: the short
queries of tools/retrieval_check.py's pairs. Every store holds the same vectors, taken from
db.embed (the built-in 64-dimension model). Setup (ingest, index builds, the materializer
catching up) is untimed. Each round runs every variant over all queries, the variants in a
rotated order; we report, per variant, the median over rounds of p50/p95/p99 and the range of p50.
Every timed block starts warm: the variant first answers WARM_QUERIES other queries untimed (so
that no block pays for what the block before it left cold: another variant's caches, the
writer's pages, the first writes into a fresh log), and after the busy variant the vector index
is let catch up with what the writer recorded before the next block starts. The p50 of each
round is printed for the full recall, skip_reinforce and chromadb.

Variants:
  ours full              recall(query=text, top_k=10): embeds the text, three lanes, writes
  ours skip_reinforce    same, skip_reinforce=True (no impressions/reinforcement/demand writes)
  ours response skip     recall_with_response(query=text, top_k=10, skip_reinforce=True): the same
                         recall plus confidence, reasons, hints, coverage and label requests
  ours text+vec skip     query text and its vector given: no embedding inside recall
  ours vec-only skip     query_embedding only: no full-text lane, no embedding
  ours top_k 1 skip      query text, top_k=1
  ours full, busy        full recall while a second thread keeps recording (batches of 8)
  ours recall_text skip  recall_text(text, 10, skip_reinforce=True): the same recall as skip_reinforce
  ours explain skip      recall_text(..., explain=True): the same recall with its trace, turned into
                         the Python dict; printed below the table: its cost over recall_text in percent
  ours as_of skip        recall_as_of(now, query_embedding=vector): a recall of 40 without query text,
                         then the supersede and revision reads (nothing is written)
  embed                  db.embed(text) alone
  chromadb vector        PersistentClient, HNSW cosine M=16 ef_construction=ef_search=200,
                         query_embeddings given (vector only, no text lane)
  sqlite-vec+FTS5 RRF    vec0 exact kNN (k=50) + FTS5 BM25 (50), reciprocal-rank fused (k=60),
                         top 10 texts fetched; includes db.embed of the query, as ours full does
"""
from __future__ import annotations

import argparse
import json
import re
import subprocess
import shutil
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import recall_corpus
import velmoradb

WORD = re.compile(r"\w+")
WARM_QUERIES = 10


def ingest_ours(db, texts, vecs):
    batch = 256
    for start in range(0, len(texts), batch):
        rows = [{"text": t, "embedding": v} for t, v in zip(texts[start:start + batch], vecs[start:start + batch])]
        while True:
            try:
                db.record_batch(rows)
                break
            except velmoradb.Backpressure:  # a full delta refuses until compacted; retry as a caller would
                time.sleep(0.005)
    deadline = time.time() + 600
    while db.stats()["vec_index_entries"] < len(texts) and time.time() < deadline:
        time.sleep(0.2)


def caught_up(db, limit=30.0):
    """Waits (at most `limit` seconds) until every active memory has its vector indexed."""
    deadline = time.time() + limit
    while time.time() < deadline:
        st = db.stats()
        if st["vec_index_entries"] >= st["active_memories"]:
            return
        time.sleep(0.05)


def make_chroma(tmp, vecs, texts):
    import chromadb
    from chromadb.config import Settings
    client = chromadb.PersistentClient(path=str(tmp / "chroma"), settings=Settings(anonymized_telemetry=False))
    col = client.create_collection(
        "bench", embedding_function=None,
        configuration={"hnsw": {"space": "cosine", "max_neighbors": 16, "ef_construction": 200, "ef_search": 200}})
    step = 5000
    for start in range(0, len(texts), step):
        col.add(ids=[str(i) for i in range(start, min(start + step, len(texts)))],
                embeddings=vecs[start:start + step], documents=texts[start:start + step])
    return client, col


def make_hybrid(tmp, vecs, texts):
    import pysqlite3.dbapi2 as sqlite3  # the stdlib build here cannot load extensions
    import sqlite_vec
    conn = sqlite3.connect(str(tmp / "hybrid.db"), check_same_thread=False)
    conn.enable_load_extension(True)
    sqlite_vec.load(conn)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, text TEXT)")
    conn.execute("CREATE VIRTUAL TABLE vecs USING vec0(embedding float[64] distance_metric=cosine)")
    conn.execute("CREATE VIRTUAL TABLE fts USING fts5(text, content='docs', content_rowid='id')")
    with conn:
        conn.executemany("INSERT INTO docs VALUES(?, ?)", [(i + 1, t) for i, t in enumerate(texts)])
        conn.executemany("INSERT INTO vecs(rowid, embedding) VALUES(?, ?)",
                         [(i + 1, sqlite_vec.serialize_float32(v)) for i, v in enumerate(vecs)])
        conn.execute("INSERT INTO fts(rowid, text) SELECT id, text FROM docs")
    return conn


def hybrid_query(conn, embed, text, k=10, fetch=50, rrf_k=60):
    import sqlite_vec
    qv = sqlite_vec.serialize_float32(embed(text))
    ranks: dict[int, float] = {}
    for rank, (rid,) in enumerate(conn.execute(
            "SELECT rowid FROM vecs WHERE embedding MATCH ? AND k = ? ORDER BY distance", (qv, fetch))):
        ranks[rid] = ranks.get(rid, 0.0) + 1.0 / (rrf_k + rank + 1)
    terms = {w.lower() for w in WORD.findall(text)}
    if terms:
        match = " OR ".join('"' + w + '"' for w in sorted(terms))
        for rank, (rid,) in enumerate(conn.execute(
                "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (match, fetch))):
            ranks[rid] = ranks.get(rid, 0.0) + 1.0 / (rrf_k + rank + 1)
    top = sorted(ranks, key=ranks.get, reverse=True)[:k]
    marks = ",".join("?" * len(top))
    rows = dict(conn.execute(f"SELECT id, text FROM docs WHERE id IN ({marks})", top).fetchall())
    return [(rid, rows[rid]) for rid in top]


class Writer:
    """Records a slice of fresh texts in batches of 8 while a busy variant runs."""

    def __init__(self, db, texts):
        self.db, self.texts, self.stop, self.written = db, texts, threading.Event(), 0

    def run(self):
        pos = 0
        while not self.stop.is_set() and pos < len(self.texts):
            chunk = self.texts[pos:pos + 8]
            pos += len(chunk)
            try:
                self.db.record_batch([{"text": t, "embedding": self.db.embed(t)} for t in chunk])
                self.written += len(chunk)
            except velmoradb.Backpressure:
                pos -= len(chunk)
                time.sleep(0.005)
                continue
            time.sleep(0.015)


def pct(lat):
    a = np.asarray(lat) * 1e3
    return np.percentile(a, 50), np.percentile(a, 95), np.percentile(a, 99)


def print_stages(stages_bin, store, queries, qvecs, rounds):
    qpath, vpath = str(store) + ".queries.json", str(store) + ".qvecs.f32"
    Path(qpath).write_text(json.dumps(queries))
    np.asarray(qvecs, dtype=np.float32).tofile(vpath)
    # The modes after "fts5" run with the full-text mirror off: the lane reads FTS5 as before it.
    done = subprocess.run([stages_bin, str(store), qpath, vpath, "64", str(rounds), "text", "explain", "full", "vec",
                           "fts5", "text", "full"], check=True, capture_output=True, text=True)
    out = done.stdout
    for line in done.stderr.splitlines():
        if line.startswith('{"text_index"'):
            info = json.loads(line)["text_index"]
            print(f"full-text mirror: ready {info['ready']}, build {info['build_wait_ms']:.0f} ms, "
                  f"{info['rows']} rows, {info['tokens']} tokens, {info['bytes_per_row']:.0f} bytes per memory",
                  flush=True)
    seen = set()
    names = ["setup", "search", "vector_lane", "fallback", "full_text", "full_text_collect", "claims", "claims_collect", "valence", "rescue",
             "fusion", "diversify",
             "hydrate", "writes", "annotate", "demand", "total"]
    print("\n| stage p50 (ms) | " + " | ".join(names) + " | total p95 |")
    print("|---|" + "---:|" * (len(names) + 1))
    for line in out.splitlines():
        row = json.loads(line)
        label = row["mode"] + (" (FTS5)" if row["mode"] in seen else "")
        seen.add(row["mode"])
        # A bench_recall older than a stage has no column for it.
        cells = " | ".join(f"{row['p50_us'][k] / 1e3:.2f}" if k in row["p50_us"] else "-" for k in names)
        print(f"| engine {label} | {cells} | {row['total_p95_us'] / 1e3:.2f} |", flush=True)


def run_size(n, n_queries, rounds, writer_pool, stages_bin=None):
    texts = recall_corpus.sentences(n)
    distinct = list(dict.fromkeys(q for _, q, _ in recall_corpus.query_pairs()))
    # The timed queries first, then the warm-up ones (never timed, never among the timed).
    queries = distinct[:n_queries] + distinct[n_queries:n_queries + WARM_QUERIES]
    timed = range(min(n_queries, len(distinct)))
    warm_up = range(len(timed), len(queries))
    tmp = Path(tempfile.mkdtemp(prefix="velmora-recall-"))
    try:
        t0 = time.time()
        db = velmoradb.VelmoraDB(str(tmp / "ours.db"), embedding_dim=64)
        vecs = [db.embed(t) for t in texts]
        qvecs = [db.embed(q) for q in queries]
        ingest_ours(db, texts, vecs)
        t_ours = time.time() - t0
        t0 = time.time()
        _client, col = make_chroma(tmp, vecs, texts)
        t_chroma = time.time() - t0
        t0 = time.time()
        conn = make_hybrid(tmp, vecs, texts)
        t_hybrid = time.time() - t0
        print(f"n={n}: setup ours {t_ours:.0f}s, chroma {t_chroma:.0f}s, hybrid {t_hybrid:.0f}s; "
              f"{len(timed)} queries, {rounds} rounds", flush=True)

        # Checked once: each store answers every query with top_k results.
        assert all(len(db.recall(query=q, top_k=10, skip_reinforce=True)) == 10 for q in queries[:20])
        as_of = time.time()
        rids = lambda results: [r["rid"] for r in results]  # noqa: E731
        assert all(rids(db.recall_text(q, 10, skip_reinforce=True, explain=True)["results"]) ==
                   rids(db.recall_text(q, 10, skip_reinforce=True)) for q in queries[:5])
        assert len(db.recall_as_of(as_of, query_embedding=qvecs[0])) == 10
        assert len(col.query(query_embeddings=[qvecs[0]], n_results=10)["ids"][0]) == 10
        assert len(hybrid_query(conn, db.embed, queries[0])) == 10

        variants = {
            "ours full": lambda i: db.recall(query=queries[i], top_k=10),
            "ours skip_reinforce": lambda i: db.recall(query=queries[i], top_k=10, skip_reinforce=True),
            "ours response skip": lambda i: db.recall_with_response(query=queries[i], top_k=10, skip_reinforce=True),
            "ours text+vec skip": lambda i: db.recall(query=queries[i], query_embedding=qvecs[i], top_k=10,
                                                      skip_reinforce=True),
            "ours vec-only skip": lambda i: db.recall(query_embedding=qvecs[i], top_k=10, skip_reinforce=True),
            "ours top_k 1 skip": lambda i: db.recall(query=queries[i], top_k=1, skip_reinforce=True),
            "ours full, busy": lambda i: db.recall(query=queries[i], top_k=10),
            "ours recall_text skip": lambda i: db.recall_text(queries[i], 10, skip_reinforce=True),
            "ours explain skip": lambda i: db.recall_text(queries[i], 10, skip_reinforce=True, explain=True),
            "ours as_of skip": lambda i: db.recall_as_of(as_of, query_embedding=qvecs[i], top_k=10),
            "embed": lambda i: db.embed(queries[i]),
            "chromadb vector": lambda i: col.query(query_embeddings=[qvecs[i]], n_results=10),
            "sqlite-vec+FTS5 RRF": lambda i: hybrid_query(conn, db.embed, queries[i]),
        }
        names = list(variants)
        stats = {name: [] for name in names}
        slices = np.array_split(np.arange(len(writer_pool)), rounds)
        written = []
        for rnd in range(rounds):
            order = names[rnd % len(names):] + names[:rnd % len(names)]
            for name in order:
                for i in warm_up:
                    variants[name](i)
                writer = None
                if name.endswith("busy"):
                    writer = Writer(db, [writer_pool[j] for j in slices[rnd]])
                    th = threading.Thread(target=writer.run)
                    th.start()
                    time.sleep(0.05)
                lat = []
                for i in timed:
                    t = time.perf_counter()
                    variants[name](i)
                    lat.append(time.perf_counter() - t)
                if writer:
                    writer.stop.set()
                    th.join()
                    written.append(writer.written)
                    caught_up(db)
                stats[name].append(pct(lat))
        rows = {}
        for name in names:
            a = np.asarray(stats[name])
            rows[name] = (np.median(a[:, 0]), a[:, 0].min(), a[:, 0].max(), np.median(a[:, 1]), np.median(a[:, 2]))
        for name in ("ours full", "ours skip_reinforce", "chromadb vector"):
            print(f"{name}: p50 per round " + " ".join(f"{p[0]:.2f}" for p in stats[name]), flush=True)
        chroma_p50 = rows["chromadb vector"][0]
        hybrid_p50 = rows["sqlite-vec+FTS5 RRF"][0]
        print(f"\n| n={n:,} | p50 ms (range) | p95 ms | p99 ms | p50 / chromadb | p50 / hybrid |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, (p50, lo, hi, p95, p99) in rows.items():
            print(f"| {name} | {p50:.2f} ({lo:.2f}-{hi:.2f}) | {p95:.2f} | {p99:.2f} | "
                  f"{p50 / chroma_p50:.2f} | {p50 / hybrid_p50:.2f} |")
        print(f"busy writer recorded {written} memories per round during the busy variant", flush=True)
        plain, traced = rows["ours recall_text skip"], rows["ours explain skip"]
        print(f"explain trace over plain recall_text: p50 {100 * (traced[0] / plain[0] - 1):+.1f}%, "
              f"p95 {100 * (traced[3] / plain[3] - 1):+.1f}%; over recall skip_reinforce: "
              f"p50 {100 * (traced[0] / rows['ours skip_reinforce'][0] - 1):+.1f}%", flush=True)
        db.close()
        if stages_bin:
            print_stages(stages_bin, tmp / "ours.db", queries[:len(timed)], qvecs[:len(timed)], rounds)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--stages-bin", default=None, help="path of bench_recall, for the stage breakdown")
    args = ap.parse_args()
    import chromadb
    import sqlite_vec
    print(f"chromadb {chromadb.__version__}, sqlite-vec {sqlite_vec.__version__}", flush=True)
    all_texts = recall_corpus.all_sentences()
    passages = list(dict.fromkeys(d for _, _, d in recall_corpus.query_pairs()))
    for n in args.sizes:
        pool = all_texts[n:] + [p for p in passages if p not in set(all_texts[:n])]
        run_size(n, args.queries, args.rounds, pool, args.stages_bin)


if __name__ == "__main__":
    main()
