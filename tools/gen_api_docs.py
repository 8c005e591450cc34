#!/usr/bin/env python3
"""Writes docs/api.md, the Python reference, from the installed velmoradb module itself.

Every public name of the module (its __all__: classes, exception types, functions) and every
public method and attribute of each class goes in, in the order the module defines them, each
with its text signature and its docstring exactly as the module carries them. The connection
and cursor proxies reached through `VelmoraDB._conn` go in as well. Nothing is written by hand,
so the page cannot say what the module does not; tests/python/test_api_docs.py fails when the
page differs from what this script writes.

    python3 tools/gen_api_docs.py            # rewrites docs/api.md
    python3 tools/gen_api_docs.py --check    # exits 1 when docs/api.md is out of date

Run it with the Python that has the built module installed (`pip install .` first).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

API_PAGE = Path(__file__).resolve().parent.parent / "docs" / "api.md"
REGENERATE = "python3 tools/gen_api_docs.py"

# Underscore names that are still part of what users call: the pass-through SQL connection.
DOCUMENTED_PRIVATE = {"VelmoraDB": ("_conn",)}

HEADER = f"""# Python API reference

Generated from the installed module by `{REGENERATE}`; do not edit by hand. The
signatures and texts below are the module's own (`__text_signature__` and `__doc__`). For how
the calls fit together, see [guide.md](guide.md); for errors, threads and durability, the
[README](../README.md).

The package ships type stubs (`py.typed`, `velmoradb/__init__.pyi`, `_velmoradb_native.pyi`),
written by `python3 tools/gen_stubs.py` from the same method table as the module: a type
checker or an editor sees every parameter's type and default, the string choices as `Literal`
types, and each result dictionary as a `TypedDict` (`RecallHit`, `Memory`, `ThinkResult`, ...)
with the keys listed here. Those names exist for the checker only, not in the module at run
time: import them under `if TYPE_CHECKING:` from `velmoradb._velmoradb_native` (see the README's
[Type checking](../README.md#type-checking) section).
"""


def _signature(obj, shown_name: str) -> str:
    """`name(a, b=1)` from the object's text signature, without the receiver."""
    text = getattr(obj, "__text_signature__", None)
    if not text:
        return shown_name
    params = text.strip()
    if params.startswith("($self, "):
        params = "(" + params[len("($self, ") :]
    elif params == "($self)":
        params = "()"
    elif params.startswith("($module, "):
        params = "(" + params[len("($module, ") :]
    elif params == "($module)":
        params = "()"
    return shown_name + params


def _doc(obj) -> str:
    text = getattr(obj, "__doc__", None)
    return text.strip() if isinstance(text, str) else ""


def _entry(lines: list[str], heading: str, doc: str, note: str = "") -> None:
    lines.append(f"### `{heading}`" + (f" ({note})" if note else ""))
    lines.append("")
    if doc:
        lines.append(doc)
        lines.append("")


def _is_getter(value) -> bool:
    return type(value).__name__ == "getset_descriptor"


def _class_members(cls) -> list[tuple[str, object]]:
    """The class's own public methods and attributes, in the order of its dictionary."""
    keep = DOCUMENTED_PRIVATE.get(cls.__name__, ())
    out = []
    for name, value in vars(cls).items():
        if name.startswith("__"):
            continue
        if name.startswith("_") and name not in keep:
            continue
        out.append((name, value))
    return out


def _render_class(lines: list[str], cls, title: str | None = None) -> None:
    name = cls.__name__
    lines.append(f"## {title or name}")
    lines.append("")
    if getattr(cls, "__text_signature__", None):
        lines.append(f"`{_signature(cls, name)}`")
        lines.append("")
    doc = _doc(cls)
    if doc:
        lines.append(doc)
        lines.append("")
    for member, value in _class_members(cls):
        shown = f"{name}.{member}"
        if _is_getter(value):
            _entry(lines, shown, _doc(value), "read-only attribute")
        else:
            target = value.__func__ if isinstance(value, staticmethod) else getattr(cls, member)
            static = isinstance(value, staticmethod) or type(value).__name__ == "builtin_function_or_method"
            _entry(lines, _signature(target, shown), _doc(target), "static method" if static else "")


def _proxy_types(velmoradb):
    """The proxy types, which the module does not name: taken from a store's `_conn`."""
    db = velmoradb.VelmoraDB(":memory:", embedding_dim=64)
    try:
        conn = db._conn
        cursor = conn.execute("SELECT 1 AS one", ())
        types = (type(conn), type(cursor))
        del cursor, conn
    finally:
        db.close()
    return types


def render() -> str:
    """The page, as this script writes it, from the velmoradb importable here."""
    import velmoradb

    lines = [HEADER]
    classes, errors, functions = [], [], []
    for name in velmoradb.__all__:
        value = getattr(velmoradb, name)
        if isinstance(value, type) and issubclass(value, BaseException):
            errors.append(value)
        elif isinstance(value, type):
            classes.append(value)
        else:
            functions.append((name, value))

    lines.append("## Contents")
    lines.append("")
    for cls in classes:
        lines.append(f"- [{cls.__name__}](#{cls.__name__.lower()})")
    lines.append("- [Exceptions](#exceptions)")
    lines.append("- [Functions](#functions)")
    lines.append("- [The SQL proxies](#the-sql-proxies)")
    lines.append("")

    for cls in classes:
        _render_class(lines, cls)

    lines.append("## Exceptions")
    lines.append("")
    lines.append("Each is raised with one message argument, the engine's display text.")
    lines.append("")
    for exc in errors:
        base = exc.__bases__[0].__name__
        _entry(lines, f"velmoradb.{exc.__name__}({base})", _doc(exc))

    lines.append("## Functions")
    lines.append("")
    for name, fn in functions:
        _entry(lines, "velmoradb." + _signature(fn, name), _doc(fn))

    lines.append("## The SQL proxies")
    lines.append("")
    lines.append("Reached through `VelmoraDB._conn` (a connection) and its `execute` (a cursor); the")
    lines.append("module does not name these types.")
    lines.append("")
    for proxy in _proxy_types(velmoradb):
        _render_class(lines, proxy, title=f"{proxy.__name__}")

    while lines and lines[-1] == "":
        lines.pop()
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="exit 1 when docs/api.md is out of date")
    ap.add_argument("--output", default=str(API_PAGE), help="where to write the page ('-' for stdout)")
    args = ap.parse_args()
    page = render()
    if args.check:
        current = API_PAGE.read_text(encoding="utf-8") if API_PAGE.exists() else ""
        if current != page:
            print(f"docs/api.md is out of date; regenerate it with: {REGENERATE}", file=sys.stderr)
            return 1
        return 0
    if args.output == "-":
        sys.stdout.write(page)
    else:
        out = Path(args.output)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(page, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
