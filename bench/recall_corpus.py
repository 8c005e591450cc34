"""Real text for the recall benchmarks, shipped offline inside Python packages.

Memories are the distinct sentences (30-400 characters) of CPython's bundled documentation
topics (pydoc_data.topics) and of the docstrings of numpy, sympy, scipy, networkx and a few
standard-library and tooling packages, in that order: real prose nobody here wrote, no string
repeated (exact duplicates are dropped). Query/passage pairs are those of
tools/retrieval_check.py (inverse cloze on the documentation topics; numpy's one-line summary
against the rest of its description).

Walking every submodule of those packages takes minutes, so the sentences are cached in
/tmp/velmoradb-bench-corpus.json (delete it to rebuild).
"""
from __future__ import annotations

import contextlib
import importlib
import inspect
import io
import json
import pkgutil
import re
import sys
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path("/tmp/velmoradb-bench-corpus.json")
SENT = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")
PACKAGES = ("numpy", "sympy", "scipy", "networkx", "email", "asyncio", "logging", "tkinter",
            "idlelib", "lib2to3", "distutils", "xml", "http", "unittest", "multiprocessing",
            "setuptools", "pygments", "rich", "pydantic", "huggingface_hub", "aiohttp")


def _walk_docs(mod, add) -> None:
    root = mod.__name__.split(".")[0]
    objs = [mod]
    for obj in list(vars(mod).values()):
        if inspect.isclass(obj) or inspect.isfunction(obj) or inspect.isbuiltin(obj):
            if str(getattr(obj, "__module__", "") or "").startswith(root):
                objs.append(obj)
                if inspect.isclass(obj):
                    objs += [m for m in vars(obj).values()
                             if inspect.isfunction(m) or inspect.ismethoddescriptor(m)]
    for obj in objs:
        doc = inspect.getdoc(obj) if getattr(obj, "__doc__", None) else None
        if doc:
            add(doc)


def add_sentences(text: str, seen: set[str], out: list[str]) -> None:
    """Appends the text's distinct sentences of 30 to 400 characters, code examples left out."""
    for para in text.split("\n\n"):
        para = " ".join(para.split())
        if "   " in para or para.startswith((">>>", "...")):
            continue
        for s in SENT.split(para):
            if 30 <= len(s) <= 400 and s not in seen:
                seen.add(s)
                out.append(s)


def _build() -> list[str]:
    warnings.filterwarnings("ignore")
    seen: set[str] = set()
    out: list[str] = []

    def add(text: str) -> None:
        add_sentences(text, seen, out)

    import pydoc_data.topics as topics
    for text in topics.topics.values():
        add(text)
    for pkg in PACKAGES:
        try:
            top = importlib.import_module(pkg)
        except Exception:
            continue
        names = [pkg]
        if hasattr(top, "__path__"):
            names += [m.name for m in pkgutil.walk_packages(top.__path__, pkg + ".", onerror=lambda _: None)
                      if "test" not in m.name]
        for name in names:
            try:
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    mod = importlib.import_module(name)
            except BaseException:
                continue
            _walk_docs(mod, add)
    return out


def all_sentences() -> list[str]:
    if CACHE.exists():
        return json.loads(CACHE.read_text())
    texts = _build()
    CACHE.write_text(json.dumps(texts))
    return texts


def sentences(n: int) -> list[str]:
    """The first n distinct sentences; raises when the packages hold fewer."""
    texts = all_sentences()
    if len(texts) < n:
        raise SystemExit(f"corpus holds {len(texts)} distinct sentences, {n} asked")
    return texts[:n]


def query_pairs() -> list[tuple[str, str, str]]:
    """(set, query, passage) from the documentation-topic and numpy sets of tools/builtin_corpus.py
    (the pairs tools/retrieval_check.py measures the built-in model on)."""
    sys.path.insert(0, str(ROOT / "tools"))
    import builtin_corpus as bc
    return [("docs", q, d) for q, d in bc.docs_pairs()] + [("numpy", q, d) for q, d in bc.numpy_pairs()]


if __name__ == "__main__":
    print(len(all_sentences()), "sentences;", len(query_pairs()), "pairs")
