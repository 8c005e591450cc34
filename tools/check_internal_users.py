#!/usr/bin/env python3
"""Checks that a private header's list of its users is true, and names every file it is not true
for.

A header `F/name_internal.hpp` may open with the modules that include it, in one comment
paragraph that starts "Included by:" and ends with a full stop:

    // Included by: admission, lexical, recall and recall_graph.

Each name is a module of F (a file stem: `lexical` stands for lexical.hpp and lexical.cpp). The
list is held true both ways: every file under src/ that includes the header is listed, and every
listed module includes it. The tests of the folder (tests/cpp/<F>/...) may include it without
being listed. A header without such a paragraph is not checked.

Usage: check_internal_users.py [--root DIR]   (exit status 1 when a list is wrong)
       check_internal_users.py --self-test
Python 3 standard library only, and nothing built is read: it runs before any build.
"""

import os
import re
import sys
import tempfile

import check_main

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def listed_users(text):
    """The names of the "Included by:" paragraph of a header's comments, or None without one."""
    comment = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("//"):
            comment.append(stripped[2:].strip())
        elif stripped:
            break
    joined = " ".join(comment)
    m = re.search(r"Included by:\s*(.*?)\.(?:\s|$)", joined)
    if not m:
        return None
    words = re.split(r",\s*|\s+and\s+", m.group(1).strip())
    return {w.strip() for w in words if w.strip()}


def check(root):
    sources = {}
    for rel, path in check_main.source_files(root, "src"):
        with open(path, encoding="utf-8") as f:
            sources[rel] = f.read()
    problems = []
    for rel in sorted(sources):
        if not rel.endswith("_internal.hpp"):
            continue
        users = listed_users(sources[rel])
        if users is None:
            continue
        include_name = rel[len("src/"):]
        folder = os.path.dirname(rel)
        including = {}
        for other, text in sources.items():
            if other != rel and include_name in INCLUDE_RE.findall(text):
                including.setdefault(os.path.splitext(os.path.basename(other))[0], []).append(other)
        for stem in sorted(set(including) - users):
            for other in including[stem]:
                problems.append(f"{other}: includes {include_name} but is not listed in its \"Included by:\" "
                                f"paragraph; add {stem} there")
        for stem in sorted(users - set(including)):
            if not any(os.path.exists(os.path.join(root, folder, stem + s)) for s in check_main.SOURCE_SUFFIXES):
                problems.append(f"{rel}: \"Included by:\" names {stem}, which is no module of {folder}")
            else:
                problems.append(f"{rel}: \"Included by:\" names {stem}, which does not include it; drop it "
                                f"from the list")
    return problems


def self_test():
    failures = []
    header = ("// Private declarations.\n//\n// Included by: a, b and c.\n#pragma once\n")
    files = {
        "src/m/m_internal.hpp": header,
        "src/m/a.cpp": '#include "m/m_internal.hpp"\n',
        "src/m/b.hpp": '#include "m/m_internal.hpp"\n',
        "src/m/c.cpp": "int c;\n",              # listed, includes nothing: reported
        "src/m/d.cpp": '#include "m/m_internal.hpp"\n',  # includes, not listed: reported
        "src/m/plain_internal.hpp": "// No list here.\n#pragma once\n",
        "src/m/e.cpp": '#include "m/plain_internal.hpp"\n',
    }
    with tempfile.TemporaryDirectory() as tmp:
        check_main.write_tree(tmp, files)
        got = check(tmp)
        want = [("src/m/d.cpp:", "is not listed"), ("src/m/m_internal.hpp:", "names c, which does not include it")]
        if len(got) != len(want) or not all(any(p.startswith(w) and t in p for p in got) for w, t in want):
            failures.append(f"expected {want}, got {got}")
    if listed_users("// Included by: x, y and z.\nint a;\n") != {"x", "y", "z"}:
        failures.append("the paragraph's names were not read")
    return failures


if __name__ == "__main__":
    sys.exit(check_main.run("check_internal_users", __doc__, lambda args: check(args.root), self_test))
