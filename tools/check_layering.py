#!/usr/bin/env python3
"""Checks the include rules of the source tree and names every file and line that breaks one.

Rule 1 (private headers): a header `F/name_internal.hpp` is included only by files inside its
own folder F. The tests of a folder, tests/cpp/<F>/..., count as inside it.

Rule 2 (layers): a file under src/ includes nothing from a higher layer, nor from a sibling of
its own layer. From low to high:

    base < vector, embedder, knowledge < engine < cognition, distributed < py_engine

The subfolders of engine are one layer together for rule 2. Tests, benchmarks, fuzz targets and
tools are not held to rules 2 and 3.

Rule 3 (no cycle between the folders of the engine): inside src/engine/, each folder is a node
(the files directly in src/engine/ are the node src/engine, a subfolder such as
src/engine/recall/state/ is a node of its own), and a file's include of a file in another folder
is an edge. The folders must form layers: no strongly connected component of more than one
folder. The engine value (src/engine/engine.hpp) sits above the owner types it holds (the store's
guards and files, the concerns' shared state) and below every module that takes it whole; the
modules form layers among themselves (src/README.md draws them). A folder that joins a cycle is
reported with the include that closes it. ENGINE_CYCLE_LEFT (empty) may list folders allowed in
a cycle; a listed folder no longer in one is reported too, so the list only shrinks.

Usage: check_layering.py [--root DIR]   (exit status 1 when a rule is broken)
       check_layering.py --engine-graph (prints the folder graph of src/engine/ and its cycles)
       check_layering.py --self-test    (runs the checker on small trees of its own)
Python 3 standard library only, and nothing built is read: it runs before any build.
"""

import os
import re
import sys
import tempfile

import check_main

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

# The engine folders allowed in a cycle of includes (rule 3): none. A folder that joins a cycle
# is reported; the set stays for a change that must land a cycle in steps, and then only shrinks.
ENGINE_CYCLE_LEFT = frozenset()
ENGINE = "src/engine"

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


def check(root, cycle_left=frozenset()):
    """Every broken rule as 'path:line: message': rules 1 and 2 in file order, then rule 3 with
    the folders of `cycle_left` allowed in a cycle."""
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
    return problems + check_engine_cycles(root, cycle_left)


def engine_folder_graph(root):
    """The include edges between the folders of src/engine/: {(from folder, to folder): [the
    'file:line' of each include that makes the edge]}."""
    root = os.path.abspath(root)
    edges = {}
    base = os.path.join(root, *ENGINE.split("/"))
    if not os.path.isdir(base):
        return edges
    for path in source_files(root):
        file = rel(path, root)
        if not file.startswith(ENGINE + "/"):
            continue
        here = owner_folder(file)
        for line_no, delim, target in includes(path):
            included = resolve(root, path, delim, target)
            if included is None or not included.startswith(ENGINE + "/"):
                continue
            there = owner_folder(included)
            if there != here:
                edges.setdefault((here, there), []).append(f"{file}:{line_no}")
    return edges


def strongly_connected(edges):
    """The strongly connected components of the graph, each a sorted list of folders, the
    components in a fixed order (Tarjan's algorithm, iterative)."""
    nodes = sorted({a for a, _ in edges} | {b for _, b in edges})
    succ = {n: sorted(b for (a, b) in edges if a == n) for n in nodes}
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    for start in nodes:
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            if i < len(succ[node]):
                work.append((node, i + 1))
                nxt = succ[node][i]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                comps.append(sorted(comp))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return sorted(comps)


def engine_cycles(root):
    """The components of the engine's folder graph that hold more than one folder, each with
    the edges inside it: [(folders, {(from, to): sites})]."""
    edges = engine_folder_graph(root)
    cycles = []
    for comp in strongly_connected(edges):
        if len(comp) > 1:
            members = set(comp)
            inner = {e: sites for e, sites in edges.items() if e[0] in members and e[1] in members}
            cycles.append((comp, inner))
    return cycles


def check_engine_cycles(root, cycle_left):
    """Rule 3: every edge of a cycle that takes in a folder not in `cycle_left`, and every folder
    of `cycle_left` that is in no cycle any more."""
    problems = []
    cycling = set()
    for comp, inner in engine_cycles(root):
        cycling.update(comp)
        new = set(comp) - set(cycle_left)
        if not new:
            continue
        ring = ", ".join(comp)
        for (a, b), sites in sorted(inner.items()):
            if a in new or b in new:
                more = f" (and {len(sites) - 1} more)" if len(sites) > 1 else ""
                problems.append(f"{sites[0]}: {a} includes from {b}{more}, closing a cycle of folders: {ring}")
    for folder in sorted(set(cycle_left) - cycling):
        problems.append(f"tools/check_layering.py:1: {folder} is in no cycle of includes any more: "
                        f"take it out of ENGINE_CYCLE_LEFT")
    return problems


def engine_graph_text(root):
    """The folder graph of src/engine/ and its cycles, for reading: one line per edge with its
    include count, then each cycle with its edges and their first include."""
    edges = engine_folder_graph(root)
    lines = [f"{a} -> {b}: {len(sites)}" for (a, b), sites in sorted(edges.items())]
    cycles = engine_cycles(root)
    if not cycles:
        lines.append("no cycle between the folders of src/engine")
    for comp, inner in cycles:
        lines.append(f"cycle of {len(comp)} folders: {', '.join(comp)}")
        for (a, b), sites in sorted(inner.items()):
            lines.append(f"  {a} -> {b}: {len(sites)} include(s), first {sites[0]}")
    return "\n".join(lines)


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
        "src/engine/store/s.hpp": '#include "engine/store/t.hpp"\n',
        "src/engine/store/t.hpp": "",
        # The engine value above the owner it holds, a module above the engine value.
        "src/engine/engine.hpp": '#include "engine/store/s.hpp"\n',
        "src/engine/learning/w.cpp": '#include "engine/engine.hpp"\n#include "engine/recall/r.hpp"\n',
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
    return failures + self_test_engine_cycles(build, clean)


def self_test_engine_cycles(build, clean):
    """Rule 3 on fake trees: a cycle of folders is named by each of its edges, a listed cycle
    passes, a listed folder out of every cycle is reported, a subfolder is a folder of its own."""
    ring = "closing a cycle of folders: src/engine/recall, src/engine/store"
    # (extra files, folders allowed in a cycle, [(problem prefix, words)] wanted, in order)
    cases = [
        ("a module's header included back from the store",
         {"src/engine/store/back.cpp": '#include "engine/recall/r.hpp"\n'}, frozenset(),
         [("src/engine/recall/r_internal.hpp:1: ", ["src/engine/recall includes from src/engine/store", ring]),
          ("src/engine/store/back.cpp:1: ", ["src/engine/store includes from src/engine/recall", ring])]),
        ("the same cycle, listed as still to take apart",
         {"src/engine/store/back.cpp": '#include "engine/recall/r.hpp"\n'},
         frozenset({"src/engine/recall", "src/engine/store"}), []),
        ("a listed folder in no cycle", {}, frozenset({"src/engine/store"}),
         [("tools/check_layering.py:1: ", ["src/engine/store is in no cycle", "ENGINE_CYCLE_LEFT"])]),
        ("a cycle through the engine value, one folder of it new",
         {"src/engine/store/up.hpp": '#include "engine/engine.hpp"\n',
          "src/engine/engine.hpp": '#include "base/a.hpp"\n#include "engine/store/s.hpp"\n'},
         frozenset({"src/engine/store"}),
         [("src/engine/engine.hpp:2: ", ["src/engine includes from src/engine/store,", "src/engine, src/engine/store"]),
          ("src/engine/store/up.hpp:1: ", ["src/engine/store includes from src/engine,"])]),
        ("an owner in a lower subfolder of a module's concern is no cycle",
         {"src/engine/recall/state/owner.hpp": '#include "engine/store/s.hpp"\n',
          "src/engine/engine.hpp": '#include "engine/recall/state/owner.hpp"\n',
          "src/engine/recall/use.cpp": '#include "engine/engine.hpp"\n#include "engine/recall/state/owner.hpp"\n'},
         frozenset(), []),
        ("the owner's subfolder including its concern's modules is one",
         {"src/engine/recall/state/owner.hpp": '#include "engine/recall/r.hpp"\n',
          "src/engine/recall/r.hpp": '#include "engine/recall/state/owner.hpp"\n'},
         frozenset(), [("src/engine/recall/r.hpp:1: ", ["src/engine/recall includes from src/engine/recall/state"]),
                       ("src/engine/recall/state/owner.hpp:1: ", ["src/engine/recall/state includes from src/engine/recall,"])]),
    ]
    failures = []
    for what, files, left, wanted in cases:
        with tempfile.TemporaryDirectory() as tmp:
            build(tmp, clean)
            build(tmp, files)
            got = check(tmp, left)
        ok = len(got) == len(wanted) and all(
            p.startswith(prefix) and all(w in p for w in words) for p, (prefix, words) in zip(got, wanted))
        if not ok:
            failures.append(f"{what}: wanted {wanted}, got {got}")
    comps = strongly_connected({("a", "b"): [], ("b", "c"): [], ("c", "a"): [], ("c", "d"): [],
                                ("d", "e"): [], ("e", "d"): [], ("e", "f"): []})
    if comps != [["a", "b", "c"], ["d", "e"], ["f"]]:
        failures.append(f"strongly_connected: wanted [[a, b, c], [d, e], [f]], got {comps}")
    return failures




def check_or_show(args):
    """The run from the command line: the check, or with --engine-graph the folder graph."""
    if args.engine_graph:
        print(engine_graph_text(args.root))
        return [], "folder graph of src/engine printed"
    return check(args.root, ENGINE_CYCLE_LEFT)


if __name__ == "__main__":
    sys.exit(check_main.run(
        "check_layering", __doc__, check_or_show, self_test,
        add_arguments=lambda p: p.add_argument(
            "--engine-graph", action="store_true", help="print the folder graph of src/engine/ and its cycles"),
        failed=lambda n: f"{n} include(s) break the layering rules"))
