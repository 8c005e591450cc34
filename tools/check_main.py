"""The command line the source checkers share (check_layering.py, check_replicated_writers.py,
check_function_length.py, check_internal_users.py, check_dropped_results.py): argument parsing,
`--self-test`, printing what was found and the exit status, so that each checker holds only its
rule and its self-test.

A checker calls `run(...)` from its `__main__` block with two functions:
- `check(args)` returns the problems found in the tree at `args.root` (one line each, printed to
  stderr), or a pair (problems, text printed when there are none);
- `self_test()` returns the failures of the checker on small trees of its own (empty when all
  is well).
Exit status: 0 when nothing is found, 1 when a rule is broken or the self-test fails, 2 for a
bad command line (argparse's own).
Python 3 standard library only.
"""

import argparse
import os
import sys

REPO_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def source_files(root, top="src"):
    """Yields (path relative to `root` with "/" separators, full path) for every C++ source file
    under root/top, each folder's files in name order."""
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def write_tree(root, files):
    """Writes each {relative path: text} of a self-test's tree under `root`."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(name, doc, check, self_test, argv=None, default_root=REPO_ROOT, add_arguments=None,
        failed=lambda n: f"{n} problem(s)"):
    """Parses `argv` (sys.argv[1:] when None) and runs the self-test or the check; returns the
    exit status. `add_arguments(parser)` adds a checker's own options; `failed(n)` words the
    last line printed when n problems were found."""
    parser = argparse.ArgumentParser(prog=f"{name}.py", description=doc.strip().split("\n", 1)[0])
    parser.add_argument("--root", default=default_root, help="the tree to check")
    parser.add_argument("--self-test", action="store_true", help="run the checker on small trees of its own")
    if add_arguments is not None:
        add_arguments(parser)
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    if args.self_test:
        failures = self_test()
        for f in failures:
            print(f"{name} self-test: {f}", file=sys.stderr)
        if failures:
            return 1
        print(f"{name} self-test: ok")
        return 0
    found = check(args)
    problems, ok_text = found if isinstance(found, tuple) else (found, "ok")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{name}: {failed(len(problems))}", file=sys.stderr)
        return 1
    print(f"{name}: {ok_text}")
    return 0
