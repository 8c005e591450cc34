"""Text for training and judging the built-in model, read from files installed on this machine.

Training corpus (`training_units`), read in sorted path order so that a rerun sees the same text:
  - docstrings (module, class, function) of the CPython standard library, parsed with `ast`
    (nothing is imported), without pydoc_data and the test suites;
  - docstrings of the Python packages the system installs in /usr/lib/python3/dist-packages;
  - the documentation Debian packages install in /usr/share/doc (text, Markdown, reST, HTML and
    their .gz forms), without changelogs and copyright files.
numpy is left out wherever it is installed, and so are the manual pages (/usr/share/man) and the
info manuals, which repeat many manual pages: those are the held-apart evaluation text.

Evaluation collections (query, relevant document), each query with exactly one document:
  man    manual pages in /usr/share/man/man1..8 (English only): the NAME line's description is the
         query, the start of the DESCRIPTION section the document;
  docs   CPython's bundled documentation topics (pydoc_data.topics): a paragraph's first sentence
         is the query, the rest of the paragraph the document (inverse cloze);
  numpy  numpy's docstrings: the summary line is the query, the description the document.
"""
from __future__ import annotations

import ast
import gzip
import html
import inspect
import re
import sysconfig
from pathlib import Path

SENT = re.compile(r"(?<=[.!?])\s+(?=[A-Z(\"'])")
WORD = re.compile(r"[A-Za-z]+")
MAX_FILE_BYTES = 400_000


def normalise(text: str) -> str:
    return " ".join(text.split())


def key(text: str) -> str:
    return " ".join(WORD.findall(text.lower()))


def prose_like(text: str) -> bool:
    """A paragraph worth training on: mostly words, few code or table characters."""
    if len(text) < 25:
        return False
    words = WORD.findall(text)
    if len(words) < 5:
        return False
    letters = sum(len(w) for w in words)
    if letters < 0.6 * len(text):
        return False
    code = sum(text.count(c) for c in "{}[]<>=;|$#_\\@")
    return code <= 0.03 * len(text)


# ---------------------------------------------------------------- training sources

def _docstrings(path: Path) -> list[str]:
    try:
        tree = ast.parse(path.read_bytes(), filename=str(path))
    except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError):
        return []
    out = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            doc = ast.get_docstring(node, clean=True)
            if doc:
                out.append(doc)
    return out


def _python_files(root: Path, skip_parts: set[str]) -> list[Path]:
    if not root.is_dir():
        return []
    files = []
    for p in sorted(root.rglob("*.py")):
        rel = p.relative_to(root).parts
        if skip_parts.intersection(rel) or any(part.startswith("numpy") for part in rel):
            continue
        files.append(p)
    return files


def _read_doc_file(path: Path) -> str | None:
    name = path.name.lower()
    if name.startswith(("changelog", "copyright")) or "changelog" in name:
        return None
    base = name[:-3] if name.endswith(".gz") else name
    if not (base.endswith((".txt", ".md", ".rst", ".html", ".htm")) or base.startswith(("readme", "faq"))):
        return None
    try:
        raw = gzip.open(path).read(MAX_FILE_BYTES) if name.endswith(".gz") else path.read_bytes()[:MAX_FILE_BYTES]
        text = raw.decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError):
        return None
    if base.endswith((".html", ".htm")):
        text = re.sub(r"(?is)<(script|style)\b.*?</\1>", " ", text)
        text = re.sub(r"(?i)</?(p|div|br|li|h\d|pre|tr|table|dd|dt)\b[^>]*>", "\n\n", text)
        text = html.unescape(re.sub(r"<[^>]+>", " ", text))
    return text


def _paragraphs(text: str) -> list[str]:
    return [normalise(p) for p in re.split(r"\n\s*\n", text)]


def training_sources() -> list[tuple[str, list[str]]]:
    """(source name, documents) in a fixed order."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    skip = {"site-packages", "dist-packages", "pydoc_data", "test", "tests", "idle_test"}
    py_docs = [d for p in _python_files(stdlib, skip) for d in _docstrings(p)]
    deb_docs = [d for p in _python_files(Path("/usr/lib/python3/dist-packages"), {"tests", "test"})
                for d in _docstrings(p)]
    share = Path("/usr/share/doc")
    share_docs = []
    if share.is_dir():
        for p in sorted(share.rglob("*")):
            if p.is_file() and not p.is_symlink():
                text = _read_doc_file(p)
                if text:
                    share_docs.append(text)
    return [("cpython-docstrings", py_docs), ("debian-python-docstrings", deb_docs),
            ("usr-share-doc", share_docs)]


def training_units(exclude_keys: set[str], max_words: int = 64,
                   sources: list[tuple[str, list[str]]] | None = None) -> tuple[list[str], dict[str, int]]:
    """Deduplicated sentences and short paragraphs, without any text that an evaluation set holds.

    Returns the units and, per source, how many it contributed."""
    seen = set(exclude_keys)
    units: list[str] = []
    counts: dict[str, int] = {}
    for source, docs in (sources if sources is not None else training_sources()):
        before = len(units)
        for doc in docs:
            for para in _paragraphs(doc):
                if not prose_like(para):
                    continue
                sents = [s for s in SENT.split(para) if len(WORD.findall(s)) >= 4]
                pieces = list(sents)
                if 1 < len(sents) and len(para.split()) <= max_words:
                    pieces.append(para)
                for piece in pieces:
                    if len(piece.split()) > max_words:
                        continue
                    k = key(piece)
                    if k and k not in seen:
                        seen.add(k)
                        units.append(piece)
        counts[source] = len(units) - before
    return units, counts


PAIR_DOC_WORDS = 120


def _docstring_pair(doc: str) -> list[tuple[str, str]]:
    paras = [p for p in (normalise(p) for p in re.split(r"\n\s*\n", doc)) if p]
    if len(paras) < 2:
        return []
    rest = " ".join(p for p in paras[1:] if prose_like(p))
    if len(paras[0]) < 20 or len(rest) < 60:
        return []
    return [(paras[0], " ".join(rest.split()[:PAIR_DOC_WORDS]))]


def _paragraph_pairs(doc: str) -> list[tuple[str, str]]:
    out = []
    for para in _paragraphs(doc):
        if not prose_like(para):
            continue
        sents = SENT.split(para)
        if len(sents) >= 3 and len(sents[0]) >= 30:
            out.append((sents[0], " ".join(" ".join(sents[1:]).split()[:PAIR_DOC_WORDS])))
    return out


def training_pairs(exclude_keys: set[str],
                   sources: list[tuple[str, list[str]]] | None = None) -> tuple[list[tuple[str, str]], dict[str, int]]:
    """(query-like text, document) pairs from the training sources: a docstring's summary and the
    start of its description; a documentation paragraph's first sentence and the rest of it. A
    pair is dropped when its query was seen before or any of its sentences is evaluation text.

    Returns the pairs and, per source, how many it contributed."""
    seen: set[str] = set()
    pairs: list[tuple[str, str]] = []
    counts: dict[str, int] = {}
    for source, docs in (sources if sources is not None else training_sources()):
        before = len(pairs)
        split = _docstring_pair if source.endswith("docstrings") else _paragraph_pairs
        for doc in docs:
            for q, d in split(doc):
                kq = key(q)
                if not kq or kq in seen or kq in exclude_keys or key(d) in exclude_keys:
                    continue
                if any(key(s) in exclude_keys for s in SENT.split(d)):
                    continue
                seen.add(kq)
                pairs.append((q, d))
        counts[source] = len(pairs) - before
    return pairs, counts


# ---------------------------------------------------------------- evaluation collections

_ROFF_ESC = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),
    (re.compile(r"\\s[-+]?\d"), ""),
    (re.compile(r"\\\*(\[[^\]]*\]|\(..|.)"), ""),
    (re.compile(r"\\\((em|en|hy)"), "-"),
    (re.compile(r"\\\((lq|rq|oq|cq|dq)"), '"'),
    (re.compile(r"\\\(.."), " "),
    (re.compile(r"\\\[[^\]]*\]"), " "),
    (re.compile(r"\\[-]"), "-"),
    (re.compile(r"\\e"), "\\\\"),
    (re.compile(r"\\[&|^,/c%]"), ""),
    (re.compile(r"\\ "), " "),
    (re.compile(r"\\."), ""),
]
_TEXT_MACROS = re.compile(r"^\.(B|I|BI|BR|IB|IR|RB|RI|SM|SB)\s+(.*)$")


def _roff_text(line: str) -> str:
    for pat, rep in _ROFF_ESC:
        line = pat.sub(rep, line)
    return line


def _man_sections(src: str) -> dict[str, list[str]]:
    """Section name -> paragraphs of plain text."""
    sections: dict[str, list[str]] = {}
    cur = None
    para: list[str] = []

    def flush():
        if cur is not None and para:
            sections[cur].append(normalise(" ".join(para)))
        para.clear()

    for line in src.split("\n"):
        if line.startswith(('.\\"', "'\\\"", '.\\\\"')):
            continue
        if line.startswith(".SH") or line.startswith(".Sh"):
            flush()
            cur = normalise(_roff_text(line[3:]).replace('"', "")).upper()
            sections.setdefault(cur, [])
            continue
        if line.startswith((".", "'")):
            m = _TEXT_MACROS.match(line)
            if m:
                para.append(_roff_text(m.group(2).replace('"', "")))
            elif re.match(r"^[.'](PP|LP|P|TP|IP|HP|sp|br)\b", line):
                flush()
            continue
        para.append(_roff_text(line))
    flush()
    return sections


def man_pairs(limit: int = 600) -> list[tuple[str, str]]:
    root = Path("/usr/share/man")
    pages = []
    for sec in range(1, 9):
        folder = root / f"man{sec}"
        if folder.is_dir():
            # The cloud SDK's thousands of generated pages would be most of the set; leave them out.
            pages += [p for p in sorted(folder.iterdir()) if p.is_file() and not p.name.startswith("gcloud")]
    pairs = []
    seen_q = set()
    for p in pages:
        try:
            src = (gzip.open(p).read() if p.name.endswith(".gz") else p.read_bytes()).decode("utf-8", "replace")
        except (OSError, EOFError):
            continue
        secs = _man_sections(src)
        name = " ".join(secs.get("NAME", []))
        if " - " not in name:
            continue
        query = name.split(" - ", 1)[1].strip()
        words = []
        for para in secs.get("DESCRIPTION", []):
            if prose_like(para):
                words += para.split()
            if len(words) >= 30:
                break
        if len(WORD.findall(query)) < 3 or len(words) < 20 or key(query) in seen_q:
            continue
        seen_q.add(key(query))
        pairs.append((query, " ".join(words[:150])))
    step = max(1, len(pairs) // limit)
    return pairs[::step][:limit]


def docs_pairs(limit: int = 600) -> list[tuple[str, str]]:
    import pydoc_data.topics as topics

    pairs = []
    for name in sorted(topics.topics):
        for para in topics.topics[name].split("\n\n"):
            para = normalise(para)
            if "   " in para or para.startswith((">>>", "...")):
                continue
            sents = SENT.split(para)
            if len(sents) >= 3 and len(sents[0]) >= 30:
                pairs.append((sents[0], " ".join(sents[1:])))
    step = max(1, len(pairs) // limit)
    return pairs[::step][:limit]


def numpy_pairs(limit: int = 600) -> list[tuple[str, str]]:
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
        while lines and (not lines[0].strip() or re.match(r"^[\w.]+\(.*\)", lines[0])):
            lines.pop(0)
        if not lines:
            continue
        summary = lines[0].strip()
        rest = "\n".join(lines[1:]).split("Parameters\n----------")[0].split("Returns\n-------")[0]
        rest = normalise(rest)
        if len(summary) >= 20 and len(rest) >= 60:
            pairs.append((summary, rest))
    return pairs[:limit]


def evaluation_sets() -> dict[str, list[tuple[str, str]]]:
    return {"man": man_pairs(), "docs": docs_pairs(), "numpy": numpy_pairs()}


def evaluation_keys(sets: dict[str, list[tuple[str, str]]]) -> set[str]:
    """Every sentence of every evaluation text, as training must not see them."""
    keys = set()
    for pairs in sets.values():
        for q, d in pairs:
            for text in (q, d):
                keys.add(key(text))
                keys.update(key(s) for s in SENT.split(text))
    keys.discard("")
    return keys
