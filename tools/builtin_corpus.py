"""Text for training and judging the built-in model, read from files installed on this machine.

Training corpus (`training_units`), read in sorted path order so that a rerun sees the same text:
  - docstrings (module, class, function) of the CPython standard library, parsed with `ast`
    (nothing is imported), without pydoc_data and the test suites;
  - docstrings of the Python packages the system installs in /usr/lib/python3/dist-packages;
  - the documentation Debian packages install in /usr/share/doc (text, Markdown, reST, HTML and
    their .gz forms), without changelogs and copyright files.
numpy is left out wherever it is installed, and so are the manual pages (/usr/share/man) and the
info manuals, which repeat many manual pages: those are the held-apart evaluation text.

Everyday corpus (`everyday_units`, `everyday_pairs`): WordNet 3.0 as Debian's wordnet-base installs
it in /usr/share/wordnet (Princeton's WordNet 3.0 licence: use, copy, modify and distribute
without fee, with its copyright notice): each synset's definition and its example sentences
("Coffee and tea stimulate me"), which are the plain general English the documentation lacks.

Evaluation collections (query, relevant document), each query with exactly one document:
  man    manual pages in /usr/share/man/man1..8 (English only): the NAME line's description is the
         query, the start of the DESCRIPTION section the document;
  docs   CPython's bundled documentation topics (pydoc_data.topics): a paragraph's first sentence
         is the query, the rest of the paragraph the document (inverse cloze);
  numpy  numpy's docstrings: the summary line is the query, the description the document;
  everyday  statements about a person's life and a question asking for each in other words
         (EVERYDAY_PAIRS below, written for this check and for nothing else).
The sentences of the store's own paraphrase test (tests/python/test_recall.py) are kept out of
training as well (`held_out_test_texts`).

Pinned text: what a machine has installed varies (a package installed for some other purpose
brings its documentation and manual pages), so the files read from Debian's folders are only those
of the packages listed in tools/builtin_corpus_pins.txt, at the versions listed there, and the
CPython and numpy versions are pinned beside them (the standard library's docstrings and numpy's
are read too). A machine that lacks a pinned package, or has another version of one, stops the
build with the list of what differs. `python tools/builtin_corpus.py --pin` writes the list anew
from what is installed (which changes the corpus, and so the table).
"""
from __future__ import annotations

import argparse
import ast
import functools
import gzip
import html
import importlib.metadata
import inspect
import platform
import re
import sysconfig
from pathlib import Path

OWN_SOURCE_PACKAGES = ("wordnet",)  # their notes in /usr/share/doc start with these names
WORDNET = Path("/usr/share/wordnet")
WORDNET_PAGE = re.compile(r"\.\dWN(\.gz)?$")
SENT = re.compile(r"(?<=[.!?])\s+(?=[A-Z(\"'])")
WORD = re.compile(r"[A-Za-z]+")
MAX_FILE_BYTES = 400_000
PINS = Path(__file__).resolve().with_name("builtin_corpus_pins.txt")
DPKG_STATUS = Path("/var/lib/dpkg/status")
DPKG_INFO = Path("/var/lib/dpkg/info")
# The Debian folders the corpus and the manual-page collection read.
READ_ROOTS = ("/usr/share/doc/", "/usr/lib/python3/dist-packages/", "/usr/share/man/", "/usr/share/wordnet/")


# ---------------------------------------------------------------- pinned packages

def installed_packages() -> dict[str, tuple[str, str]]:
    """name -> (version, architecture) of every package dpkg holds as installed."""
    out = {}
    for para in DPKG_STATUS.read_text(encoding="utf-8", errors="replace").split("\n\n"):
        fields = {}
        for line in para.splitlines():
            if line[:1] not in (" ", "\t") and ": " in line:
                name, value = line.split(": ", 1)
                fields[name] = value.strip()
        if fields.get("Status") == "install ok installed" and "Package" in fields:
            out[fields["Package"]] = (fields.get("Version", ""), fields.get("Architecture", ""))
    return out


def package_files(name: str, arch: str) -> list[str]:
    """The paths a package installed, from dpkg's own list (directories included)."""
    for listing in (DPKG_INFO / f"{name}:{arch}.list", DPKG_INFO / f"{name}.list"):
        if listing.is_file():
            return listing.read_text(encoding="utf-8", errors="replace").splitlines()
    return []


def _read_pins() -> tuple[dict[str, str], dict[str, str]]:
    """(tools: python/numpy -> version, Debian package -> version) from the pins file."""
    if not PINS.is_file():
        raise SystemExit(f"{PINS} is missing: write it with `python {Path(__file__).name} --pin`")
    tools, debs = {}, {}
    for number, line in enumerate(PINS.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 3 or fields[0] not in ("deb", "tool"):
            raise SystemExit(f"{PINS}:{number}: expected 'deb|tool NAME VERSION', got {line!r}")
        kind, name, version = fields
        (debs if kind == "deb" else tools)[name] = version
    return tools, debs


def _tool_versions() -> dict[str, str]:
    return {"python": platform.python_version(), "numpy": importlib.metadata.version("numpy")}


@functools.cache
def pinned_files() -> frozenset[str]:
    """Every file under READ_ROOTS that a pinned package installed. Stops with the list of what
    differs when this machine does not hold exactly the pinned versions."""
    tools, debs = _read_pins()
    installed = installed_packages()
    here = _tool_versions()
    problems = [f"{name} {version} is pinned, {here.get(name)} runs here"
                for name, version in tools.items() if here.get(name) != version]
    missing = sorted(n for n in debs if n not in installed)
    other = sorted(n for n in debs if n in installed and installed[n][0] != debs[n])
    if missing:
        problems.append("not installed: " + " ".join(f"{n}={debs[n]}" for n in missing))
    if other:
        problems.append("other versions: " + ", ".join(f"{n} {installed[n][0]} (pinned {debs[n]})" for n in other))
    if problems:
        raise SystemExit("the corpus is pinned to other software than this machine holds "
                         f"({PINS.name}):\n  " + "\n  ".join(problems) +
                         f"\ninstall the pinned versions, or pin anew with `python {Path(__file__).name} --pin` "
                         "(a new corpus, so a new table)")
    files = set()
    for name in debs:
        files.update(p for p in package_files(name, installed[name][1]) if p.startswith(READ_ROOTS))
    return frozenset(files)


def _may_be_read(path: str) -> bool:
    """Whether a reader below may take text from this installed path (a package that installs
    only its copyright and changelog gives no text, so it is not pinned)."""
    if path.startswith("/usr/share/doc/"):
        return _doc_file_name(path.rsplit("/", 1)[-1])
    if path.startswith("/usr/lib/python3/dist-packages/"):
        return path.endswith(".py")
    if path.startswith("/usr/share/man/man"):
        return True
    return path.startswith("/usr/share/wordnet/")


def write_pins() -> None:
    """Pins the packages installed now that put a file a reader may take text from, and this
    Python and numpy."""
    installed = installed_packages()
    lines = ["# Written by `python tools/builtin_corpus.py --pin`: the software whose text the built-in",
             "# model's corpus and its manual-page collection read (kind, name, version).",
             *(f"tool {name} {version}" for name, version in _tool_versions().items())]
    for name in sorted(installed):
        version, arch = installed[name]
        if any(_may_be_read(p) for p in package_files(name, arch)):
            lines.append(f"deb {name} {version}")
    PINS.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"{PINS}: {len(lines) - 2} entries")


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


def _doc_file_name(name: str) -> bool:
    """Whether a file of /usr/share/doc is read, by its name: text, Markdown, reST, HTML, READMEs
    and FAQs and their .gz forms, without changelogs and copyright files."""
    name = name.lower()
    if name.startswith(("changelog", "copyright")) or "changelog" in name:
        return False
    base = name[:-3] if name.endswith(".gz") else name
    return base.endswith((".txt", ".md", ".rst", ".html", ".htm")) or base.startswith(("readme", "faq"))


def _read_doc_file(path: Path) -> str | None:
    name = path.name.lower()
    if not _doc_file_name(name):
        return None
    base = name[:-3] if name.endswith(".gz") else name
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
    pinned = pinned_files()
    deb_docs = [d for p in _python_files(Path("/usr/lib/python3/dist-packages"), {"tests", "test"})
                if str(p) in pinned for d in _docstrings(p)]
    share = Path("/usr/share/doc")
    share_docs = []
    if share.is_dir():
        for p in sorted(share.rglob("*")):
            # WordNet is read from its database by the everyday source; its package notes stay out.
            if p.relative_to(share).parts[0].startswith(OWN_SOURCE_PACKAGES) or str(p) not in pinned:
                continue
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


# ---------------------------------------------------------------- everyday English (WordNet)

_WN_ATTRIBUTION = re.compile(r'"\s*-+\s*[A-Z][^"]*$')


def wordnet_synsets(root: Path = WORDNET) -> list[tuple[list[str], str, list[str]]]:
    """(lemmas, definition, example sentences) of every synset, in file order (noun, verb,
    adjective, adverb)."""
    if not (root / "data.noun").is_file():
        raise SystemExit(f"no WordNet database in {root}: install Debian's wordnet-base")
    out = []
    for part in ("noun", "verb", "adj", "adv"):
        for line in (root / f"data.{part}").read_text(encoding="latin-1").splitlines():
            if line.startswith("  ") or " | " not in line:
                continue  # the licence header
            head, gloss = line.split(" | ", 1)
            fields = head.split()
            count = int(fields[3], 16)
            lemmas = [re.sub(r"\(\w+\)$", "", fields[4 + 2 * i]).replace("_", " ") for i in range(count)]
            definition, examples = [], []
            for piece in gloss.strip().split("; "):
                piece = piece.strip()
                if piece.startswith('"'):
                    text = _WN_ATTRIBUTION.sub("", piece).strip().strip('"').strip()
                    if text:
                        examples.append(text)
                elif not examples:
                    definition.append(piece)
            out.append((lemmas, "; ".join(definition), examples))
    return out


def everyday_units(exclude_keys: set[str], synsets=None) -> list[str]:
    """Deduplicated WordNet example sentences and definitions ("lemma: definition") of at least
    four words, without evaluation text."""
    seen = set(exclude_keys)
    units = []
    for lemmas, definition, examples in (synsets if synsets is not None else wordnet_synsets()):
        pieces = list(examples)
        if definition:
            pieces.append(f"{lemmas[0]}: {definition}")
        for piece in pieces:
            if len(WORD.findall(piece)) < 4:
                continue
            k = key(piece)
            if k and k not in seen:
                seen.add(k)
                units.append(piece)
    return units


def everyday_pairs(exclude_keys: set[str], synsets=None) -> list[tuple[str, str]]:
    """(definition, the synset's words and its examples) for every synset with an example: the
    example uses the word, the definition says what it means in other words."""
    seen: set[str] = set()
    pairs = []
    for lemmas, definition, examples in (synsets if synsets is not None else wordnet_synsets()):
        if not examples or len(WORD.findall(definition)) < 3:
            continue
        doc = ", ".join(lemmas) + ". " + " ".join(e if e.endswith((".", "!", "?")) else e + "." for e in examples)
        kq = key(definition)
        if kq in seen or kq in exclude_keys or any(key(e) in exclude_keys for e in examples):
            continue
        seen.add(kq)
        pairs.append((definition, doc))
    return pairs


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
    pinned = pinned_files()
    pages = []
    for sec in range(1, 9):
        folder = root / f"man{sec}"
        if folder.is_dir():
            # The cloud SDK's thousands of generated pages would be most of the set; leave them out.
            # WordNet's pages (section suffix "WN") come with the everyday training source: they
            # are neither held-apart text nor part of the set measured before that source came.
            pages += [p for p in sorted(folder.iterdir())
                      if str(p) in pinned and p.is_file() and not p.name.startswith("gcloud")
                      and not WORDNET_PAGE.search(p.name)]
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


# A statement a person might ask their assistant to remember, and a later question for it that
# says the same in other words. Written for this check; kept out of every training text.
EVERYDAY_PAIRS = [
    ("My brother moved to Denver last spring for a new job.", "Which city did my sibling relocate to for work?"),
    ("The kitchen faucet has been dripping since Sunday.", "What is leaking in the house?"),
    ("I take my blood pressure pill every morning with breakfast.", "When do I take my medication?"),
    ("Our landlord raised the rent by fifty dollars starting in March.",
     "How much more will the apartment cost each month?"),
    ("Maya is afraid of spiders and won't go into the basement.", "What creature frightens Maya?"),
    ("The library books are due back on the twentieth.", "When do I have to return the borrowed books?"),
    ("I parked the car on level three of the airport garage.", "Where did I leave the vehicle?"),
    ("Tom prefers tea over coffee in the afternoon.", "Which hot drink does Tom like later in the day?"),
    ("The plumber is coming Thursday to fix the water heater.", "When will someone repair the boiler?"),
    ("My daughter scored a goal in her soccer match on Saturday.", "What happened at my child's football game?"),
    ("I lost my reading glasses somewhere in the living room.", "Where might my spectacles be?"),
    ("The neighbours are throwing a barbecue in their backyard this weekend.", "Is there a cookout next door soon?"),
    ("Anna is vegetarian and never eats meat or fish.", "What diet does Anna follow?"),
    ("The gym closes at ten on weeknights.", "How late is the fitness centre open during the week?"),
    ("Our flight home was cancelled because of the snowstorm.", "Why didn't we fly back?"),
    ("My favourite restaurant downtown serves the best ramen.", "Where do I like to eat noodle soup?"),
    ("Dad had knee surgery and needs crutches for six weeks.", "Why is my father walking with support?"),
    ("The electricity bill was unusually high last month.", "Which utility cost went up recently?"),
    ("We adopted a grey kitten named Pepper from the shelter.", "What is the name of our new cat?"),
    ("I need to buy milk, eggs and bread on the way home.", "What groceries should I pick up?"),
    ("The garden tomatoes are finally ripe and ready to pick.", "Which vegetables can be harvested now?"),
    ("My phone screen cracked when I dropped it on the sidewalk.", "What happened to my mobile?"),
    ("Laura speaks fluent Spanish because she grew up in Mexico.", "Which language does Laura know well?"),
    ("The wedding reception will be held at a vineyard near the coast.",
     "Where is the marriage celebration taking place?"),
    ("I usually go jogging along the river before work.", "Where do I run in the mornings?"),
    ("Our team meeting was moved from Monday to Wednesday afternoon.", "When is the group meeting now?"),
    ("The babysitter charges fifteen dollars an hour.", "How much does the childcare cost?"),
    ("My grandfather served in the navy for twenty years.", "What was grandpa's military career?"),
    ("I can't eat bread because I have celiac disease.", "Why do I avoid gluten?"),
    ("The heating in the bedroom stopped working last night.", "Which room is cold because the radiator failed?"),
    ("Sam is saving money to buy a motorcycle next summer.", "What vehicle does Sam want to purchase?"),
    ("I planted tulip bulbs along the front fence in October.", "What flowers did I put in the ground in autumn?"),
    ("The concert tickets cost eighty dollars each.", "How expensive were the seats for the show?"),
    ("My cousin is pregnant and expecting twins in August.", "When are my relative's babies due?"),
    ("Chris broke his arm while skiing in the Alps.", "How did Chris get injured?"),
    ("We keep the spare house key under the flower pot by the door.", "Where is the extra key hidden?"),
    ("The toddler naps for two hours after lunch.", "How long does the little one sleep in the afternoon?"),
    ("I'm training for a marathon in October.", "What race am I preparing for?"),
    ("The bakery on the corner sells fresh croissants every morning.", "Where can I get pastries nearby?"),
    ("Jenny works night shifts as a nurse at the hospital.", "What is Jenny's job?"),
    ("My car insurance renews automatically at the end of the year.", "When is the auto policy renewed?"),
    ("The washing machine makes a loud banging noise during the spin cycle.",
     "Which appliance is making strange sounds?"),
    ("I promised to help Mark move his furniture on Saturday.", "What did I agree to do for Mark at the weekend?"),
    ("Our holiday in Greece was booked for the second week of July.", "When is our vacation abroad?"),
    ("The kids love building sandcastles at the beach.", "What do the children enjoy doing by the sea?"),
    ("I switched to decaf because caffeine keeps me awake.", "Why did I stop drinking regular coffee?"),
    ("My mother's maiden name is Kowalski.", "What was mom's family name before she married?"),
    ("The roof leaks whenever it rains heavily.", "What happens to the ceiling in a storm?"),
    ("Peter owes me forty dollars for the taxi ride.", "How much money does Peter need to pay back?"),
    ("I'm learning to bake sourdough at home.", "What kind of loaf am I trying to make?"),
    ("The school play is on Thursday evening in the gym.", "When is the children's theatre performance?"),
    ("Lisa is lactose intolerant, so she drinks oat milk.", "Why does Lisa avoid dairy?"),
    ("We repainted the hallway a pale shade of blue.", "What colour are the corridor walls now?"),
    ("My laptop battery only lasts about an hour now.", "What is wrong with my computer's power?"),
    ("The bus to work leaves the stop at seven fifteen.", "What time is my commute ride?"),
    ("Uncle Joe tells the same fishing story at every family dinner.", "Which relative keeps repeating a tale?"),
    ("I donated my old winter coats to the charity shop.", "Where did my used clothes go?"),
    ("Our basement flooded during the spring storms.", "What damage did the house suffer from water?"),
    ("Emma sneezes constantly around cats, so she visits only briefly.", "Why are Emma's visits short?"),
    ("The recipe calls for two cups of flour and a pinch of salt.", "How much flour do I need for the dish?"),
    ("I hurt my back lifting boxes in the garage.", "What caused my back pain?"),
    ("My son wants a red bicycle for his birthday.", "What present does my boy hope to get?"),
    ("The hotel room has a balcony overlooking the harbour.", "What view does our accommodation have?"),
    ("We play board games with friends every Friday night.", "What do we do with our friends at the end of the week?"),
    ("The printer at home is out of black ink.", "Why can't I print documents?"),
    ("Grandpa grows his own strawberries in the greenhouse.", "Where does my grandfather raise fruit?"),
    ("I have a job interview at the bank next Tuesday.", "When am I meeting a potential employer?"),
    ("The cat knocked a vase off the shelf and it shattered.", "What did the pet break?"),
    ("My neighbour plays the drums late at night.", "Who makes noise in the evening?"),
    ("We're out of dish soap and paper towels.", "Which household supplies have run out?"),
    ("Ben is colour blind and cannot tell red from green.", "What vision problem does Ben have?"),
    ("I keep my passport in the top drawer of the desk.", "Where is my travel document stored?"),
]


def everyday_eval_pairs() -> list[tuple[str, str]]:
    """(question, statement): the question is the query, its statement the one relevant document."""
    return [(q, s) for s, q in EVERYDAY_PAIRS]


def evaluation_sets() -> dict[str, list[tuple[str, str]]]:
    return {"man": man_pairs(), "docs": docs_pairs(), "numpy": numpy_pairs(), "everyday": everyday_eval_pairs()}


def held_out_test_texts() -> list[str]:
    """The memories and paraphrases of the store's paraphrase test, read from the test file."""
    path = Path(__file__).resolve().parent.parent / "tests" / "python" / "test_recall.py"
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "MEMORIES" for t in node.targets):
            return [text for pair in ast.literal_eval(node.value) for text in pair]
    raise SystemExit(f"{path}: no MEMORIES list")


def evaluation_keys(sets: dict[str, list[tuple[str, str]]]) -> set[str]:
    """Every sentence of every evaluation text, as training must not see them."""
    keys = set()
    for pairs in sets.values():
        for q, d in pairs:
            for text in (q, d):
                keys.add(key(text))
                keys.update(key(s) for s in SENT.split(text))
    for text in held_out_test_texts():
        keys.add(key(text))
    keys.discard("")
    return keys


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description="The built-in model's pinned corpus")
    ap.add_argument("--pin", action="store_true", help="pin the installed packages, Python and numpy")
    if ap.parse_args().pin:
        write_pins()
    else:
        print(f"{len(pinned_files())} pinned files; this machine holds the pinned versions")
