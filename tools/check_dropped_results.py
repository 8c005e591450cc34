#!/usr/bin/env python3
"""Checks that no `Status` or `Result` in src/ is dropped without a word on why, and names every
file and line that drops one.

A call cast to `(void)` throws away what `[[nodiscard]]` asks the caller to look at. Where that is
right (a rollback in a destructor, an effect that cannot fail, a best-effort step whose outcome
stands without it), a comment says so: on the line of the cast, or on the comment line(s) right
above it. A call counts when the name it calls is declared somewhere in src/ as returning
`Status` or `Result<...>` (functions and member functions alike; the scan is by name, so a name
that some other declaration also returns a plain value under is held to the rule too).

DROPS_LEFT lists the drops that are known and owned by a change under way, each with what will
become of it; a listed drop no longer in the tree is reported too, so the list only shrinks.

Usage: check_dropped_results.py [--root DIR]   (exit status 1 when a drop has no comment)
       check_dropped_results.py --self-test
Python 3 standard library only, and nothing built is read: it runs before any build.
"""

import re
import sys
import tempfile

import check_main

# (file, called name) -> what will become of a drop known and owned by a change under way.
DROPS_LEFT: dict[tuple[str, str], str] = {}

# A declaration or definition whose return type is Status or Result<...>: the name before "(".
# The template argument may nest one level (Result<std::vector<std::string>>).
DECL_RE = re.compile(r"\b(?:Status|Result\s*<(?:[^<>;{}()]|<(?:[^<>;{}()]|<[^<>;{}()]*>)*>)*>)\s+"
                     r"(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(")
# A call cast to void: "(void)" then an expression ending in "name(".
VOID_RE = re.compile(r"\(void\)\s*((?:[A-Za-z_][\w]*\s*(?:\([^()]*\))?\s*(?:->|\.|::)\s*)*)([A-Za-z_]\w*)\s*\(")


def code_of(line):
    """The line without its // comment (string literals holding "//" are rare in this tree and
    only hide a drop's own comment, never invent one)."""
    at = line.find("//")
    return line if at < 0 else line[:at]


def check(root):
    texts = {}
    for rel, path in check_main.source_files(root):
        with open(path, encoding="utf-8") as f:
            texts[rel] = f.read().splitlines()
    returning = set()
    for lines in texts.values():
        for line in lines:
            for m in DECL_RE.finditer(code_of(line)):
                returning.add(m.group(1))
    problems = []
    left_seen = set()
    for rel in sorted(texts):
        lines = texts[rel]
        for idx, line in enumerate(lines):
            code = code_of(line)
            for m in VOID_RE.finditer(code):
                name = m.group(2)
                if name not in returning:
                    continue
                said = "//" in line[m.start():] or (idx > 0 and lines[idx - 1].strip().startswith("//"))
                if said:
                    continue
                if (rel, name) in DROPS_LEFT:
                    left_seen.add((rel, name))
                    continue
                problems.append(f"{rel}:{idx + 1}: the Status or Result of {name}() is dropped without a comment "
                                f"saying why it may be; handle it, or say why on the line or the line above")
    for rel, name in sorted(set(DROPS_LEFT) - left_seen):
        problems.append(f"{rel}: DROPS_LEFT lists a drop of {name}() that is no longer there; drop it from the list")
    return problems


def self_test():
    failures = []
    files = {
        "src/a/api.hpp": "[[nodiscard]] Status save(int x);\n[[nodiscard]] Result<std::vector<int>> load();\n"
                         "int count();\nstruct Stmt { Status exec(); };\n",
        "src/a/use.cpp": "\n".join([
            "void f(Stmt* st) {",
            "  (void)save(1);",                               # 2: reported
            "  (void)load();  // the cache is refilled by the next call",
            "  // a rollback in a destructor: nothing to report to",
            "  (void)st->exec();",
            "  (void)count();",                               # not a Status
            "  (void)a.b().save(2);",                         # 7: reported
            "}",
        ]) + "\n",
    }
    with tempfile.TemporaryDirectory() as tmp:
        check_main.write_tree(tmp, files)
        got = check(tmp)
        want_lines = {"src/a/use.cpp:2:", "src/a/use.cpp:7:"}
        stale = [p for p in got if "DROPS_LEFT" in p]
        found = {p.split(" ", 1)[0] for p in got if "DROPS_LEFT" not in p}
        if found != want_lines:
            failures.append(f"expected reports at {sorted(want_lines)}, got {got}")
        if len(stale) != len(DROPS_LEFT):
            failures.append(f"every DROPS_LEFT entry absent from the tree should be reported, got {stale}")
    return failures


if __name__ == "__main__":
    sys.exit(check_main.run("check_dropped_results", __doc__, lambda args: check(args.root), self_test))
