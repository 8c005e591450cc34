"""Retrieval check: static models against their teacher (MiniLM-L6) and FTS5 BM25.

Collections (tools/builtin_corpus.py; none of their text is in the training corpus):
  man    manual pages: NAME description -> start of DESCRIPTION;
  docs   CPython's documentation topics: first sentence -> rest of the paragraph;
  numpy  numpy's docstrings: summary line -> description;
  everyday  a question about someone's life -> the statement it asks for in other words
         (72 pairs written for this check: the kind of text a store's memories are).
Each query has exactly one relevant document among all documents of its collection. Reported:
hit@1, hit@5 and MRR@10 (the reciprocal rank when the document is in the first 10, else 0) for
  - each static model given with --model (default: the built-in model in data/), through
    model2vec's StaticModel (our runtime matches it within 1e-6, as the parity tests pin);
  - the teacher (exhaustive cosine search);
  - FTS5 BM25 with the porter tokenizer (Python's sqlite3), the query's words OR-ed;
  - BM25 fused with each model by reciprocal rank fusion (k = 60, the first 100 of each list).
Run:
    HF_HUB_OFFLINE=1 python tools/retrieval_check.py [--model new=data --model old=/tmp/old]
"""
from __future__ import annotations

import argparse
import re
import sqlite3
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

import builtin_corpus  # noqa: E402

FUSE_DEPTH = 100
RRF_K = 60


def dense_ranking(q: np.ndarray, d: np.ndarray, depth: int = FUSE_DEPTH) -> np.ndarray:
    """(queries, depth) document indices by falling cosine similarity."""
    sims = q @ d.T
    order = np.argsort(-sims, axis=1, kind="stable")
    return order[:, :depth]


def bm25_ranking(queries: list[str], docs: list[str], depth: int = FUSE_DEPTH) -> list[list[int]]:
    if "ENABLE_FTS5" not in {row[0] for row in sqlite3.connect(":memory:").execute("PRAGMA compile_options")}:
        raise SystemExit("this Python's sqlite3 has no FTS5")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE d USING fts5(body, tokenize='porter')")
    con.executemany("INSERT INTO d(rowid, body) VALUES (?, ?)", [(i, t) for i, t in enumerate(docs)])
    out = []
    for q in queries:
        # Each word as a quoted string: FTS5 operators or column filters in the query stay text.
        words = sorted(set(re.findall(r"\w+", q.lower())))
        if not words:
            out.append([])
            continue
        match = " OR ".join('"' + w.replace('"', '""') + '"' for w in words)
        rows = con.execute("SELECT rowid FROM d WHERE d MATCH ? ORDER BY bm25(d) LIMIT ?", (match, depth))
        out.append([r[0] for r in rows])
    return out


def fuse(*rankings: list[list[int]]) -> list[list[int]]:
    fused = []
    for lists in zip(*rankings):
        score: dict[int, float] = {}
        for lst in lists:
            for rank, doc in enumerate(lst):
                score[doc] = score.get(doc, 0.0) + 1.0 / (RRF_K + rank + 1)
        fused.append(sorted(score, key=lambda doc: (-score[doc], doc)))
    return fused


def metrics(ranking) -> dict[str, float]:
    """The relevant document of query i is document i."""
    hit1 = hit5 = mrr = 0.0
    for qi, lst in enumerate(ranking):
        lst = list(lst[:10])
        if qi in lst:
            r = lst.index(qi)
            hit1 += r < 1
            hit5 += r < 5
            mrr += 1.0 / (r + 1)
    n = len(ranking)
    return {"hit@1": hit1 / n, "hit@5": hit5 / n, "mrr@10": mrr / n}


def teacher_encoder():
    from minilm_teacher import MiniLM

    teacher = MiniLM()
    return lambda texts: teacher.encode(texts)


def static_encoder(folder: str):
    from model2vec import StaticModel

    model = StaticModel.from_pretrained(folder)
    return lambda texts: np.asarray(model.encode(texts))


def run(models: dict[str, object], sets: dict[str, list[tuple[str, str]]]) -> list[tuple[str, int, str, dict]]:
    rows = []
    for coll, pairs in sets.items():
        qs = [p[0] for p in pairs]
        ds = [p[1] for p in pairs]
        bm25 = bm25_ranking(qs, ds)
        results = [("bm25", bm25)]
        for name, enc in models.items():
            dense = dense_ranking(np.asarray(enc(qs)), np.asarray(enc(ds))).tolist()
            results += [(name, dense), (f"bm25+{name}", fuse(bm25, dense))]
        for name, ranking in results:
            rows.append((coll, len(pairs), name, metrics(ranking)))
    return rows


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", action="append", default=[], metavar="NAME=FOLDER",
                    help="a static model folder to measure (repeatable); default builtin=data")
    ap.add_argument("--no-teacher", action="store_true")
    args = ap.parse_args()
    models = {}
    for spec in args.model or [f"builtin={ROOT / 'data'}"]:
        name, _, folder = spec.partition("=")
        models[name] = static_encoder(folder)
    if not args.no_teacher:
        models["teacher"] = teacher_encoder()
    rows = run(models, builtin_corpus.evaluation_sets())
    print("| collection | n | method | hit@1 | hit@5 | MRR@10 |")
    print("|---|---:|---|---:|---:|---:|")
    for coll, n, name, m in rows:
        print(f"| {coll} | {n} | {name} | {m['hit@1']:.3f} | {m['hit@5']:.3f} | {m['mrr@10']:.3f} |")


if __name__ == "__main__":
    main()
