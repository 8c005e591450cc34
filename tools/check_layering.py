#!/usr/bin/env python3
"""Checks the include rules of the source tree and names every file and line that breaks one.

Rule 1 (private headers): a header `F/name_internal.hpp` is included only by files inside its
own folder F. The tests of a folder, tests/cpp/<F>/..., count as inside it.

Rule 2 (layers): a file under src/ includes nothing from a higher layer, nor from a sibling of
its own layer. From low to high:

    base < vector, embedder, knowledge < engine < cognition, distributed < py_engine

The subfolders of engine are one layer together. Tests, benchmarks, fuzz targets and tools are
not held to rule 2.

Usage: check_layering.py [--root DIR]   (exit status 1 when a rule is broken)
       check_layering.py --self-test    (runs the checker on small trees of its own)
Python 3 standard library only, and nothing built is read: it runs before any build.
"""

import argparse
import os
import re
import sys
import tempfile

# Folders under src/ by layer; folders sharing a number are siblings and may not include each
# other.
LAYERS = {
    "base": 0,
    "vector": 1,
    "embedder": 1,
    "knowledge": 1,
    "engine": 2,
    "cognition": 3,
    "distributed": 3,
    "py_engine": 4,
}

# The top folders that are read. Rule 2 applies to src/ alone.
SCANNED = ("src", "tests", "bench", "fuzz", "tools")
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".hh", ".cc", ".c", ".inc", ".ipp")

# A directive at the start of a line: `#include "a/b.hpp"` or `#include <a/b.hpp>`. Text after
# the target (a trailing comment) is ignored.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

# Where a quoted include is looked for, after the including file's own folder: the include
# folders of the core and of the C++ tests.
INCLUDE_DIRS = ("src", os.path.join("tests", "cpp"))


def rel(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


def source_files(root):
    for top in SCANNED:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def includes(path):
    """(line number, delimiter, target) of every include directive in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line_no, line in enumerate(f, start=1):
            m = INCLUDE_RE.match(line)
            if m:
                yield line_no, m.group(1), m.group(2).strip()


def resolve(root, includer, delim, target):
    """The included file as a root-relative path, or None for a header outside the tree (the
    standard library, SQLite, fmt, Python...)."""
    candidates = []
    if delim == '"':
        candidates.append(os.path.join(os.path.dirname(includer), target))
    candidates += [os.path.join(root, d, target) for d in INCLUDE_DIRS]
    for c in candidates:
        if os.path.isfile(c):
            return rel(os.path.normpath(c), root)
    # A header not on disk yet still names its folder; one whose first part is a folder of
    # the core is taken as that core header, so that a deleted or misspelled one is still judged.
    first = target.split("/", 1)[0]
    if "/" in target and first in LAYERS:
        return "src/" + target
    return None


def owner_folder(header):
    """The folder whose private header this is: its own folder, as a root-relative path."""
    return header.rsplit("/", 1)[0]


def inside(file, folder):
    """Whether `file` lies in `folder` (src/F) or in that folder's tests (tests/cpp/F)."""
    if file.startswith(folder + "/"):
        return True
    if folder.startswith("src/"):
        return file.startswith("tests/cpp/" + folder[len("src/"):] + "/")
    return False


def layer_folder(path):
    """The layer folder under src/ that `path` belongs to, or None for a path outside src/."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "src":
        return None
    return parts[1]


def check(root):
    """Every broken rule as 'path:line: message', in file order."""
    root = os.path.abspath(root)
    problems = []
    for path in source_files(root):
        file = rel(path, root)
        own_layer = layer_folder(file)
        if own_layer is not None and own_layer not in LAYERS:
            problems.append(f"{file}:1: src/{own_layer} is in no layer of the include order")
            own_layer = None
        for line_no, delim, target in includes(path):
            included = resolve(root, path, delim, target)
            if included is None:
                continue
            if included.endswith("_internal.hpp"):
                folder = owner_folder(included)
                if not inside(file, folder):
                    problems.append(
                        f"{file}:{line_no}: includes {included}, private to {folder} "
                        f"(included only inside {folder} and its tests)"
                    )
            if own_layer is None:
                continue
            their_layer = layer_folder(included)
            if their_layer is None or their_layer == own_layer or their_layer not in LAYERS:
                continue
            if LAYERS[their_layer] > LAYERS[own_layer]:
                relation = "the higher"
            elif LAYERS[their_layer] == LAYERS[own_layer]:
                relation = "its sibling"
            else:
                continue
            problems.append(f"{file}:{line_no}: src/{own_layer} includes {included} from {relation} src/{their_layer}")
    return problems


def self_test():
    """The checker on fake trees: a clean one passes, and each kind of fault is found with its
    file and line. Returns the failures (empty when all is well)."""

    def build(tmp, files):
        for name, text in files.items():
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    clean = {
        "src/base/a.hpp": "#pragma once\n#include <string>\n",
        "src/vector/v.hpp": '#include "base/a.hpp"\n',
        "src/embedder/m_internal.hpp": '#include "embedder/m.hpp"\n',
        "src/embedder/m.hpp": '#include "base/a.hpp"\n',
        "src/embedder/m.cpp": '#include "embedder/m_internal.hpp"\n#include "m_internal.hpp"\n',
        "src/engine/recall/r_internal.hpp": '#include "engine/store/s.hpp"\n',
        "src/engine/recall/r.cpp": '#include "engine/recall/r_internal.hpp"\n#include "vector/v.hpp"\n',
        "src/engine/store/s.hpp": '#include "engine/recall/r.hpp"\n',
        "src/engine/recall/r.hpp": "",
        "src/cognition/c.cpp": '#include "engine/recall/r.hpp"\n#include "knowledge/k.hpp"\n',
        "src/py_engine/p.cpp": '#include <Python.h>\n#include "cognition/c.hpp"\n#include "distributed/d.hpp"\n',
        "tests/cpp/engine/recall/r_test.cpp": '#include "engine/recall/r_internal.hpp"\n',
        "tests/cpp/support/s.hpp": '#include "py_engine/p.hpp"\n',
        "bench/b.cpp": '#include "py_engine/p.hpp"\n',
        # A directive that is commented out is no include.
        "src/base/b.cpp": '// #include "engine/recall/r_internal.hpp"\n',
    }
    # (fake file, its text, the line the checker must name, words the message must hold)
    faults = [
        ("src/engine/learning/l.cpp", '#include <vector>\n#include "engine/recall/r_internal.hpp"\n', 2,
         ["src/engine/recall/r_internal.hpp", "private to src/engine/recall"]),
        ("tests/cpp/engine/index/i_test.cpp", '\n\n#include "engine/recall/r_internal.hpp"\n', 3,
         ["private to src/engine/recall"]),
        ("src/py_engine/q.cpp", '#include "embedder/m_internal.hpp"\n', 1, ["private to src/embedder"]),
        ("bench/c.cpp", '#include "embedder/m_internal.hpp"\n', 1, ["private to src/embedder"]),
        ("src/base/up.cpp", '#include "base/a.hpp"\n#  include "engine/store/s.hpp"\n', 2,
         ["src/base includes src/engine/store/s.hpp from the higher src/engine"]),
        ("src/engine/store/up.cpp", '#include "cognition/c.hpp"\n', 1, ["from the higher src/cognition"]),
        ("src/vector/side.cpp", '#include "embedder/m.hpp"\n', 1, ["from its sibling src/embedder"]),
        ("src/distributed/side.cpp", '#include "cognition/c.hpp"\n', 1, ["from its sibling src/cognition"]),
        ("src/knowledge/gone.cpp", '#include "py_engine/not_there.hpp"\n', 1, ["from the higher src/py_engine"]),
        ("src/extra/x.cpp", "", 1, ["src/extra is in no layer"]),
    ]

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        build(tmp, clean)
        got = check(tmp)
        if got:
            failures.append("clean tree reported:\n  " + "\n  ".join(got))
    for name, text, line, words in faults:
        with tempfile.TemporaryDirectory() as tmp:
            build(tmp, clean)
            build(tmp, {name: text})
            got = check(tmp)
            want_prefix = f"{name}:{line}: "
            hits = [p for p in got if p.startswith(want_prefix) and all(w in p for w in words)]
            if len(got) != 1 or not hits:
                failures.append(f"{name}: wanted one problem at line {line} with {words}, got {got}")
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args(argv)
    if args.self_test:
        failures = self_test()
        for f in failures:
            print(f"check_layering self-test: {f}", file=sys.stderr)
        if failures:
            return 1
        print("check_layering self-test: ok")
        return 0
    problems = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layering: {len(problems)} include(s) break the layering rules", file=sys.stderr)
        return 1
    print("check_layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
