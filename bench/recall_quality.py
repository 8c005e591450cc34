"""Retrieval quality of fused recall against its own vector lane and against plain FTS5 BM25.

    HF_HUB_OFFLINE=1 python bench/recall_quality.py [--distractors 0] [--teacher]

Pairs: tools/retrieval_check.py's real query/passage pairs (inverse cloze on CPython's bundled
documentation topics; numpy summaries against their descriptions), each query with exactly one
relevant passage. All passages of both sets go into one store (with --distractors N, also N
distinct docstring sentences of sympy/scipy from bench/recall_corpus.py, which no query targets).
Every query runs three ways over the same passages, top 10:
  fused        db.recall(query=text, query_embedding=<its vector>): vector, importance-fallback and full-text lanes
  vector-only  db.recall(query_embedding=<its vector>): no query text, so no full-text lane
  FTS5-only    stdlib sqlite3 FTS5, the query's words OR-joined, ORDER BY bm25
With --teacher, every passage and query is embedded by the teacher the built-in model was distilled
from (tools/minilm_teacher.py, 384 dimensions) instead of the built-in model, and the recalls are
given those vectors with the text: the same lanes and fusion over better vectors.
All recalls pass skip_reinforce=True, so that no query's writes move a later query's ranking.
Reported: hit@1, hit@5, MRR@10 (a miss past rank 10 counts 0).
"""
from __future__ import annotations

import argparse
import re
import sqlite3
import sys
import time
from pathlib import Path

import recall_corpus
import velmoradb

WORD = re.compile(r"\w+")


def metrics(ranks):
    n = len(ranks)
    return (sum(r == 1 for r in ranks) / n, sum(r is not None and r <= 5 for r in ranks) / n,
            sum(1.0 / r for r in ranks if r is not None and r <= 10) / n)


def rank_of(found, want):
    return found.index(want) + 1 if want in found else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--distractors", type=int, default=0)
    ap.add_argument("--teacher", action="store_true", help="embed with the teacher model (384 dimensions)")
    args = ap.parse_args()
    pairs = recall_corpus.query_pairs()
    passages = list(dict.fromkeys(d for _, _, d in pairs))
    extra = []
    if args.distractors:
        pool = recall_corpus.sentences(30000 + args.distractors)[30000:]
        inside = set(passages)
        extra = [s for s in pool if s not in inside]
    texts = passages + extra

    if args.teacher:
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
        import minilm_teacher
        queries = sorted({q for _, q, _ in pairs})
        vectors = minilm_teacher.MiniLM().encode(texts + queries)
        by_text = {t: [float(x) for x in v] for t, v in zip(texts + queries, vectors)}
        db = velmoradb.VelmoraDB(":memory:", embedding_dim=len(vectors[0]))
        embed = by_text.__getitem__
    else:
        db = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
        embed = db.embed
    rids = []
    for start in range(0, len(texts), 256):
        chunk = texts[start:start + 256]
        rows = [{"text": t, "embedding": embed(t)} for t in chunk]
        while True:
            try:
                rids += db.record_batch(rows)
                break
            except velmoradb.Backpressure:  # the delta is full until the compactor folds it; retry
                time.sleep(0.05)
    while db.stats()["vec_index_entries"] < len(texts):
        time.sleep(0.1)
    rid_of = dict(zip(texts, rids))

    fts = sqlite3.connect(":memory:")
    fts.execute("CREATE VIRTUAL TABLE fts USING fts5(text)")
    fts.executemany("INSERT INTO fts(rowid, text) VALUES(?, ?)", [(i + 1, t) for i, t in enumerate(texts)])
    row_of = {t: i + 1 for i, t in enumerate(texts)}

    ranks = {"fused": {}, "vector-only": {}, "FTS5-only": {}}
    for set_name, q, d in pairs:
        want = rid_of[d]
        fused = [r["rid"] for r in db.recall(query=q, query_embedding=embed(q), top_k=10, skip_reinforce=True)]
        vec = [r["rid"] for r in db.recall(query_embedding=embed(q), top_k=10, skip_reinforce=True)]
        terms = sorted({w.lower() for w in WORD.findall(q)})
        match = " OR ".join('"' + w + '"' for w in terms)
        lex = [r for (r,) in fts.execute("SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10",
                                          (match,))] if terms else []
        for name, found, target in (("fused", fused, want), ("vector-only", vec, want),
                                    ("FTS5-only", lex, row_of[d])):
            ranks[name].setdefault(set_name, []).append(rank_of(found, target))
            ranks[name].setdefault("all", []).append(rank_of(found, target))

    counts = {s: len(v) for s, v in ranks["fused"].items()}
    print(f"store: {len(passages)} passages + {len(extra)} distractors; queries {counts}; "
          f"sqlite {sqlite3.sqlite_version}")
    print("\n| set | method | hit@1 | hit@5 | MRR@10 |\n|---|---|---:|---:|---:|")
    for set_name in ("docs", "numpy", "all"):
        for name in ranks:
            h1, h5, mrr = metrics(ranks[name][set_name])
            print(f"| {set_name} (n={counts[set_name]}) | {name} | {h1:.3f} | {h5:.3f} | {mrr:.3f} |")
    db.close()


if __name__ == "__main__":
    main()
