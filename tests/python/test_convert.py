"""Python values crossing into the engine's JSON values: what each kind of value becomes once
stored, read back from the compact JSON text the store keeps (record metadata, op-log payload)."""

import decimal
import enum
import json
import math
import subprocess
import sys

import pytest

try:
    import numpy as np
except ImportError:
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy not installed")


class Colour(enum.IntEnum):
    RED = 3


class Shown:
    def __str__(self):
        return "shown-as-text"


class StrChild(str):
    pass


class ListChild(list):
    pass


class DictChild(dict):
    pass


class Boom(Exception):
    pass


class Unprintable:
    def __str__(self):
        raise Boom("no text for you")


def query(db, sql, params=None):
    conn = db._conn
    rows = conn.execute(sql, params).fetchall()
    del conn
    return rows


def stored_via_record(db, value):
    rid = db.record("a plain note", metadata={"v": value})
    rows = query(db, "SELECT metadata FROM memories WHERE rid = ?1", (rid,))
    return rows[0]["metadata"]


def stored_via_log_op(db, value):
    op_id = db._log_op("note", None, {"v": value})
    rows = query(db, "SELECT payload FROM oplog WHERE op_id = ?1", (op_id,))
    return rows[0]["payload"]


@pytest.fixture(params=[stored_via_record, stored_via_log_op], ids=["record", "log_op"])
def store(request, db):
    return lambda value: request.param(db, value)


def same(a, b):
    """Equality that also tells 1 from 1.0 and True from 1, at every depth."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


ROUND_TRIP = [
    ("none", None, None),
    ("true", True, True),
    ("false", False, False),
    ("int", 1, 1),
    ("zero", 0, 0),
    ("negative", -5, -5),
    ("float-integral", 1.0, 1.0),
    ("float", 0.1, 0.1),
    ("2**63", 2**63, 2**63),
    ("2**64-1", 2**64 - 1, 2**64 - 1),
    ("-2**63", -(2**63), -(2**63)),
    ("2**64", 2**64, float(2**64)),
    ("-2**63-1", -(2**63) - 1, float(-(2**63) - 1)),
    ("10**400", 10**400, "1" + "0" * 400),
    ("nan", math.nan, None),
    ("inf", math.inf, None),
    ("-inf", -math.inf, None),
    ("decimal", decimal.Decimal("2"), 2.0),
    ("int-enum", Colour.RED, 3),
    ("str", "h\u00e9llo \u2603", "h\u00e9llo \u2603"),
    ("str-subclass", StrChild("child"), "child"),
    ("lone-surrogate", "a\ud800b", "a\ufffdb"),
    ("tuple", (1, 2), "(1, 2)"),
    ("bytes", b"ab", "b'ab'"),
    ("set", {1, 2}, "{1, 2}"),
    ("object", Shown(), "shown-as-text"),
    ("empty-list", [], []),
    ("empty-dict", {}, {}),
    ("list-subclass", ListChild([1, "x"]), [1, "x"]),
    ("dict-subclass", DictChild(b=1, a=2), {"a": 2, "b": 1}),
    ("nested", [1, [2.5, {"z": True, "a": None}], "s"], [1, [2.5, {"a": None, "z": True}], "s"]),
    ("nan-inside", {"x": [math.nan, 1]}, {"x": [None, 1]}),
]


class TestRoundTrip:
    @pytest.mark.parametrize("value,expected", [c[1:] for c in ROUND_TRIP], ids=[c[0] for c in ROUND_TRIP])
    def test_value(self, store, value, expected):
        got = json.loads(store(value))["v"]
        assert same(got, expected), (got, expected)

    def test_keys_sorted_in_compact_text(self, store):
        text = store({"b": 1, "a": {"d": 2, "c": 3}, "B": 0})
        assert text == '{"v":{"B":0,"a":{"c":3,"d":2},"b":1}}'

    def test_large_unsigned_written_as_exact_digits(self, store):
        assert store(2**64 - 1) == '{"v":18446744073709551615}'
        assert store(2**63) == '{"v":9223372036854775808}'
        assert store(-(2**63)) == '{"v":-9223372036854775808}'

    def test_bool_is_not_an_integer(self, store):
        assert store(True) == '{"v":true}'

    def test_key_order_is_byte_order_of_utf8(self, store):
        text = store({"\u00e9": 1, "z": 2, "\U0001f600": 3, "A": 4})
        assert list(json.loads(text)["v"]) == ["A", "z", "\u00e9", "\U0001f600"]

    @needs_numpy
    @pytest.mark.parametrize(
        "make,expected",
        [
            (lambda: np.int64(-7), -7),
            (lambda: np.int32(9), 9),
            (lambda: np.float64(1.5), 1.5),
            (lambda: np.float32(0.25), 0.25),
            (lambda: np.bool_(True), True),
            (lambda: np.bool_(False), False),
        ],
        ids=["int64", "int32", "float64", "float32", "bool-true", "bool-false"],
    )
    def test_numpy_scalars(self, store, make, expected):
        got = json.loads(store(make()))["v"]
        assert same(got, expected), (got, expected)


class TestRecordMetadata:
    def test_none_metadata_is_an_empty_object(self, db):
        rid = db.record("no metadata", metadata=None)
        assert query(db, "SELECT metadata FROM memories WHERE rid = ?1", (rid,))[0]["metadata"] == "{}"

    @pytest.mark.parametrize("metadata", [[1, 2], "{}", 5, (("a", 1),)], ids=["list", "str", "int", "tuple"])
    def test_metadata_must_be_a_dict(self, db, metadata):
        with pytest.raises(TypeError, match="metadata"):
            db.record("bad metadata", metadata=metadata)
        assert query(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0


class TestFailures:
    @pytest.mark.parametrize(
        "payload",
        [{1: "a"}, {"outer": {2: "b"}}, {"list": [{"ok": 1}, {(1, 2): "tuple key"}]}, {None: 1}],
        ids=["int-key", "nested-int-key", "in-list", "none-key"],
    )
    def test_non_str_key(self, db, payload):
        before = query(db, "SELECT COUNT(*) AS n FROM oplog")[0]["n"]
        with pytest.raises(TypeError):
            db._log_op("note", None, payload)
        with pytest.raises(TypeError):
            db.record("non-str key", metadata=payload)
        assert query(db, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == before
        assert query(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0

    def test_key_that_is_not_utf8(self, db):
        with pytest.raises(UnicodeEncodeError):
            db._log_op("note", None, {"\ud800": 1})

    def test_failing_str_propagates_whatever_came_before(self, db):
        with pytest.raises(Boom, match="no text for you"):
            db._log_op("note", None, {"v": [1, "two", Unprintable(), 4]})
        with pytest.raises(Boom):
            db.record("unprintable", metadata={"v": [1, "two", Unprintable()]})
        assert query(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0

    def test_deep_nesting_does_not_crash_the_process(self):
        # Run apart: a conversion that recursed without bound would take the interpreter down.
        script = (
            "from velmoradb import VelmoraDB\n"
            "d = VelmoraDB(':memory:')\n"
            "v = []\n"
            "for _ in range(1_000_000):\n"
            "    v = [v]\n"
            "try:\n"
            "    d._log_op('note', None, {'v': v})\n"
            "except Exception as exc:\n"
            "    print('raised', type(exc).__name__)\n"
            "else:\n"
            "    print('stored')\n"
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.split()[0] in ("raised", "stored")
