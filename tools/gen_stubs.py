#!/usr/bin/env python3
"""Writes the type stubs of the velmoradb package from the method table the module is built from.

The table in src/py_engine/py_table.cpp holds every Python-visible callable as a row whose
signature text carries the annotations ("record($self, text: str, importance: float = 0.5) -> str");
the module strips them for `__text_signature__`, and this script turns the same rows into
`python/velmoradb/_velmoradb_native.pyi`. The result dictionaries are the table's shapes
(`kShapes`), written as TypedDicts; the exception types come from py_errors.cpp. Nothing here is
typed by hand, so the stubs cannot drift from the module: tests/python/test_stubs.py fails when
the files differ from what this script writes.

    python3 tools/gen_stubs.py            # rewrites the stubs
    python3 tools/gen_stubs.py --check    # exits 1 when they are out of date

It reads source files only; no build is needed.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "py_engine" / "py_table.cpp"
ERRORS = ROOT / "src" / "py_engine" / "py_errors.cpp"
PACKAGE = ROOT / "python" / "velmoradb"
NATIVE_STUB = PACKAGE / "_velmoradb_native.pyi"
PACKAGE_STUB = PACKAGE / "__init__.pyi"
STUBTEST_ALLOWLIST = ROOT / "tests" / "python" / "typecheck" / "stubtest_allowlist.txt"
REGENERATE = "python3 tools/gen_stubs.py"

_C_STRING = r'"((?:[^"\\]|\\.)*)"'
_ROW = re.compile(r"\{" + _C_STRING + r", " + _C_STRING + r", RowKind::(\w+), " + _C_STRING + r", " + _C_STRING + r"\},")
_SHAPE = re.compile(r"\{" + _C_STRING + r", " + _C_STRING + r", " + _C_STRING + r"\},")
_EXCEPTION = re.compile(r'\{"(\w+)",((?:\s*' + _C_STRING + r')+)\s*,\s*ErrorKind::\w+\}')
_CLASS_DOC = re.compile(r"\{" + _C_STRING + r", " + _C_STRING + r"\},")

# The classes in the order the module defines them; the proxies are reached through `_conn`.
CLASS_ORDER = ("VelmoraDB", "TenantManager", "Trigger", "ConnectionProxy", "CursorProxy")
EXCEPTIONS_BASE = "RuntimeError"
# The classes the module reaches only through other objects (`VelmoraDB._conn` and its
# `execute`): in the stubs for their methods' types, not attributes of the module.
UNNAMED_CLASSES = ("ConnectionProxy", "CursorProxy")

# The string choices the Parts list, as Literal aliases the rows' annotations name, so that a
# checker catches a misspelt choice: (name, type, what it is).
ALIASES = (
    ("RecallOrder", 'Literal["relevance", "certainty", "recency"]',
     "The final order of a recall (`order=`): the default ranking, by certainty, or by recency."),
    ("ListOrder", 'Literal["asc", "desc"]', "The rid order of `list_records` (`order=`)."),
    ("LinkType", 'Literal["advances", "supersedes", "contradicts", "supports", "questions", "derived_from"]',
     "A record link's type. The module also takes \"custom:<name>\" (any other text becomes one);\n"
     "a checker cannot tell those from a misspelling, so write one as `cast(\"LinkType\", \"custom:name\")`."),
    ("LinkDirection", 'Literal["outbound", "inbound", "both"]', "Which links of a record `linked_records` follows."),
    ("FeedbackLabel", 'Literal["relevant", "irrelevant"]', "The feedback of `recall_feedback`."),
    ("TaskStatus", 'Literal["open", "in_progress", "done", "cancelled"]', "A task's status."),
    ("TaskPriority", 'Literal["low", "medium", "high", "critical"]', "A task's priority."),
    ("ResolveStrategy", 'Literal["keep_a", "keep_b", "keep_both", "merge"]',
     "How `resolve_conflict` settles a conflict."),
)
# Shapes a caller hands in with any subset of their keys: written with total=False.
PARTIAL_SHAPES = ("ThinkConfig", "NoWatermark")


def c_string(text: str) -> str:
    """The value of a C string literal's body (the escapes the table uses)."""
    out, pos = [], 0
    while pos < len(text):
        ch = text[pos]
        if ch != "\\":
            out.append(ch)
            pos += 1
            continue
        nxt = text[pos + 1]
        if nxt == "u":
            out.append(chr(int(text[pos + 2 : pos + 6], 16)))
            pos += 6
            continue
        out.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}[nxt])
        pos += 2
    return "".join(out)


def _block(source: str, start: str) -> str:
    begin = source.index(start)
    return source[begin : source.index("\n};", begin)]


def _table_lines(source: str, start: str, pattern: re.Pattern[str], what: str):
    """The matches of `pattern`, one per row of the C table that begins with `start`."""
    for line in _block(source, start).splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        m = pattern.fullmatch(line)
        if m is None:
            raise SystemExit(f"gen_stubs: cannot read {what} row: {line[:100]}")
        yield m


def read_rows(source: str) -> list[tuple[str, str, str, str, str]]:
    return [tuple(c_string(g) if i != 2 else g for i, g in enumerate(m.groups()))
            for m in _table_lines(source, "constexpr MethodRow kRows[]", _ROW, "table")]


def read_shapes(source: str) -> list[tuple[str, str, str]]:
    return [tuple(c_string(g) for g in m.groups())
            for m in _table_lines(source, "constexpr DictShape kShapes[]", _SHAPE, "shape")]


_OVERLOAD = re.compile(r"\{" + _C_STRING + r", " + _C_STRING + r", " + _C_STRING + r"\},")


def read_overloads(source: str) -> dict[tuple[str, str], list[str]]:
    out: dict[tuple[str, str], list[str]] = {}
    for m in _table_lines(source, "constexpr OverloadRow kOverloads[]", _OVERLOAD, "overload"):
        cls, name, sig = (c_string(g) for g in m.groups())
        out.setdefault((cls, name), []).append(sig)
    return out


def read_exception_docs(source: str) -> list[tuple[str, str]]:
    """(name, docstring) of the module's exception types, in the order the module adds them."""
    block = _block(source, "const ExceptionSpec kModuleExceptions")
    out = []
    for m in _EXCEPTION.finditer(block):
        pieces = re.findall(_C_STRING, m.group(2))
        out.append((m.group(1), "".join(c_string(p) for p in pieces)))
    if not out:
        raise SystemExit("gen_stubs: no exception types found in py_errors.cpp")
    return out


def read_exceptions(source: str) -> list[str]:
    return [name for name, _ in read_exception_docs(source)]


def read_class_docs(source: str) -> dict[str, str]:
    return {c_string(m.group(1)): c_string(m.group(2))
            for m in _table_lines(source, "constexpr ClassDoc kClassDocs[]", _CLASS_DOC, "class-doc")}


def split_top_level(text: str, sep: str = ",") -> list[str]:
    """`text` split at `sep` outside brackets and quotes."""
    parts, depth, quote, cur = [], 0, "", []
    idx = 0
    while idx < len(text):
        ch = text[idx]
        if quote:
            cur.append(ch)
            if ch == "\\":
                cur.append(text[idx + 1])
                idx += 1
            elif ch == quote:
                quote = ""
        elif ch in "\"'":
            quote = ch
            cur.append(ch)
        elif ch in "[({":
            depth += 1
            cur.append(ch)
        elif ch in "])}":
            depth -= 1
            cur.append(ch)
        elif ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
        idx += 1
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def parse_signature(sig: str) -> tuple[str, list[tuple[str, str | None, str | None]], str | None]:
    """(name, [(param, annotation, default)], return annotation) of an annotated signature."""
    m = re.fullmatch(r"(\w+)\((.*)\)(?:\s*->\s*(.+))?", sig.strip(), re.S)
    if m is None:
        raise SystemExit(f"gen_stubs: cannot read signature: {sig}")
    params = []
    for item in split_top_level(m.group(2)):
        default = None
        eq = _top_level_index(item, "=")
        if eq >= 0:
            default = item[eq + 1 :].strip()
            item = item[:eq].strip()
        name, _, annotation = item.partition(":")
        params.append((name.strip(), annotation.strip() or None, default))
    return m.group(1), params, (m.group(3) or "").strip() or None


def _top_level_index(text: str, ch: str) -> int:
    depth, quote = 0, ""
    for idx, c in enumerate(text):
        if quote:
            if c == quote:
                quote = ""
        elif c in "\"'":
            quote = c
        elif c in "[({":
            depth += 1
        elif c in "])}":
            depth -= 1
        elif c == ch and depth == 0:
            return idx
    return -1


def module_names(rows, exceptions: list[str]) -> list[str]:
    """The module's __all__, in the order the module adds the names."""
    functions = [r[1] for r in rows if r[0] == "module"]
    return ["VelmoraDB", "TenantManager", *exceptions, "Trigger", *functions]


def _doc_literal(doc: str, indent: str) -> str:
    """The whole docstring as a stub docstring at `indent`, as help() shows it, so that an editor's
    hover has the Args, Returns and Raises too."""
    text = doc.strip("\n").rstrip()
    if not text.strip():
        return ""
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.split("\n")
    if len(lines) == 1:
        closing = " " if lines[0].endswith('"') else ""
        return f'{indent}"""{lines[0]}{closing}"""\n'
    body = "\n".join((indent + line) if line.strip() else "" for line in lines[1:])
    return f'{indent}"""{lines[0]}\n{body}\n{indent}"""\n'


def _params_text(params, owner: str | None, qualname: str) -> str:
    out = []
    for name, annotation, default in params:
        if name == "$self":
            out.append("self")
            continue
        if name == "*":
            out.append("*")
            continue
        if annotation is None:
            raise SystemExit(f"gen_stubs: {qualname}: parameter '{name}' has no annotation")
        text = f"{name}: {annotation}"
        if default is not None:
            text += f" = {default}"
        out.append(text)
    return ", ".join(out)


def _def(kind: str, sig: str, doc: str, indent: str, qualname: str, overloads: list[str] | None = None) -> str:
    if overloads:
        _, row_params, _ = parse_signature(sig)
        text = ""
        for variant in overloads:
            _, params, _ = parse_signature(variant)
            if [p[0] for p in params] != [p[0] for p in row_params]:
                raise SystemExit(f"gen_stubs: an overload of {qualname} has other parameters than its row")
            text += f"{indent}@overload\n" + _def(kind, variant, doc, indent, qualname)
        return text
    name, params, ret = parse_signature(sig)
    if ret is None:
        raise SystemExit(f"gen_stubs: {qualname} has no return annotation")
    lines = ""
    if kind == "Static":
        lines += f"{indent}@staticmethod\n"
    params_text = _params_text(params, None, qualname)
    body = _doc_literal(doc, indent + "    ")
    head = f"{indent}def {name}({params_text}) -> {ret}:"
    if body:
        return lines + head + "\n" + body
    return lines + head + " ...\n"


def _comment(text: str, indent: str = "") -> str:
    return "".join(f"{indent}# {line}\n" if line else f"{indent}#\n" for line in text.split("\n"))


def render_native(table_source: str, errors_source: str) -> str:
    rows = read_rows(table_source)
    shapes = read_shapes(table_source)
    exceptions = read_exception_docs(errors_source)
    class_docs = read_class_docs(table_source)
    overloads = read_overloads(table_source)
    out = [
        f"# Generated from src/py_engine/py_table.cpp by `{REGENERATE}`; do not edit by hand.\n",
        "from collections.abc import Sequence\n",
        "from typing import Any, Literal, NotRequired, Protocol, TypeAlias, TypedDict, final, overload\n",
        "\n",
        "__version__: str\n",
        "\n",
        "class _SupportsArray(Protocol):\n",
        '    """An array object such as a numpy.ndarray of floats."""\n',
        "    def __array__(self, *args: Any, **kwargs: Any) -> Any: ...\n",
        "\n",
        "# An embedding: a list or tuple of floats, or a one-dimensional array of them.\n",
        "_Vector: TypeAlias = Sequence[float] | _SupportsArray\n",
        "# A JSON-like value (metadata and payloads): dicts, lists, str, int, float, bool, None.\n",
        "_Json: TypeAlias = Any\n",
        "\n",
    ]
    for name, type_text, doc in ALIASES:
        out.append(_comment(doc) + f"{name}: TypeAlias = {type_text}\n")
    out.append("\n")
    names = module_names(rows, [e for e, _ in exceptions])
    out.append("__all__ = [\n" + "".join(f'    "{n}",\n' for n in names) + "]\n\n")

    for shape_name, shape_doc, fields in shapes:
        total = ", total=False" if shape_name in PARTIAL_SHAPES else ""
        out.append(f"\nclass {shape_name}(TypedDict{total}):\n")
        out.append(_doc_literal(shape_doc, "    "))
        for field in split_top_level(fields):
            fname, _, ftype = field.partition(":")
            out.append(f"    {fname.strip()}: {ftype.strip()}\n")
    out.append("\n")

    for exc, doc in exceptions:
        out.append(f"\nclass {exc}({EXCEPTIONS_BASE}):\n" + _doc_literal(doc, "    "))
    out.append("\n")

    for cls in CLASS_ORDER:
        members = [r for r in rows if r[0] == cls]
        out.append(f"\n@final\nclass {cls}:\n")
        ctor = [r for r in members if r[2] == "Constructor"]
        doc = ctor[0][4] if ctor else class_docs.get(cls)
        if doc is None:
            raise SystemExit(f"gen_stubs: class {cls} has neither a constructor row nor a class-doc row")
        out.append(_doc_literal(doc, "    "))
        if ctor:
            # The module builds its objects in tp_new (there is no __init__ to call), so the
            # parameters belong to __new__, where a checker and stubtest both look for them.
            name, params, _ = parse_signature(ctor[0][3])
            params_text = _params_text(params, cls, cls)
            out.append(f"    def __new__(cls{', ' if params_text else ''}{params_text}) -> {cls}: ...\n")
        for _, name, kind, sig, doc in members:
            qual = f"{cls}.{name}"
            if kind == "Constructor":
                continue
            if kind == "Getter":
                ret = sig.strip()
                if not ret.startswith("->"):
                    raise SystemExit(f"gen_stubs: getter {qual} needs '-> type' as its signature")
                out.append("    @property\n")
                head = f"    def {name}(self) {ret}:"
                body = _doc_literal(doc, "        ")
                out.append(head + ("\n" + body if body else " ...\n"))
                continue
            out.append(_def(kind, sig, doc, "    ", qual, overloads.get((cls, name))))
        out.append("\n")

    for _, name, kind, sig, doc in rows:
        if _ == "module":
            out.append("\n" + _def(kind, sig, doc, "", name))
    text = "".join(out)
    text = re.sub(r"\n{3,}", "\n\n\n", text)
    return text.rstrip("\n") + "\n"


def render_package(table_source: str, errors_source: str) -> str:
    rows = read_rows(table_source)
    exceptions = read_exceptions(errors_source)
    names = module_names(rows, exceptions)
    lines = [
        f"# Generated from src/py_engine/py_table.cpp by `{REGENERATE}`; do not edit by hand.",
        "from . import _velmoradb_native as _velmoradb_native",
        "from ._velmoradb_native import (",
        *[f"    {n} as {n}," for n in names],
        ")",
        "",
        "__version__: str",
        "__all__ = [",
        *[f'    "{n}",' for n in names],
        "]",
    ]
    return "\n".join(lines) + "\n"


def render_allowlist(table_source: str) -> str:
    """stubtest's allowlist: the names the stubs declare that the module does not have, each
    with what it is. Everything else stubtest reports is a difference to fix."""
    shapes = read_shapes(table_source)
    out = [
        f"# Generated from src/py_engine/py_table.cpp by `{REGENERATE}`; do not edit by hand.",
        "# Names that exist only for type checkers: stubtest reports them as missing at run time.",
        "# Import them under `if TYPE_CHECKING:` from velmoradb._velmoradb_native.",
        "",
    ]
    for name, _, doc in ALIASES:
        said = doc.replace("\n", " ")
        out += [f"# {name}: a Literal alias of the string choices. {said}", f"velmoradb._velmoradb_native.{name}"]
    for name, doc, _ in shapes:
        out += [f"# {name}: a TypedDict describing a dict the module builds or takes. {doc}",
                f"velmoradb._velmoradb_native.{name}"]
    for name in UNNAMED_CLASSES:
        out += [f"# {name}: the module does not name this class; it is reached through VelmoraDB._conn.",
                f"velmoradb._velmoradb_native.{name}"]
    return "\n".join(out) + "\n"


def outputs() -> dict[Path, str]:
    table = TABLE.read_text(encoding="utf-8")
    errors = ERRORS.read_text(encoding="utf-8")
    return {NATIVE_STUB: render_native(table, errors), PACKAGE_STUB: render_package(table, errors),
            PACKAGE / "py.typed": "", STUBTEST_ALLOWLIST: render_allowlist(table)}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="exit 1 when the stubs are out of date")
    args = ap.parse_args()
    stale = []
    for path, text in outputs().items():
        current = path.read_text(encoding="utf-8") if path.exists() else None
        if current == text:
            continue
        if args.check:
            stale.append(path.relative_to(ROOT))
        else:
            path.write_text(text, encoding="utf-8")
    if stale:
        print(f"out of date: {', '.join(map(str, stale))}; regenerate with: {REGENERATE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
