"""Real text for the recall benchmarks, shipped offline inside Python packages.

Memories are the distinct sentences (30-400 characters) of CPython's bundled documentation
topics (pydoc_data.topics) and of the docstrings of numpy, sympy, scipy, networkx and a few
standard-library and tooling packages, in that order: real prose nobody here wrote, no string
repeated (exact duplicates are dropped). Query/passage pairs are those of
tools/retrieval_check.py (inverse cloze on the documentation topics; numpy's one-line summary
against the rest of its description).

Walking every submodule of those packages takes minutes, so the sentences are cached in the
temporary folder (TMPDIR, else the system's), in a file named for this user and for what the
corpus is built from (the Python version, the packages' versions and this file's own text), so
that another environment or another user never reads a corpus it did not build. Only a file
this user owns is read; it is written whole or not at all. `python3 bench/recall_corpus.py`
builds it if need be and prints its path (bench_extraction reads that file).
"""
from __future__ import annotations

import contextlib
import hashlib
import importlib
import importlib.metadata
import inspect
import io
import json
import os
import pkgutil
import re
import sys
import tempfile
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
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


def cache_path() -> Path:
    """Where this environment's corpus is cached: the temporary folder, a name for this user and
    for everything the sentences depend on."""
    key = hashlib.sha256()
    key.update(sys.version.encode())
    for pkg in PACKAGES:
        try:
            version = importlib.metadata.version(pkg)
        except importlib.metadata.PackageNotFoundError:
            version = "-"
        key.update(f"{pkg}={version};".encode())
    key.update(Path(__file__).read_bytes())
    uid = os.getuid() if hasattr(os, "getuid") else 0
    return Path(tempfile.gettempdir()) / f"velmoradb-bench-corpus-{uid}-{key.hexdigest()[:16]}.json"


def _read_cache(path: Path) -> list[str] | None:
    """The cached sentences, or None when there is no usable file: missing, owned by another
    user, or not a JSON list of strings."""
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    if hasattr(os, "getuid") and st.st_uid != os.getuid():
        return None
    try:
        texts = json.loads(path.read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        return None
    return texts


def all_sentences() -> list[str]:
    path = cache_path()
    texts = _read_cache(path)
    if texts is not None:
        return texts
    texts = _build()
    # Written beside its final name and renamed over it: a reader never meets half a file.
    fd, part = tempfile.mkstemp(prefix=path.name + ".", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(texts, f)
        os.replace(part, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
        raise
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
    print(len(all_sentences()), "sentences;", len(query_pairs()), "pairs", file=sys.stderr)
    print(cache_path())
