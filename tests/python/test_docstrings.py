"""Every public callable documents itself: `help()` on it says what it does (a first line that is
not its signature), each of its arguments, what it returns and which exceptions it raises; the
exceptions named are ones a caller can catch; and no docstring narrates a version or a ticket."""

import builtins
import inspect
import re

import pytest

import velmoradb
from velmoradb import VelmoraDB

SECTION = re.compile(r"^(Args|Returns|Raises):\n((?:(?:    .*)?\n?)*)", re.MULTILINE)
HISTORY = [re.compile(p) for p in (
    r"\bv\d+\.\d+", r"\([0-9]+\.[0-9]+\)", r"[Ii]ssue #?\d+", r"\btask \d+\b", r"\bItem \d+\b",
    r"[Bb]reaking change", r"\bolder releases?\b", r"\bwas once\b", r"\bno longer\b", r"\bprior behaviou?r\b",
    r"\bfor test compatibility\b", r"\bPyVelmoraDB\b")]


def proxy_types():
    db = VelmoraDB(":memory:", embedding_dim=8)
    try:
        conn = db._conn
        cursor = conn.execute("SELECT 1 AS one", ())
        return type(conn), type(cursor)
    finally:
        del conn, cursor
        db.close()


def callables():
    """(qualified name, object, kind) of every public callable and attribute."""
    out = []
    classes = [getattr(velmoradb, n) for n in velmoradb.__all__ if isinstance(getattr(velmoradb, n), type)
               and not issubclass(getattr(velmoradb, n), BaseException)]
    for cls in [*classes, *proxy_types()]:
        if cls.__text_signature__:
            out.append((cls.__name__, cls, "constructor"))
        for name, value in vars(cls).items():
            if name.startswith("__") or (name.startswith("_") and name != "_conn"):
                continue
            kind = "attribute" if type(value).__name__ == "getset_descriptor" else "method"
            out.append((f"{cls.__name__}.{name}", getattr(cls, name) if kind == "method" else value, kind))
    for name in velmoradb.__all__:
        value = getattr(velmoradb, name)
        if not isinstance(value, type):
            out.append((name, value, "function"))
    return out


CALLABLES = callables()
CATCHABLE = {n for n in velmoradb.__all__ if isinstance(getattr(velmoradb, n), type)
             and issubclass(getattr(velmoradb, n), BaseException)}
CATCHABLE |= {n for n in dir(builtins) if isinstance(getattr(builtins, n), type)
              and issubclass(getattr(builtins, n), BaseException)}


def sections(doc):
    return {m.group(1): m.group(2) for m in SECTION.finditer(doc)}


def parameters(obj):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return []
    return [p for p in sig.parameters if p not in ("self", "$self")]


def test_every_public_name_is_covered():
    names = {name for name, _, _ in CALLABLES}
    assert {"VelmoraDB.recall", "VelmoraDB.record_batch", "VelmoraDB.think", "TenantManager.get",
            "Trigger.reason", "ConnectionProxy.execute", "CursorProxy.fetchall", "check_all_triggers",
            "VelmoraDB", "VelmoraDB._conn"} <= names
    assert sum(1 for name, _, _ in CALLABLES if name.startswith("VelmoraDB.")) == len(
        [n for n in vars(VelmoraDB) if not n.startswith("_")]) + 1


@pytest.mark.parametrize("name,obj,kind", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_docstring_says_what_it_does_takes_returns_and_raises(name, obj, kind):
    doc = inspect.getdoc(obj) or ""
    first = doc.split("\n", 1)[0]
    assert first.strip() and "(" not in first.split(" ", 1)[0], f"{name}: no first line of its own: {first!r}"
    if kind == "attribute":
        return
    parts = sections(doc)
    params = parameters(obj)
    if params:
        assert "Args" in parts, f"{name}: no Args section"
        for param in params:
            assert re.search(rf"(^|[ ,]){re.escape(param)}[,:]", parts["Args"], re.MULTILINE), \
                f"{name}: argument {param!r} is not described"
    if kind != "constructor":
        assert parts.get("Returns", "").strip(), f"{name}: no Returns section"
    assert parts.get("Raises", "").strip(), f"{name}: no Raises section"
    for line in parts["Raises"].splitlines():
        m = re.match(r"    (\w[\w, ]*):", line)
        if m:
            for exc in (e.strip() for e in m.group(1).split(",")):
                assert exc in CATCHABLE, f"{name}: raises {exc!r}, which is no exception type"


@pytest.mark.parametrize("name,obj,kind", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_docstring_tells_no_history(name, obj, kind):
    doc = inspect.getdoc(obj) or ""
    for pattern in HISTORY:
        assert not pattern.search(doc), f"{name}: {pattern.pattern!r} in its docstring"


@pytest.mark.parametrize("name", sorted(CATCHABLE & set(velmoradb.__all__)))
def test_exception_types_say_when_they_are_raised(name):
    doc = getattr(velmoradb, name).__doc__ or ""
    assert len(doc) > 40 and not any(p.search(doc) for p in HISTORY), name


def test_help_of_recall_is_enough_to_use_it():
    # What a user reading help(db.recall) needs: every filter, the result keys, the failures.
    doc = " ".join(inspect.getdoc(VelmoraDB.recall).split())
    for phrase in ("query_embedding", "namespace: only this namespace; None searches every namespace",
                   "current_status", "why_retrieved", "ValueError", "RecallContended", '"invalid input: ..."'):
        assert phrase in doc, phrase


def test_with_default_says_where_its_warning_goes_and_how_long_it_waits():
    doc = " ".join(inspect.getdoc(VelmoraDB.with_default).split())
    assert "a warning is logged" not in doc
    assert "without a sink" in doc and 'embedder_identity()["name"]' in doc
    assert "1 s, 2 s and 4 s apart" in doc


def test_the_way_with_default_tells_to_see_the_model_works():
    # In-memory stores stay on the built-in model, so this needs no network.
    db = VelmoraDB.with_default(":memory:")
    try:
        assert db.embedder_identity() is None          # recorded at the first encoding
        assert len(db.embed("probe")) == 64
        assert db.embedder_identity()["name"] == "potion-base-2M"
    finally:
        db.close()
