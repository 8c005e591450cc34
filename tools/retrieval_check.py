"""Small retrieval check: the built-in 64-d model against its teacher (MiniLM-L6).

Real text nobody here wrote, shipped offline with Python packages:
  docs   CPython's bundled documentation topics (pydoc_data.topics): each paragraph of at
         least three sentences becomes a document; its first sentence, removed from it, is
         the query (an inverse-cloze task).
  numpy  numpy's docstrings: the one-line summary is the query, the rest of the docstring's
         description (before "Parameters") is the document.
Each query has exactly one relevant document among all documents of its set. Reported:
recall@1, recall@10 and MRR (cosine similarity, exhaustive search).

The built-in vectors come from model2vec's StaticModel on data/ (equal to our runtime's
within 1e-5, as the parity test pins). Run:
    HF_HUB_OFFLINE=1 python tools/retrieval_check.py [--limit N]
"""
from __future__ import annotations

import argparse
import inspect
import re
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

SENT = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")


def docs_pairs() -> list[tuple[str, str]]:
    import pydoc_data.topics as topics

    pairs = []
    for text in topics.topics.values():
        for para in text.split("\n\n"):
            para = " ".join(para.split())
            if "   " in para or para.startswith((">>>", "...")):
                continue
            sents = SENT.split(para)
            if len(sents) >= 3 and len(sents[0]) >= 30:
                pairs.append((sents[0], " ".join(sents[1:])))
    return pairs


def numpy_pairs() -> list[tuple[str, str]]:
    import numpy

    pairs = []
    seen = set()
    for name in sorted(dir(numpy)):
        obj = getattr(numpy, name, None)
        doc = inspect.getdoc(obj) if obj is not None else None
        if not doc or id(obj) in seen:
            continue
        seen.add(id(obj))
        lines = doc.split("\n")
        # Skip a leading call signature line.
        while lines and (not lines[0].strip() or re.match(r"^[\w.]+\(.*\)", lines[0])):
            lines.pop(0)
        if not lines:
            continue
        summary = lines[0].strip()
        rest = "\n".join(lines[1:]).split("Parameters\n----------")[0].split("Returns\n-------")[0]
        rest = " ".join(rest.split())
        if len(summary) >= 20 and len(rest) >= 60:
            pairs.append((summary, rest))
    return pairs


def metrics(q: np.ndarray, d: np.ndarray) -> dict[str, float]:
    sims = q @ d.T
    target = np.arange(len(q))
    ranks = (sims > sims[target, target][:, None]).sum(1)
    return {"recall@1": float((ranks < 1).mean()), "recall@10": float((ranks < 10).mean()),
            "mrr": float((1.0 / (ranks + 1)).mean())}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=1000)
    args = ap.parse_args()
    from model2vec import StaticModel
    from minilm_teacher import MiniLM

    student = StaticModel.from_pretrained(str(ROOT / "data"))
    teacher = MiniLM()
    rows = []
    for name, pairs in (("docs", docs_pairs()), ("numpy", numpy_pairs())):
        pairs = pairs[: args.limit]
        qs = [p[0] for p in pairs]
        ds = [p[1] for p in pairs]
        for model_name, enc in (("builtin-64d", lambda t: student.encode(t)),
                                ("teacher-MiniLM-L6-384d", lambda t: teacher.encode(t))):
            m = metrics(np.asarray(enc(qs)), np.asarray(enc(ds)))
            rows.append((name, len(pairs), model_name, m))
            print(f"{name:6s} n={len(pairs):5d} {model_name:24s} "
                  f"R@1={m['recall@1']:.3f} R@10={m['recall@10']:.3f} MRR={m['mrr']:.3f}", flush=True)


if __name__ == "__main__":
    main()
