"""The Python examples of the README and of the docs pages run as they are written: each
```python block, alone, in a fresh interpreter and an empty folder, against the installed
package. A block whose first line is a comment starting "# not run by the tests:" is skipped,
so that every example left out says so where a reader sees it."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = ("README.md", "docs/guide.md", "docs/internals.md", "docs/api.md")
SKIP_MARK = "# not run by the tests:"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)


def python_blocks(page: str) -> list[tuple[int, str]]:
    """(first line number, code) of every ```python block of the page."""
    text = (ROOT / page).read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


CASES = [(page, line, code) for page in PAGES for line, code in python_blocks(page)]


def test_every_page_has_examples():
    # A page whose fences changed shape (```py, indented fences) would silently test nothing.
    for page in PAGES:
        assert python_blocks(page), f"{page} has no ```python block"


@pytest.mark.parametrize("page,line,code", CASES, ids=[f"{page}:{line}" for page, line, _ in CASES])
def test_example_runs(page, line, code, tmp_path):
    if code.lstrip().startswith(SKIP_MARK):
        pytest.skip(code.lstrip().splitlines()[0])
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"{page}, block at line {line}:\n{done.stderr[-3000:]}"
