"""Raw SQL through the store's writer connection: the ConnectionProxy from `_conn` and the
CursorProxy it returns, their parameter binding, and the limits on what the SQL may do."""

import decimal
import os
from collections import namedtuple

import pytest

from velmoradb import VelmoraDB


@pytest.fixture
def db():
    d = VelmoraDB(":memory:")
    yield d
    d.close()


@pytest.fixture
def conn(db):
    c = db._conn
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v)")
    c.execute("INSERT INTO t (id, name, v) VALUES (1, 'one', 1), (2, 'two', 2), (3, 'three', 3)")
    yield c
    del c


def names(conn):
    return [r["name"] for r in conn.execute("SELECT name FROM t ORDER BY id").fetchall()]


class TestExecute:
    def test_row_dicts(self, conn):
        cur = conn.execute("SELECT 1 AS a, 'x' AS b")
        assert cur.fetchall() == [{"a": 1, "b": "x"}]
        assert list(cur.fetchone()) == ["a", "b"]
        assert cur.rowcount == 0

    def test_later_column_of_the_same_name_wins(self, conn):
        assert conn.execute("SELECT 1 AS a, 2 AS a").fetchall() == [{"a": 2}]

    def test_value_types(self, conn):
        row = conn.execute("SELECT 7 AS i, 2.5 AS r, 'txt' AS s, x'00ff' AS b, NULL AS n").fetchone()
        assert row == {"i": 7, "r": 2.5, "s": "txt", "b": b"\x00\xff", "n": None}
        assert [type(row[k]) for k in "irsbn"] == [int, float, str, bytes, type(None)]

    def test_update_reports_changed_rows(self, conn):
        cur = conn.execute("UPDATE t SET name = ?2 WHERE id >= ?1", (2, "changed"))
        assert cur.rowcount == 2
        assert cur.fetchall() == []
        assert cur.fetchone() is None
        assert names(conn) == ["one", "changed", "changed"]

    def test_ddl_reports_the_last_change_count(self, conn):
        conn.execute("DELETE FROM t WHERE id < 3")
        assert conn.execute("CREATE TABLE u (x)").rowcount == 2

    def test_query_rows_read_in_order(self, conn):
        cur = conn.execute("SELECT id FROM t ORDER BY id DESC")
        assert [r["id"] for r in cur.fetchall()] == [3, 2, 1]

    def test_fetch_is_stable(self, conn):
        cur = conn.execute("SELECT id FROM t ORDER BY id")
        first = cur.fetchone()
        assert cur.fetchone() is first
        assert cur.fetchall() is not cur.fetchall()
        assert cur.fetchall()[0] is first
        assert len(cur.fetchall()) == 3

    def test_cursor_outlives_the_connection_proxy(self, db):
        cur = db._conn.execute("SELECT 'kept' AS k")
        assert cur.fetchall() == [{"k": "kept"}]

    def test_engine_writes_are_visible(self, db):
        db._log_op("note", "rid-x", {"a": 1})
        c = db._conn
        rows = c.execute("SELECT target_rid FROM oplog WHERE op_type = 'note'").fetchall()
        del c
        assert rows == [{"target_rid": "rid-x"}]


class TestParameters:
    @pytest.mark.parametrize(
        "value,kind,stored",
        [
            (None, "null", None),
            (5, "integer", 5),
            (-(2**63), "integer", -(2**63)),
            (True, "integer", 1),
            (False, "integer", 0),
            (2**70, "real", float(2**70)),
            (1.5, "real", 1.5),
            (decimal.Decimal("2.5"), "real", 2.5),
            ("text", "text", "text"),
            ("x'); DROP TABLE t; --", "text", "x'); DROP TABLE t; --"),
        ],
        ids=["none", "int", "min-int", "true", "false", "big-int", "float", "decimal", "str", "quote-text"],
    )
    def test_bound_as(self, conn, value, kind, stored):
        conn.execute("INSERT INTO t (id, name, v) VALUES (10, 'p', ?1)", (value,))
        row = conn.execute("SELECT typeof(v) AS kind, v FROM t WHERE id = 10").fetchone()
        assert row == {"kind": kind, "v": stored}
        assert len(names(conn)) == 4  # the quote text was data, never SQL

    def test_index_and_float_protocols(self, conn):
        class Indexable:
            def __index__(self):
                return 11

        class Floaty:
            def __float__(self):
                return 0.75

        row = conn.execute("SELECT typeof(?1) AS a, ?1 AS av, typeof(?2) AS b, ?2 AS bv", (Indexable(), Floaty())).fetchone()
        assert row == {"a": "integer", "av": 11, "b": "real", "bv": 0.75}

    def test_empty_tuple_for_no_placeholders(self, conn):
        assert conn.execute("SELECT 1 AS one", ()).fetchall() == [{"one": 1}]

    def test_tuple_subclass_accepted(self, conn):
        Pair = namedtuple("Pair", "a b")
        assert conn.execute("SELECT ?1 + ?2 AS s", Pair(2, 3)).fetchone() == {"s": 5}

    @pytest.mark.parametrize("params", [[1], {"a": 1}, "x", 5], ids=["list", "dict", "str", "int"])
    def test_params_must_be_a_tuple(self, conn, params):
        with pytest.raises(TypeError, match="params"):
            conn.execute("SELECT ?1", params)

    @pytest.mark.parametrize(
        "value,name", [(b"ab", "bytes"), (bytearray(b"ab"), "bytearray"), ([1], "list"), ({}, "dict"), (object(), "object")]
    )
    def test_unsupported_parameter(self, conn, value, name):
        with pytest.raises(RuntimeError) as info:
            conn.execute("UPDATE t SET v = 0 WHERE id = ?2", (value, 1))
        assert str(info.value) == f"Unsupported SQL parameter type: {name}"

    def test_first_failing_parameter_runs_nothing(self, conn):
        with pytest.raises(RuntimeError):
            conn.execute("UPDATE t SET name = ?1 WHERE id = ?2", ("renamed", b"bad"))
        assert names(conn) == ["one", "two", "three"]

    @pytest.mark.parametrize("params", [("only-one",), ("a", 1, "extra")], ids=["too-few", "too-many"])
    def test_parameter_count_mismatch_runs_nothing(self, conn, params):
        with pytest.raises(RuntimeError):
            conn.execute("UPDATE t SET name = ?1 WHERE id = ?2", params)
        assert names(conn) == ["one", "two", "three"]

    def test_no_params_for_a_placeholder(self, conn):
        with pytest.raises(RuntimeError):
            conn.execute("DELETE FROM t WHERE id = ?1")
        assert len(names(conn)) == 3


class TestReferences:
    def test_parameters_and_rows_are_not_leaked(self, conn):
        import sys

        text = "refcount " + "y" * 8
        number = 10**30
        before = (sys.getrefcount(text), sys.getrefcount(number))
        for _ in range(50):
            conn.execute("SELECT ?1 AS a, ?2 AS b", (text, number)).fetchall()
            with pytest.raises(RuntimeError):
                conn.execute("SELECT ?1, ?2", (text, b"unsupported"))
        assert (sys.getrefcount(text), sys.getrefcount(number)) == before


class TestStatements:
    def test_two_statements_in_execute_run_neither(self, conn):
        with pytest.raises(RuntimeError):
            conn.execute("DELETE FROM t WHERE id = 1; DELETE FROM t WHERE id = 2")
        assert names(conn) == ["one", "two", "three"]

    def test_trailing_blank_and_comment_allowed(self, conn):
        assert conn.execute("SELECT 1 AS one;  -- trailing\n").fetchall() == [{"one": 1}]

    def test_executescript_runs_every_statement(self, conn):
        assert conn.executescript("DELETE FROM t WHERE id = 1; DELETE FROM t WHERE id = 2; SELECT 1") is None
        assert names(conn) == ["three"]

    def test_executescript_stops_at_the_first_error(self, conn):
        with pytest.raises(RuntimeError):
            conn.executescript("DELETE FROM t WHERE id = 1; INSERT INTO missing VALUES (1); DELETE FROM t")
        assert names(conn) == ["two", "three"]

    @pytest.mark.parametrize("sql", ["", "   ", "-- nothing but a comment", ";"], ids=["empty", "blank", "comment", "semicolon"])
    def test_no_statement(self, conn, sql):
        with pytest.raises(RuntimeError):
            conn.execute(sql)
        assert conn.executescript(sql) is None

    def test_returning_gives_rows_and_writes(self, conn):
        cur = conn.execute("INSERT INTO t (id, name) VALUES (4, 'four') RETURNING id, name")
        assert cur.fetchall() == [{"id": 4, "name": "four"}]
        assert cur.rowcount == 0
        assert names(conn)[-1] == "four"

    def test_sqlite_message_is_the_error_text(self, conn):
        with pytest.raises(RuntimeError, match="no such table: missing"):
            conn.execute("SELECT * FROM missing")
        with pytest.raises(RuntimeError, match="syntax error"):
            conn.execute("SELEKT 1")


class TestCommit:
    def test_without_a_transaction_does_nothing(self, conn):
        assert conn.commit() is None
        assert names(conn) == ["one", "two", "three"]

    def test_commits_the_callers_transaction(self, tmp_path):
        path = str(tmp_path / "tx.db")
        d = VelmoraDB(path)
        c = d._conn
        c.execute("CREATE TABLE kept (x)")
        c.execute("BEGIN")
        c.execute("INSERT INTO kept VALUES (42)")
        assert c.commit() is None
        del c
        assert d.close() is True
        again = VelmoraDB(path)
        c = again._conn
        assert c.execute("SELECT x FROM kept").fetchall() == [{"x": 42}]
        del c
        assert again.close() is True


class TestRefusedSql:
    @pytest.mark.parametrize(
        "sql",
        ["ATTACH DATABASE ?1 AS other", "ATTACH ?1 AS other"],
    )
    def test_attach(self, conn, tmp_path, sql):
        target = str(tmp_path / "attached.db")
        with pytest.raises(RuntimeError, match="not authorized"):
            conn.execute(sql, (target,))
        assert not os.path.exists(target)

    def test_attach_in_a_script(self, conn, tmp_path):
        target = tmp_path / "script.db"
        with pytest.raises(RuntimeError, match="not authorized"):
            conn.executescript(f"ATTACH DATABASE '{target}' AS other")
        assert not target.exists()

    def test_detach(self, conn):
        with pytest.raises(RuntimeError, match="not authorized"):
            conn.execute("DETACH DATABASE temp")

    def test_schema_cannot_be_written(self, conn):
        with pytest.raises(RuntimeError, match="^not authorized: PRAGMA writable_schema = ON "):
            conn.execute("PRAGMA writable_schema=ON")
        with pytest.raises(RuntimeError):
            conn.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE t (broken)' WHERE name = 't'")
        with pytest.raises(RuntimeError, match="^not authorized: PRAGMA writable_schema"):
            conn.executescript("PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name = 'meta'")
        assert len(names(conn)) == 3
        assert conn.execute("SELECT COUNT(*) AS n FROM meta").fetchone()["n"] >= 0


class TestPragmas:
    # Each setting would leave the store's later writes failing ("attempt to write a readonly
    # database", "database is locked") or weaker than a commit promises, with nothing to show.
    @pytest.mark.parametrize("sql", [
        "PRAGMA query_only=1", "PRAGMA locking_mode=EXCLUSIVE", "PRAGMA synchronous=OFF",
        "PRAGMA journal_mode=DELETE", "PRAGMA main.foreign_keys = OFF", "pragma Writable_Schema = 1",
    ])
    def test_a_pragma_that_sets_a_value_is_refused(self, tmp_path, sql):
        store = VelmoraDB(str(tmp_path / "file.db"), embedding_dim=8)
        name = sql.split()[1].split("=")[0].split(".")[-1].lower()
        with pytest.raises(RuntimeError, match=rf"^not authorized: PRAGMA {name} = ") as refused:
            store._conn.execute(sql)
        assert refused.value.sqlite_errorname == "SQLITE_AUTH"
        with pytest.raises(RuntimeError, match="^not authorized: PRAGMA "):
            store._conn.executescript(f"SELECT 1; {sql}")
        store.record("still written", embedding=[0.5] + [0.01] * 7)
        assert store.stats()["active_memories"] == 1 and store.stats()["degraded"] is None
        conn = store._conn
        assert conn.execute("PRAGMA journal_mode").fetchone() == {"journal_mode": "wal"}
        assert conn.execute("PRAGMA query_only").fetchone() == {"query_only": 0}
        assert conn.execute("PRAGMA synchronous").fetchone() == {"synchronous": 1}
        del conn
        assert store.close() is True

    def test_pragmas_that_read_stay_open(self, conn):
        assert conn.execute("PRAGMA foreign_keys").fetchone() == {"foreign_keys": 1}
        assert "name" in [r["name"] for r in conn.execute("PRAGMA table_info(t)").fetchall()]
        assert conn.execute("SELECT COUNT(*) AS n FROM pragma_table_info('t')").fetchone() == {"n": 3}
        assert conn.execute("PRAGMA integrity_check(3)").fetchone() == {"integrity_check": "ok"}


# A runaway query stops on Ctrl-C (SIGINT) with KeyboardInterrupt, as a Python loop would, and
# leaves the store usable. The bound only guards against a hang.
RUNAWAY = """
import sys
from velmoradb import VelmoraDB
db = VelmoraDB(sys.argv[1], embedding_dim=8)
conn = db._conn
try:
    print("running", flush=True)
    conn.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c")
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
db.record("after the interrupt", embedding=[0.5] + [0.01] * 7)
print("active", db.stats()["active_memories"])
print("select", conn.execute("SELECT 7 AS n").fetchone()["n"])
"""


def test_a_runaway_query_is_interrupted_by_sigint(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    child = subprocess.Popen([sys.executable, "-c", RUNAWAY, str(tmp_path / "runaway.db")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running", child.stderr.read()[-3000:]
        time.sleep(0.5)  # into the query (were it earlier, the interrupt would still be the answer)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.splitlines() == ["interrupted", "active 1", "select 7"], out + err[-3000:]


class TestEngineLifetime:
    def test_proxy_outlives_the_store_object(self):
        d = VelmoraDB(":memory:")
        d._log_op("note", None, {})
        c = d._conn
        del d
        assert c.execute("SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'note'").fetchone() == {"n": 1}

    def test_each_read_makes_a_new_proxy(self, db):
        a, b = db._conn, db._conn
        assert a is not b
        del a, b
        assert db.close() is True
