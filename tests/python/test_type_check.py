"""The type checker reads the installed package's stubs as a user's editor would: the examples and
the pages' Python blocks check clean under `mypy --strict`, every call of typecheck/wrong_calls.py
that the stubs must refuse is reported, with its error code, on its line (and nothing else is),
and stubtest finds the stubs describing the installed module."""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from mypy import api as mypy_api

from test_readme_examples import CASES, SKIP_MARK

ROOT = Path(__file__).resolve().parents[2]
WRONG_CALLS = Path(__file__).resolve().parent / "typecheck" / "wrong_calls.py"
STUBTEST_ALLOWLIST = Path(__file__).resolve().parent / "typecheck" / "stubtest_allowlist.txt"
WRONG_MARK = re.compile(r"#\s*wrong:\s*([a-z-]+)\s*$")
ERROR_LINE = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def mypy(paths, *flags):
    """mypy's error lines over `paths`, checked against the velmoradb installed for this Python."""
    stdout, stderr, status = mypy_api.run(["--no-incremental", "--show-error-codes", "--no-error-summary",
                                           "--check-untyped-defs", *flags, *map(str, paths)])
    assert status in (0, 1) and not stderr.strip(), f"mypy failed to run:\n{stdout}\n{stderr}"
    return [line for line in stdout.splitlines() if ": error: " in line]


def test_the_installed_package_ships_its_stubs():
    import velmoradb

    package = Path(velmoradb.__file__).parent
    for name in ("py.typed", "__init__.pyi", "_velmoradb_native.pyi"):
        assert (package / name).is_file(), name


def test_examples_and_page_blocks_check_clean(tmp_path):
    # As a user who runs `mypy --strict` over code copied from the pages would check it.
    blocks = []
    for page, line, code in CASES:
        if code.lstrip().startswith(SKIP_MARK):
            continue
        path = tmp_path / f"{page.replace('/', '_').replace('.', '_')}_{line}.py"
        path.write_text(code, encoding="utf-8")
        blocks.append(path)
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert examples and blocks
    errors = mypy([*blocks, *examples], "--strict")
    assert errors == [], "\n".join(errors)


def test_a_page_shows_where_the_typing_names_come_from():
    # The TypedDicts and Literal aliases exist for the checker only; the page that says so
    # imports them under TYPE_CHECKING, and that block is among those checked above.
    form = "if TYPE_CHECKING:\n    from velmoradb._velmoradb_native import "
    assert any(form in code and not code.lstrip().startswith(SKIP_MARK) for _, _, code in CASES)


def test_stubtest_finds_the_stubs_match_the_module(tmp_path):
    # Every name, signature, default and base the stubs declare (the package and its native
    # module) is checked against the installed module; the allowlist holds the names that exist
    # for type checkers only, and an entry nothing matches fails too.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velmoradb", "--allowlist", str(STUBTEST_ALLOWLIST)],
                          capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]


def test_every_wrong_call_is_reported():
    want = {}
    for number, text in enumerate(WRONG_CALLS.read_text(encoding="utf-8").splitlines(), start=1):
        m = WRONG_MARK.search(text)
        if m:
            want[number] = m.group(1)
    assert len(want) >= 20
    got = {}
    for line in mypy([WRONG_CALLS], "--strict-optional"):
        m = ERROR_LINE.match(line)
        assert m, line
        got.setdefault(int(m.group("line")), set()).add(m.group("code"))
    missed = {n: code for n, code in want.items() if code not in got.get(n, set())}
    assert missed == {}, f"calls the stubs let through (line: expected code): {missed}; reported: {got}"
    unexpected = {n: codes for n, codes in got.items() if n not in want}
    assert unexpected == {}, f"errors on lines that are right: {unexpected}"


@pytest.mark.parametrize("call,code", [
    ('db.recall(query="x", top_k=3)', None),
    ('db.recall(query="x", top_k=3.5)', "arg-type"),
    ('db.record("x", metadata={"k": [1, 2]}, embedding=[0.0] * 64, created_at=1.0)', None),
    ('db.record("x", embedding="0.0")', "arg-type"),
])
def test_a_single_call(call, code, tmp_path):
    # The same checker on one line at a time: a right call passes, so the wrong calls above are
    # refused for their own fault and not for a stub that refuses everything.
    script = tmp_path / "one_call.py"
    script.write_text("from velmoradb import VelmoraDB\n\ndb = VelmoraDB(':memory:', embedding_dim=64)\n"
                      f"{call}\n", encoding="utf-8")
    errors = mypy([script])
    if code is None:
        assert errors == []
    else:
        assert len(errors) == 1 and errors[0].endswith(f"[{code}]"), errors


def test_a_star_import_brings_the_public_names(tmp_path):
    # The package stub's __all__ lists its names, so `from velmoradb import *` gives a checker
    # what it gives the interpreter.
    script = tmp_path / "star.py"
    script.write_text("from velmoradb import *\n\n"
                      "db = VelmoraDB(':memory:', embedding_dim=64)\n"
                      "errors: tuple[type[RuntimeError], ...] = (Backpressure, PackSignatureInvalid)\n"
                      "found: list[Trigger] = check_all_triggers(db)\n"
                      "manager: TenantManager | None = None\n", encoding="utf-8")
    assert mypy([script], "--strict") == []
