"""The engine object itself: construction, encryption, the embedder bridge and its identity
check, close, stats, the durable policies and direct op-log entries."""

import gc
import os

import pytest

try:
    import numpy as np
except ImportError:  # numpy is optional for the package; a few cases need it
    np = None

from velmoradb import ProvenanceInconsistent, VelmoraDB
from velmoradb import _velmoradb_native as native

from store_support import DEFAULT_WIDTH_HINT, NO_EMBEDDER, poll, sql, store_schema_changes

KEY = bytes(range(32))
OTHER_KEY = bytes(range(1, 33))
KEY_LENGTH_ERROR = "encryption_key must be exactly 32 bytes"
PROBE_RAISED = (
    "embedder must implement encode(text: str) -> list[float] (calling .encode('__velmoradb_probe__') raised: {}). "
    "Hint: pass a sentence-transformers SentenceTransformer or any object with a compatible encode() method, "
    "OR use VelmoraDB.with_default(path) for the bundled embedder."
)
NON_NUMERIC = (
    "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
    "Common cause: passing a str (str.encode is a charset codec, not an embedder)."
)
NAMED_NEEDS_EXCLUSIVE = (
    "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy / cloned VelmoraDB "
    "references before calling"
)

STATS_KEYS = [
    ("active_memories", int),
    ("consolidated_memories", int),
    ("tombstoned_memories", int),
    ("archived_memories", int),
    ("edges", int),
    ("entities", int),
    ("operations", int),
    ("open_conflicts", int),
    ("resolved_conflicts", int),
    ("pending_triggers", int),
    ("active_patterns", int),
    ("scoring_cache_entries", int),
    ("vec_index_entries", int),
    ("graph_index_entities", int),
    ("graph_index_edges", int),
    ("status_read_policy", str),
    ("superseded_records", int),
    ("superseded_served_since_boot", int),
    ("provenance_gate_mode", str),
    ("provenance_flagged_since_boot", int),
    ("embedder_window_chars", (int, type(None))),
    ("embedder_truncated_writes", int),
    ("embedder_chunked_writes", int),
    ("chunk_vectors", int),
    ("apostrophe_entities", int),
    ("possessive_aliases", int),
    ("degraded", (str, type(None))),
]

# Op types the engine writes itself or that peers replay: a row of one of these written from
# Python would be replayed as a real operation.
ENGINE_OP_TYPES = [
    "materialize_record_post",
    "materialize_anything",
    "record",
    "record_with_rid",
    "forget",
    "correct",
    "consolidate",
    "link",
    "unlink",
    "relate",
    "claim",
    "conflict_detect",
    "conflict_resolve",
    "trigger_fire",
    "trigger_deliver",
    "trigger_ack",
    "trigger_act",
    "trigger_dismiss",
    "pattern_upsert",
]


def mismatch_message(name, digest, dim, phrase):
    return (
        f"this database's vectors were built by {name} (digest {digest}, dim {dim}), and the embedder being "
        f"attached {phrase}. Queries would be encoded in a different space than the vectors they are compared "
        "against, and cosine distance still returns a plausible number for unrelated spaces \u2014 so the results "
        f"would look fine and be wrong. Options: attach the embedder that built them; set `.fingerprint = "
        f'"{digest}"` on your embedder if it IS that model; call reembed() to rebuild the vectors in the new '
        "space; or pass allow_unverified_embedder=True if you accept the risk."
    )


class FakeEmbedder:
    """Returns a fixed vector of the store's width and counts its calls."""

    def __init__(self, dim=384):
        self.dim = dim
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return [((len(self.calls) + k) % 7 + 1) / 8.0 for k in range(self.dim)]


class AttributeSpy(FakeEmbedder):
    """Records every non-dunder attribute read other than encode and its own bookkeeping."""

    def __getattribute__(self, name):
        if not name.startswith("__") and name not in ("encode", "calls", "dim", "reads"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)

    def __init__(self):
        super().__init__()
        self.reads = []


def embedder_with(**attrs):
    """A fake embedder whose class carries the given attributes (properties allowed)."""
    return type("Declared", (FakeEmbedder,), attrs)()


def _raise(self):
    raise RuntimeError("attribute read failed")


def q(conn, sql, params=None):
    return conn.execute(sql, params).fetchall()


def meta(db, key):
    conn = db._conn
    rows = q(conn, "SELECT value FROM meta WHERE key = ?1", (key,))
    del conn
    return rows[0]["value"] if rows else None


def os_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.db")


def record_identity(path, digest, name=None, dim=384):
    """Leaves a store on disk whose recorded embedder identity is (name, digest, dim)."""
    d = VelmoraDB(path)
    conn = d._conn
    rows = [("embedder_digest", digest), ("embedder_dim", str(dim))]
    if name is not None:
        rows.append(("embedder_name", name))
    for key, value in rows:
        conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", (key, value))
    del conn
    assert d.close() is True


class TestConstruction:
    def test_defaults(self):
        d = VelmoraDB()
        assert d.is_encrypted is False
        assert d.has_embedder() is False
        assert isinstance(d.actor_id, str) and d.actor_id
        assert d.actor_id == d.actor_id
        assert d.close() is True

    def test_file_store_is_created(self, path):
        d = VelmoraDB(path)
        assert os.path.exists(path)
        assert d.close() is True

    @pytest.mark.parametrize(
        "key",
        [b"\x01" * 31, b"\x01" * 33, bytearray(31), bytearray(33), list(range(31)), list(range(33)), b""],
        ids=["bytes31", "bytes33", "bytearray31", "bytearray33", "ints31", "ints33", "empty"],
    )
    def test_key_of_wrong_length_opens_nothing(self, path, key):
        with pytest.raises(ValueError) as info:
            VelmoraDB(path, encryption_key=key)
        assert str(info.value) == KEY_LENGTH_ERROR
        assert not os.path.exists(path)

    def test_str_key_refused(self, path):
        with pytest.raises(TypeError, match="encryption_key"):
            VelmoraDB(path, encryption_key="k" * 32)
        assert not os.path.exists(path)

    @pytest.mark.parametrize("db_name", ["store.db", None], ids=["file", "memory"])
    def test_model_dir_refused_before_opening(self, tmp_path, db_name):
        target = str(tmp_path / db_name) if db_name else ":memory:"
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(target, model_dir=str(tmp_path / "models"))
        assert str(info.value)
        assert os.listdir(tmp_path) == []

    def test_model_dir_none_is_not_given(self, path):
        d = VelmoraDB(path, model_dir=None)
        assert d.close() is True


class TestEncryption:
    @pytest.mark.parametrize("key", [KEY, bytearray(KEY), list(KEY)], ids=["bytes", "bytearray", "ints"])
    def test_encrypted_store_round_trip(self, path, key):
        d = VelmoraDB(path, embedding_dim=64, encryption_key=key)
        assert d.is_encrypted is True
        d.record("the launch code is tangerine")
        d._log_op("note", None, {"secret": "tangerine"})
        conn = d._conn
        rows = q(conn, "SELECT text, metadata FROM memories")
        payloads = [r["payload"] for r in q(conn, "SELECT payload FROM oplog")]
        del conn
        assert len(rows) == 1
        assert "tangerine" not in rows[0]["text"]
        assert payloads and not any("tangerine" in p for p in payloads)
        assert d.oplog_plaintext_rows() == 0
        assert d.close() is True

        again = VelmoraDB(path, embedding_dim=64, encryption_key=bytes(KEY))
        assert again.is_encrypted is True
        assert again.stats()["active_memories"] == 1
        assert again.oplog_plaintext_rows() == 0
        assert again.close() is True

    def test_wrong_key_is_refused(self, path):
        d = VelmoraDB(path, encryption_key=KEY)
        d._log_op("note", None, {"a": 1})
        assert d.close() is True
        with pytest.raises(RuntimeError):
            VelmoraDB(path, encryption_key=OTHER_KEY)

    def test_a_key_on_a_plain_store_with_memories_names_the_argument(self, path):
        # The refusal speaks of the constructor's own argument, so the fix it suggests is one
        # a Python caller can make; the store opens as before without the key.
        d = VelmoraDB(path, embedding_dim=64)
        d.record("kept in the clear")
        assert d.close() is True
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(path, embedding_dim=64, encryption_key=KEY)
        assert "open it without an encryption_key" in str(info.value)
        assert "master_key" not in str(info.value)
        again = VelmoraDB(path, embedding_dim=64)
        assert again.stats()["active_memories"] == 1 and again.is_encrypted is False
        assert again.close() is True

    def test_plaintext_rows_count_every_row_of_a_plain_store(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        d.record("one")
        d._log_op("note", None, {})
        conn = d._conn
        total = q(conn, "SELECT COUNT(*) AS n FROM oplog")[0]["n"]
        del conn
        assert total >= 2
        assert d.oplog_plaintext_rows() == total
        assert d.close() is True


class TestNoEmbedderRefusal:
    @pytest.mark.parametrize("call", ["record", "embed", "record_text", "recall"])
    def test_the_default_width_says_how_to_get_the_built_in_model(self, call):
        d = VelmoraDB(":memory:")
        with pytest.raises(RuntimeError) as info:
            getattr(d, call)("hello")
        assert str(info.value) == NO_EMBEDDER + DEFAULT_WIDTH_HINT
        assert d.stats()["active_memories"] == 0
        assert d.close() is True

    def test_other_widths_keep_the_plain_text(self):
        # A store opened at a width of the caller's choosing means vectors or an embedder of
        # their own: the hint about the default would mislead there.
        d = VelmoraDB(":memory:", embedding_dim=8)
        with pytest.raises(RuntimeError) as info:
            d.record("hello")
        assert str(info.value) == NO_EMBEDDER
        assert d.close() is True


class TestEmbedderIdentity:
    @pytest.mark.parametrize(
        "attrs",
        [
            {"fingerprint": "D1"},
            {"digest": "D1"},
            {"fingerprint": None, "digest": "D1"},
            {"fingerprint": 17, "digest": "D1"},
            {"fingerprint": property(_raise), "digest": "D1"},
        ],
        ids=["fingerprint", "digest", "fingerprint-none", "fingerprint-not-str", "fingerprint-raises"],
    )
    def test_matching_declaration_accepted(self, path, attrs):
        record_identity(path, "D1", name="model-x")
        emb = embedder_with(**attrs)
        d = VelmoraDB(path, embedder=emb)
        assert d.has_embedder() is True
        assert emb.calls == []  # the constructor never probes
        assert d.close() is True

    @pytest.mark.parametrize(
        "attrs,phrase",
        [
            ({}, "declares no `fingerprint` or `digest`"),
            ({"fingerprint": "D2"}, 'declares fingerprint "D2"'),
            ({"fingerprint": "D2", "digest": "D1"}, 'declares fingerprint "D2"'),
            ({"digest": "D2"}, 'declares fingerprint "D2"'),
            ({"fingerprint": 'a"b\\c\n'}, 'declares fingerprint "a\\"b\\\\c\\n"'),
            ({"fingerprint": None, "digest": None}, "declares no `fingerprint` or `digest`"),
        ],
        ids=["none", "other", "fingerprint-wins", "other-digest", "escaped", "both-none"],
    )
    def test_mismatch_refused(self, path, attrs, phrase):
        record_identity(path, "D1", name="model-x")
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(path, embedder=embedder_with(**attrs))
        assert str(info.value) == mismatch_message("model-x", "D1", 384, phrase)

    def test_unnamed_identity(self, path):
        record_identity(path, "D9", name=None)
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(path, embedder=FakeEmbedder())
        assert str(info.value) == mismatch_message(
            "<unnamed>", "D9", 384, "declares no `fingerprint` or `digest`"
        )

    def test_refused_constructor_leaves_the_store_usable(self, path):
        record_identity(path, "D1", name="model-x")
        with pytest.raises(RuntimeError):
            VelmoraDB(path, embedder=FakeEmbedder())
        gc.collect()
        d = VelmoraDB(path, embedder=embedder_with(fingerprint="D1"))
        assert d.close() is True

    def test_no_identity_reads_no_attribute(self, path):
        spy = AttributeSpy()
        d = VelmoraDB(path, embedder=spy)
        assert spy.reads == []
        assert d.close() is True

    def test_unverified_reads_no_attribute(self, path):
        record_identity(path, "D1", name="model-x")
        spy = AttributeSpy()
        d = VelmoraDB(path, embedder=spy, allow_unverified_embedder=True)
        assert spy.reads == []
        assert d.has_embedder() is True
        assert d.close() is True

    def test_set_embedder_checks_identity_and_keeps_the_previous_one(self, path):
        record_identity(path, "D1", name="model-x")
        d = VelmoraDB(path)
        good = embedder_with(fingerprint="D1")
        d.set_embedder(good)
        bad = FakeEmbedder()
        with pytest.raises(RuntimeError) as info:
            d.set_embedder(bad)
        assert str(info.value) == mismatch_message("model-x", "D1", 384, "declares no `fingerprint` or `digest`")
        assert bad.calls == ["__velmoradb_probe__"]  # probed before the identity check
        before = len(good.calls)
        d.embed("which one")
        assert good.calls[before:] == ["which one"]
        assert d.set_embedder(bad, allow_unverified_embedder=True) is None
        d.embed("now the other")
        assert bad.calls[-1] == "now the other"
        assert d.close() is True


class _ListLike:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


class _BadToList:
    def tolist(self):
        raise ValueError("tolist broke")


class TestSetEmbedder:
    def test_str_fails_in_the_probe(self):
        d = VelmoraDB(":memory:")
        with pytest.raises(TypeError) as info:
            d.set_embedder("all-MiniLM")
        assert str(info.value) == PROBE_RAISED.format("LookupError: unknown encoding: __velmoradb_probe__")
        assert d.has_embedder() is False

    def test_encode_raising(self):
        class Broken:
            def encode(self, text):
                raise ValueError("model not loaded")

        d = VelmoraDB(":memory:")
        with pytest.raises(TypeError) as info:
            d.set_embedder(Broken())
        assert str(info.value) == PROBE_RAISED.format("ValueError: model not loaded")
        assert d.has_embedder() is False

    @pytest.mark.parametrize("embedder", [object(), None], ids=["object", "none"])
    def test_missing_encode(self, embedder):
        d = VelmoraDB(":memory:")
        with pytest.raises(TypeError) as info:
            d.set_embedder(embedder)
        assert str(info.value).startswith(PROBE_RAISED.split("{}")[0] + "AttributeError")

    @pytest.mark.parametrize(
        "result",
        [None, 5, "0.1,0.2", [0.1, "x"], [[0.1, 0.2]], {"a": 1.0}, _BadToList(), _ListLike("0.1"), _ListLike([None])],
        ids=["none", "int", "str", "mixed", "nested", "dict", "tolist-raises", "tolist-str", "tolist-none"],
    )
    def test_non_numeric_result(self, result):
        class Odd:
            def encode(self, text):
                return result

        d = VelmoraDB(":memory:")
        with pytest.raises(TypeError) as info:
            d.set_embedder(Odd())
        assert str(info.value) == NON_NUMERIC
        assert d.has_embedder() is False

    @pytest.mark.parametrize(
        "result",
        [
            [0.25, 0.5, 1.0],
            (1, 2, 3),
            _ListLike([0.5, 0.25]),
            pytest.param("numpy", marks=pytest.mark.skipif(np is None, reason="numpy not installed")),
        ],
        ids=["three-floats", "tuple-of-ints", "tolist", "ndarray"],
    )
    def test_numeric_results_accepted_whatever_their_length(self, result):
        value = np.arange(5, dtype=np.float32) if result == "numpy" else result

        class Ok:
            def encode(self, text):
                return value

        d = VelmoraDB(":memory:")
        assert d.set_embedder(Ok()) is None
        assert d.has_embedder() is True
        assert d.close() is True

    def test_encode_that_closes_the_store_gets_the_borrow_error(self):
        d = VelmoraDB(":memory:")
        seen = []

        class Closer:
            def encode(self, text):
                try:
                    d.close()
                except RuntimeError as exc:
                    seen.append(exc)
                return [0.5] * 384

        d.set_embedder(Closer())
        assert len(seen) == 1
        assert "borrow" in str(seen[0])
        assert d.stats()["active_memories"] == 0  # still open
        assert d.close() is True

    def test_closed_store_stores_the_embedder_without_identity(self, path):
        record_identity(path, "D1", name="model-x")
        d = VelmoraDB(path)
        assert d.close() is True
        emb = FakeEmbedder(dim=4)
        assert d.set_embedder(emb) is None
        assert len(d.embed("closed")) == 4
        with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
            d.has_embedder()

    def test_engine_embedder_comes_first(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        emb = FakeEmbedder(dim=64)
        d.set_embedder(emb, allow_unverified_embedder=True)
        vec = d.embed("engine side")
        assert len(vec) == 64 and all(isinstance(x, float) for x in vec)
        assert emb.calls == ["__velmoradb_probe__"]
        assert d.close() is True

    def test_has_embedder_follows_either_side(self):
        d = VelmoraDB(":memory:")
        assert d.has_embedder() is False
        with pytest.raises(RuntimeError) as info:
            d.embed("nothing")
        assert str(info.value) == NO_EMBEDDER + DEFAULT_WIDTH_HINT
        d.set_embedder(FakeEmbedder())
        assert d.has_embedder() is True
        assert d.close() is True
        assert VelmoraDB(":memory:", embedding_dim=64).has_embedder() is True


class TestSetEmbedderNamed:
    def test_refused_while_a_proxy_lives_and_threads_restart(self, path):
        d = VelmoraDB(path)
        conn = d._conn
        before = os_threads()
        with pytest.raises(RuntimeError) as info:
            d.set_embedder_named("potion-base-8M")
        assert str(info.value) == NAMED_NEEDS_EXCLUSIVE
        assert os_threads() == before
        assert d.has_embedder() is False
        d._log_op("note", None, {})
        assert q(conn, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'note'")[0]["n"] == 1
        del conn
        assert d.close() is True

    def test_unknown_name_is_the_engine_error(self):
        d = VelmoraDB(":memory:")
        with pytest.raises(RuntimeError) as info:
            d.set_embedder_named("no-such-model")
        assert str(info.value).startswith('invalid input: unknown embedder name "no-such-model"')
        assert d.has_embedder() is False
        assert d.close() is True


class TestClose:
    def test_second_close_is_false(self):
        d = VelmoraDB(":memory:")
        assert d.close() is True
        assert d.close() is False

    def test_live_proxy_keeps_the_engine(self):
        d = VelmoraDB(":memory:")
        d._log_op("note", None, {"n": 1})
        conn = d._conn
        assert d.close() is False
        with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
            d.stats()
        assert q(conn, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'note'")[0]["n"] == 1
        conn.execute("INSERT INTO meta (key, value) VALUES ('after_close', 'x')")
        del conn
        assert d.close() is False

    def test_released_proxy_no_longer_counts(self):
        d = VelmoraDB(":memory:")
        conn = d._conn
        del conn
        assert d.close() is True

    def test_cursor_does_not_hold_the_engine(self):
        d = VelmoraDB(":memory:")
        cursor = d._conn.execute("SELECT 7 AS n")
        assert d.close() is True
        assert cursor.fetchone() == {"n": 7}

    def test_close_joins_the_background_threads(self, path, tmp_path):
        warm = VelmoraDB(str(tmp_path / "warm.db"))
        warm.close()
        del warm
        gc.collect()
        base = os_threads()
        d = VelmoraDB(path)
        assert os_threads() > base
        assert d.close() is True
        assert os_threads() == base

    def test_dropping_the_object_joins_the_threads(self, path, tmp_path):
        warm = VelmoraDB(str(tmp_path / "warm.db"))
        del warm
        gc.collect()
        base = os_threads()
        d = VelmoraDB(path)
        assert os_threads() > base
        del d
        assert os_threads() == base

    def test_closed_store_reopens_with_its_data(self, path):
        d = VelmoraDB(path, embedding_dim=64)
        d.record("kept across close")
        assert d.close() is True
        again = VelmoraDB(path, embedding_dim=64)
        assert again.stats()["active_memories"] == 1
        assert again.close() is True


class TestStats:
    def test_keys_order_and_types(self):
        d = VelmoraDB(":memory:")
        s = d.stats()
        assert list(s) == [k for k, _ in STATS_KEYS]
        for key, kind in STATS_KEYS:
            assert isinstance(s[key], kind), key
            assert not isinstance(s[key], bool), key
        assert s["embedder_window_chars"] is None
        assert s["degraded"] is None
        assert s["status_read_policy"] == "exclude_superseded"
        assert s["provenance_gate_mode"] == "enforce"
        assert s["active_memories"] == 0
        assert d.close() is True

    @pytest.mark.parametrize("thread", ["velmoradb-materializer-0", "velmoradb-compactor"])
    def test_a_worker_killed_by_an_exception_shows_as_degraded(self, thread):
        d = VelmoraDB(":memory:")
        try:
            native._set_worker_fault_for_test(thread)
            reason = poll(lambda: d.stats()["degraded"], done=lambda r: r is not None, deadline_s=10)
            assert reason == f"{thread} ended: injected worker fault"
        finally:
            native._set_worker_fault_for_test(None)
        # Still degraded after the fault is gone: nothing restarted the thread.
        assert d.stats()["degraded"] == f"{thread} ended: injected worker fault"
        assert d.close() is True
        # A new engine starts with its own threads and nothing to report.
        fresh = VelmoraDB(":memory:")
        assert fresh.stats()["degraded"] is None
        assert fresh.close() is True

    def test_a_reinforcement_its_pass_could_not_store_shows_as_degraded(self):
        # The cache took the recall's reinforcement at once; the pass that should store it loses
        # its transaction to the trigger, so the cache stays ahead of the file until reopen.
        d = VelmoraDB(":memory:", embedding_dim=4)
        d.record("the plan is in the top drawer", embedding=[1.0, 0.0, 0.0, 0.0])
        with store_schema_changes():
            sql(d, "CREATE TRIGGER refuse BEFORE INSERT ON recall_impressions "
                   "BEGIN SELECT RAISE(ROLLBACK, 'impressions refused'); END")
        assert len(d.recall(query_embedding=[1.0, 0.0, 0.0, 0.0], top_k=1)) == 1
        reason = d.stats()["degraded"]
        assert reason is not None
        assert reason.startswith("recall closing writes lost (database error: impressions refused)")
        with store_schema_changes():
            sql(d, "DROP TRIGGER refuse")
        assert d.recall(query_embedding=[1.0, 0.0, 0.0, 0.0], top_k=1)
        assert d.stats()["degraded"] == reason
        assert d.close() is True

    def test_worker_fault_seam_checks_its_argument(self):
        with pytest.raises(TypeError, match="expects a thread name or None"):
            native._set_worker_fault_for_test(3)

    def test_counts_follow_writes_and_namespace(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        d.record("in default")
        d.record("in other", namespace="other")
        assert d.stats()["active_memories"] == 2
        assert d.stats(namespace="other")["active_memories"] == 1
        assert d.stats("nobody")["active_memories"] == 0
        assert d.stats()["operations"] >= 2
        assert d.close() is True

    def test_each_call_returns_a_new_dict(self):
        d = VelmoraDB(":memory:")
        first = d.stats()
        first["active_memories"] = 99
        assert d.stats()["active_memories"] == 0
        assert d.close() is True


class TestSqliteErrors:
    # SQLite's primary result code rides on the exception beside the unchanged message, so a
    # caller can tell a refused row from a broken statement without reading the text.
    @pytest.mark.parametrize(
        "trigger_body, code, name, message",
        [
            ("SELECT RAISE(ABORT, 'refused')", 19, "SQLITE_CONSTRAINT", "database error: refused"),
            ("SELECT * FROM missing_table", 1, "SQLITE_ERROR", "database error: no such table: main.missing_table"),
        ],
    )
    def test_a_failure_from_sqlite_carries_its_code(self, trigger_body, code, name, message):
        d = VelmoraDB(":memory:", embedding_dim=4)
        with store_schema_changes():
            sql(d, f"CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN {trigger_body}; END")
        with pytest.raises(RuntimeError) as info:
            d.record("refused at the insert", embedding=[1.0, 0.0, 0.0, 0.0])
        assert str(info.value) == message
        assert info.value.sqlite_errorcode == code
        assert info.value.sqlite_errorname == name
        assert d.close() is True

    def test_opening_a_file_that_is_not_a_database(self, tmp_path):
        junk = tmp_path / "junk.db"
        junk.write_bytes(b"x" * 4096)
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(str(junk))
        assert str(info.value) == f"database error: {junk}: file is not a database"
        assert (info.value.sqlite_errorcode, info.value.sqlite_errorname) == (26, "SQLITE_NOTADB")

    @pytest.mark.parametrize(
        "statement, code, name",
        [
            ("SELECT * FROM missing_table", 1, "SQLITE_ERROR"),
            ("INSERT INTO meta(key, value) VALUES ('schema_version', 'x')", 19, "SQLITE_CONSTRAINT"),
        ],
    )
    def test_caller_sql_that_sqlite_refuses_carries_its_code(self, statement, code, name):
        d = VelmoraDB(":memory:", embedding_dim=4)
        with pytest.raises(RuntimeError) as info:
            d._conn.execute(statement, ())
        assert (info.value.sqlite_errorcode, info.value.sqlite_errorname) == (code, name)
        with pytest.raises(RuntimeError) as refused:
            d._conn.execute("SELECT 1; SELECT 2", ())  # the proxy's own refusal, not SQLite's
        assert not hasattr(refused.value, "sqlite_errorcode")
        assert d.close() is True

    def test_an_error_of_the_engine_has_no_code(self):
        d = VelmoraDB(":memory:", embedding_dim=4)
        with pytest.raises(ValueError, match="Must provide either query or query_embedding") as info:
            d.recall()
        assert not hasattr(info.value, "sqlite_errorcode")
        assert not hasattr(info.value, "sqlite_errorname")
        assert d.close() is True


class TestPolicies:
    @pytest.mark.parametrize("flag,stored", [(False, "legacy"), (True, "exclude_superseded")])
    def test_status_read_policy(self, path, flag, stored):
        d = VelmoraDB(path)
        assert d.status_read_policy() is True
        assert d.set_status_read_policy(flag) is None
        assert d.status_read_policy() is flag
        assert meta(d, "status_read_policy") == stored
        assert d.stats()["status_read_policy"] == stored
        assert d.close() is True
        again = VelmoraDB(path)
        assert again.status_read_policy() is flag
        assert again.close() is True

    @pytest.mark.parametrize(
        "given,mode", [(" Enforce ", "enforce"), ("WARN", "warn"), ("\toff\n", "off"), ("warn", "warn")]
    )
    def test_provenance_gate_mode(self, path, given, mode):
        d = VelmoraDB(path)
        assert d.provenance_gate_mode() == "enforce"
        assert d.set_provenance_gate_mode(given) is None
        assert d.provenance_gate_mode() == mode
        assert meta(d, "provenance_gate_mode") == mode
        assert d.stats()["provenance_gate_mode"] == mode
        assert d.close() is True
        again = VelmoraDB(path)
        assert again.provenance_gate_mode() == mode
        assert again.close() is True

    @pytest.mark.parametrize("given,shown", [(" BoGus ", "bogus"), ("", ""), ("enforced", "enforced")])
    def test_malformed_gate_mode(self, given, shown):
        d = VelmoraDB(":memory:")
        d.set_provenance_gate_mode("warn")
        with pytest.raises(ProvenanceInconsistent) as info:
            d.set_provenance_gate_mode(given)
        assert str(info.value) == (
            f"provenance rejected at provenance_gate_mode: malformed gate mode '{shown}' (expected "
            "off|warn|enforce); refusing to silently disable the provenance gate"
        )
        assert d.provenance_gate_mode() == "warn"
        assert d.close() is True
        # Parsing comes before the closed check.
        with pytest.raises(ProvenanceInconsistent):
            d.set_provenance_gate_mode(given)


class TestLogOp:
    @pytest.fixture
    def db(self):
        d = VelmoraDB(":memory:")
        yield d
        d.close()

    def oplog(self, db):
        conn = db._conn
        rows = q(conn, "SELECT op_id, op_type, target_rid, payload, applied FROM oplog ORDER BY rowid")
        del conn
        return rows

    def test_minimal_entry(self, db):
        before = len(self.oplog(db))
        op_id = db._log_op("note", None, {})
        assert isinstance(op_id, str) and len(op_id) == 36
        rows = self.oplog(db)
        assert len(rows) == before + 1
        row = [r for r in rows if r["op_id"] == op_id][0]
        assert row == {"op_id": op_id, "op_type": "note", "target_rid": None, "payload": "{}", "applied": 1}

    def test_payload_stored_compact_with_sorted_keys(self, db):
        op_id = db._log_op("custom_event", "rid-1", {"b": [1, 2], "a": {"y": 1, "x": None}})
        row = [r for r in self.oplog(db) if r["op_id"] == op_id][0]
        assert row["target_rid"] == "rid-1"
        assert row["payload"] == '{"a":{"x":null,"y":1},"b":[1,2]}'

    def test_ids_are_distinct(self, db):
        ids = {db._log_op("note", None, {"n": n}) for n in range(5)}
        assert len(ids) == 5

    @pytest.mark.parametrize("op_type", ENGINE_OP_TYPES)
    def test_engine_op_types_refused(self, db, op_type):
        before = self.oplog(db)
        with pytest.raises(ValueError):
            db._log_op(op_type, "rid-1", {"text": "forged"})
        assert self.oplog(db) == before

    @pytest.mark.parametrize(
        "args,param",
        [
            (("note", None, []), "payload"),
            (("note", None, None), "payload"),
            (("note", None, "{}"), "payload"),
            (("note", 5, {}), "target_rid"),
            ((7, None, {}), "op_type"),
        ],
    )
    def test_argument_types(self, db, args, param):
        before = self.oplog(db)
        with pytest.raises(TypeError, match=param):
            db._log_op(*args)
        assert self.oplog(db) == before

    def test_unconvertible_payload_writes_nothing(self, db):
        before = self.oplog(db)
        with pytest.raises(TypeError):
            db._log_op("note", None, {"ok": {3: "int key"}})
        assert self.oplog(db) == before
