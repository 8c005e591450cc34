"""The module's public surface and the call frame every method runs through: argument
matching, receiver checks, borrows, conversions and the closed state."""

import inspect
import json
import os
import subprocess
import sys
import weakref

import pytest

import velmoradb
from velmoradb import _velmoradb_native as native
from velmoradb import TenantManager, Trigger, VelmoraDB

CLOSED = "VelmoraDB is closed"

EXCEPTIONS = [
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ProvenanceInconsistent",
    "RecallContended",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackSignatureInvalid",
]

# What the module offers so far; the other module functions join with their engine work and
# must not appear early.
EXPECTED_ALL = [
    "VelmoraDB", "TenantManager", *EXCEPTIONS, "Trigger",
    "check_decay_triggers", "check_consolidation_triggers", "check_all_triggers",
    "consolidate",
    "find_consolidation_candidates",
    "consolidate_cluster",
    "summarize_cluster",
    "_cosine_similarity",
    "tuning_fingerprint",
    "_extractive_summary",
    "_find_clusters",
]
NOT_YET_FUNCTIONS: list[str] = []
NOT_YET_METHODS = [
    "reembed",
]

RECORD_SIG = (
    'record($self, text, memory_type="episodic", importance=0.5, valence=0.0, half_life=604800.0, '
    'metadata=None, embedding=None, namespace="default", certainty=0.8, domain="general", source="user", '
    "emotional_state=None, idempotency_key=None, created_at=None)"
)
RECORD_TEXT_SIG = (
    'record_text($self, text, memory_type="episodic", importance=0.5, valence=0.0, half_life=604800.0, '
    'metadata=None, namespace="default", certainty=0.8, domain="general", source="user", '
    "emotional_state=None, created_at=None)"
)

RECALL_SIG = (
    "recall($self, query=None, query_embedding=None, top_k=10, time_window=None, memory_type=None, "
    "include_consolidated=False, expand_entities=False, skip_reinforce=False, namespace=None, domain=None, "
    "source=None, certainty_min=None, order=None, include_superseded=False, snippets=False, min_score_ratio=None)"
)
QUERY_SIG = (
    "query($self, query=None, embedding=None, top_k=10, memory_type=None, namespace=None, time_window=None, "
    "expand_entities=False, include_consolidated=False, skip_reinforce=False, domain=None, source=None)"
)

# (owner, attribute name, the callable's signature line exactly as its docstring begins)
SIGNATURES = [
    ("VelmoraDB", "recall", RECALL_SIG),
    ("VelmoraDB", "query", QUERY_SIG),
    ("VelmoraDB", "get", "get($self, rid)"),
    ("VelmoraDB", "get_memory", "get_memory($self, rid)"),
    ("VelmoraDB", "with_default", "with_default(db_path)"),
    ("VelmoraDB", "oplog_plaintext_rows", "oplog_plaintext_rows($self)"),
    ("VelmoraDB", "has_embedder", "has_embedder($self)"),
    ("VelmoraDB", "set_embedder", "set_embedder($self, embedder, allow_unverified_embedder=False)"),
    ("VelmoraDB", "set_embedder_named", "set_embedder_named($self, name)"),
    ("VelmoraDB", "stats", "stats($self, namespace=None)"),
    ("VelmoraDB", "status_read_policy", "status_read_policy($self)"),
    ("VelmoraDB", "set_status_read_policy", "set_status_read_policy($self, exclude_superseded)"),
    ("VelmoraDB", "provenance_gate_mode", "provenance_gate_mode($self)"),
    ("VelmoraDB", "set_provenance_gate_mode", "set_provenance_gate_mode($self, mode)"),
    ("VelmoraDB", "_log_op", "_log_op($self, op_type, target_rid, payload)"),
    ("VelmoraDB", "close", "close($self)"),
    ("VelmoraDB", "record", RECORD_SIG),
    ("VelmoraDB", "record_text", RECORD_TEXT_SIG),
    ("VelmoraDB", "record_batch", "record_batch($self, inputs)"),
    ("VelmoraDB", "embed", "embed($self, text)"),
    ("TenantManager", "register_tenant", "register_tenant($self, tenant_id, encryption_key=None, embedding_dim=None)"),
    ("TenantManager", "get", "get($self, tenant_id, embedder=None)"),
    ("TenantManager", "discovered_tenants", "discovered_tenants($self)"),
    ("ConnectionProxy", "execute", "execute($self, sql, params=None)"),
    ("ConnectionProxy", "executescript", "executescript($self, sql)"),
    ("ConnectionProxy", "commit", "commit($self)"),
    ("CursorProxy", "fetchall", "fetchall($self)"),
    ("CursorProxy", "fetchone", "fetchone($self)"),
]

GETTERS = [
    ("VelmoraDB", "is_encrypted"),
    ("VelmoraDB", "_conn"),
    ("VelmoraDB", "actor_id"),
    ("CursorProxy", "rowcount"),
    ("Trigger", "trigger_type"),
    ("Trigger", "reason"),
    ("Trigger", "urgency"),
    ("Trigger", "source_rids"),
    ("Trigger", "suggested_action"),
    ("Trigger", "context"),
]


@pytest.fixture
def classes():
    """Every class of the module, the two proxies reached the only way Python can reach them."""
    d = VelmoraDB(":memory:")
    conn = d._conn
    cursor = conn.execute("SELECT 1 AS a")
    found = {
        "VelmoraDB": VelmoraDB,
        "TenantManager": TenantManager,
        "Trigger": Trigger,
        "ConnectionProxy": type(conn),
        "CursorProxy": type(cursor),
    }
    del conn, cursor
    d.close()
    return found


class TestModuleSurface:
    def test_all_is_exactly_the_registered_names(self):
        assert list(native.__all__) == EXPECTED_ALL
        assert list(velmoradb.__all__) == EXPECTED_ALL

    STANDARD = {"__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__", "__version__"}
    SEAMS = {"_set_worker_fault_for_test", "_allow_store_schema_changes_for_test"}

    @pytest.mark.parametrize("seams_variable, seams", [(None, False), ("", False), ("0", False), ("1", True)])
    def test_module_attributes_are_all_plus_standard_ones(self, seams_variable, seams):
        # A fresh interpreter: the module reads the variable once, at import.
        env = {k: v for k, v in os.environ.items() if k != "VELMORADB_TEST_SEAMS"}
        if seams_variable is not None:
            env["VELMORADB_TEST_SEAMS"] = seams_variable
        script = "import json; from velmoradb import _velmoradb_native as n; print(json.dumps(sorted(vars(n))))"
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        names = set(json.loads(out.stdout))
        assert names == self.STANDARD | set(EXPECTED_ALL) | (self.SEAMS if seams else set())

    def test_this_suite_imports_the_module_with_its_seams(self):
        assert self.SEAMS <= set(vars(native))

    @pytest.mark.parametrize("name", NOT_YET_FUNCTIONS + ["ConnectionProxy", "CursorProxy"])
    def test_absent_module_names(self, name):
        assert not hasattr(native, name)
        assert not hasattr(velmoradb, name)

    @pytest.mark.parametrize("name", NOT_YET_METHODS)
    def test_methods_of_later_work_are_absent(self, name):
        assert not hasattr(VelmoraDB, name)

    @pytest.mark.parametrize("name", ["VelmoraDB", "TenantManager", "Trigger", "ConnectionProxy", "CursorProxy"])
    def test_classes_name_their_package(self, classes, name):
        # help() and repr() then say where a class comes from ("class VelmoraDB in module
        # velmoradb"), as they do for the exception types.
        cls = classes[name]
        assert cls.__module__ == "velmoradb"
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert repr(cls) == f"<class 'velmoradb.{name}'>"

    def test_a_store_shows_its_path(self, tmp_path):
        path = str(tmp_path / "it's a store.db")
        db = VelmoraDB(path, embedding_dim=64)
        assert repr(db) == f"<velmoradb.VelmoraDB path={path!r}>"
        db.close()
        assert repr(db) == f"<velmoradb.VelmoraDB path={path!r} closed>"
        memory = VelmoraDB(":memory:", embedding_dim=64)
        assert repr(memory) == "<velmoradb.VelmoraDB path=':memory:'>"
        memory.close()

    @pytest.mark.parametrize("name", ["Trigger", "ConnectionProxy", "CursorProxy"])
    def test_classes_without_constructor_refuse_instantiation(self, classes, name):
        with pytest.raises(TypeError):
            classes[name]()

    def test_reimport_binds_the_same_classes(self):
        import importlib
        import sys

        saved = sys.modules.pop("velmoradb._velmoradb_native")
        try:
            again = importlib.import_module("velmoradb._velmoradb_native")
            assert again is not saved
            for name in ("VelmoraDB", "TenantManager", "Trigger", "PackSignatureInvalid"):
                assert getattr(again, name) is getattr(saved, name)
        finally:
            sys.modules["velmoradb._velmoradb_native"] = saved


class TestSignaturesAndDocs:
    @pytest.mark.parametrize("owner,name,line", SIGNATURES, ids=[f"{o}.{n}" for o, n, _ in SIGNATURES])
    def test_text_signature(self, classes, owner, name, line):
        attr = getattr(classes[owner], name)
        assert name + attr.__text_signature__ == line

    @pytest.mark.parametrize("owner,name", GETTERS, ids=[f"{o}.{n}" for o, n in GETTERS])
    def test_getters_are_read_only_descriptors(self, classes, owner, name):
        descriptor = inspect.getattr_static(classes[owner], name)
        assert hasattr(descriptor, "__get__")
        assert not callable(getattr(classes[owner], name))

    def test_constructor_signature(self):
        sig = inspect.signature(VelmoraDB)
        assert [(p.name, p.default) for p in sig.parameters.values()] == [
            ("db_path", ":memory:"),
            ("embedding_dim", 384),
            ("embedder", None),
            ("encryption_key", None),
            ("model_dir", None),
            ("allow_unverified_embedder", False),
        ]
        assert VelmoraDB.__text_signature__ == (
            '(db_path=":memory:", embedding_dim=384, embedder=None, encryption_key=None, model_dir=None, '
            "allow_unverified_embedder=False)"
        )
        assert VelmoraDB.__doc__.startswith("Python wrapper for the VelmoraDB engine.\n\n")

    def test_tenant_manager_constructor_signature(self):
        sig = inspect.signature(TenantManager)
        assert [(p.name, p.default) for p in sig.parameters.values()] == [
            ("base_dir", inspect.Parameter.empty),
            ("embedding_dim", 384),
        ]
        assert TenantManager.__text_signature__ == "(base_dir, embedding_dim=384)"
        assert TenantManager.__doc__.startswith(
            "Python multi-tenant manager. Creates isolated VelmoraDB instances per tenant.\n\n"
            "Each tenant gets a separate SQLite database file under `base_dir/`.\n"
            "Optional per-tenant encryption keys provide defense-in-depth.\n\nUsage:\n"
        )

    @pytest.mark.parametrize(
        "owner,name,doc",
        [
            ("TenantManager", "register_tenant", "Register a tenant with optional encryption key and embedding dimension."),
            (
                "TenantManager",
                "get",
                "Get a VelmoraDB object for a tenant.\n\nWhile an object returned for the tenant is still open, the "
                "next call shares its engine (one\nset of connections, caches and background threads per tenant "
                "file); otherwise the call opens\nthe tenant's DB file, creating it when missing. If the tenant has "
                "a registered encryption key,\nthe DB is opened encrypted; a registration changed while objects "
                "are open raises ValueError.\nAn embedder given is checked against the embedder identity the "
                "database records.",
            ),
            ("TenantManager", "discovered_tenants", "List all tenant DB files discovered in the base directory."),
            ("VelmoraDB", "_log_op", "Exposed for Python consolidate.py compatibility."),
            ("VelmoraDB", "actor_id", "The actor_id of this VelmoraDB instance (read-only)."),
        ],
        ids=lambda v: v if isinstance(v, str) and len(v) < 30 else None,
    )
    def test_docstrings(self, classes, owner, name, doc):
        # The text opens the docstring; what follows it (arguments, returns, raises) is held by
        # test_docstrings.py.
        attr = inspect.getattr_static(classes[owner], name)
        assert attr.__doc__.strip().startswith(doc)

    @pytest.mark.parametrize(
        "owner,name,phrases",
        [
            ("VelmoraDB", "_conn", ("ConnectionProxy", "inspection", "defensive mode")),
            ("VelmoraDB", "record", ("Write one memory and return its rid.", "IdempotencyConflict",
                                     "`created_at` is a caller-supplied event time")),
        ],
        ids=lambda v: v if isinstance(v, str) and len(v) < 30 else None,
    )
    def test_docstring_phrases(self, classes, owner, name, phrases):
        doc = inspect.getattr_static(classes[owner], name).__doc__
        for phrase in phrases:
            assert phrase in doc, phrase

    def test_class_docstrings(self, classes):
        assert Trigger.__doc__.startswith("Python-visible Trigger class.\n\n")
        assert "store" in Trigger.__doc__ and "think" in Trigger.__doc__
        assert classes["CursorProxy"].__doc__.strip() == (
            "A cursor-like object returned by ConnectionProxy.execute().\n"
            "Holds the result rows so fetchall()/fetchone() can return them."
        )

    def test_embed_docstring_opens_with_its_summary(self):
        assert VelmoraDB.embed.__doc__.startswith(
            "Embed text using the configured embedder. Returns a list of floats.\n\n"
        )


class TestClassProperties:
    def test_no_subclassing(self, classes):
        for name in ("VelmoraDB", "TenantManager", "Trigger", "ConnectionProxy", "CursorProxy"):
            with pytest.raises(TypeError):
                type("Derived", (classes[name],), {})

    def test_no_weak_references(self, db, tmp_path):
        conn = db._conn
        for obj in (db, TenantManager(str(tmp_path)), conn, conn.execute("SELECT 1")):
            with pytest.raises(TypeError):
                weakref.ref(obj)
        del conn

    def test_no_attribute_assignment(self, db, tmp_path):
        conn = db._conn
        cursor = conn.execute("SELECT 1")
        for obj in (db, TenantManager(str(tmp_path)), conn, cursor):
            with pytest.raises(AttributeError):
                obj.extra = 1
        # The getters have no setters.
        for attr in ("actor_id", "is_encrypted", "_conn"):
            with pytest.raises(AttributeError):
                setattr(db, attr, "x")
        with pytest.raises(AttributeError):
            cursor.rowcount = 5
        del conn, cursor

    def test_other_objects_keep_the_interpreter_default_representation(self, db, tmp_path):
        # Only the store has a representation of its own (its path); the rest are named with
        # their package.
        manager = TenantManager(str(tmp_path))
        assert repr(manager) == f"<velmoradb.TenantManager object at {hex(id(manager))}>"
        conn = db._conn
        assert repr(conn) == f"<velmoradb.ConnectionProxy object at {hex(id(conn))}>"
        del conn


def stored_row(db, rid):
    conn = db._conn
    rows = conn.execute(
        "SELECT text, type, importance, valence FROM memories WHERE rid = ?1", (rid,)
    ).fetchall()
    del conn
    assert len(rows) == 1
    return rows[0]


class TestArgumentMatching:
    def test_positional_values_fill_parameters_in_order(self, db):
        rid = db.record("positional text", "semantic", 0.7)
        row = stored_row(db, rid)
        assert (row["text"], row["type"], row["importance"]) == ("positional text", "semantic", 0.7)

    def test_keywords_match_by_name_in_any_order(self, db):
        rid = db.record(valence=-0.25, text="keyword text", memory_type="procedural")
        row = stored_row(db, rid)
        assert (row["text"], row["type"], row["valence"]) == ("keyword text", "procedural", -0.25)

    @pytest.mark.parametrize(
        "args,kwargs",
        [
            pytest.param((), {}, id="missing-required"),
            pytest.param(("t",), {"bogus": 1}, id="unknown-keyword"),
            pytest.param(("t",), {"text": "u"}, id="given-twice"),
            pytest.param(tuple(["t"] + [None] * 14), {}, id="too-many-positional"),
        ],
    )
    def test_mismatched_arguments(self, db, args, kwargs):
        with pytest.raises(TypeError):
            db.record(*args, **kwargs)
        conn = db._conn
        assert conn.execute("SELECT COUNT(*) AS n FROM memories").fetchone()["n"] == 0
        del conn

    def test_none_means_not_given_where_the_default_is_none(self, db):
        rid = db.record(
            "explicit nones", metadata=None, embedding=None, emotional_state=None, idempotency_key=None, created_at=None
        )
        assert stored_row(db, rid)["text"] == "explicit nones"
        assert db.stats(namespace=None)["active_memories"] == 1

    def test_no_arguments_for_a_parameterless_method(self, db):
        with pytest.raises(TypeError):
            db.stats(None, None)
        with pytest.raises(TypeError):
            db.close(True)

    @pytest.mark.parametrize(
        "kwargs,param",
        [
            ({"embedding_dim": "64"}, "embedding_dim"),
            ({"embedding_dim": 64.0}, "embedding_dim"),
            ({"db_path": 5}, "db_path"),
            ({"allow_unverified_embedder": "yes"}, "allow_unverified_embedder"),
            ({"model_dir": 3}, "model_dir"),
        ],
    )
    def test_wrong_type_names_the_parameter(self, kwargs, param):
        with pytest.raises(TypeError, match=param):
            VelmoraDB(**kwargs)

    def test_path_object_refused_as_db_path(self, tmp_path):
        with pytest.raises(TypeError, match="db_path"):
            VelmoraDB(tmp_path / "p.db")
        assert not (tmp_path / "p.db").exists()

    def test_constructor_argument_given_twice(self):
        with pytest.raises(TypeError):
            VelmoraDB(":memory:", db_path=":memory:")
        with pytest.raises(TypeError):
            VelmoraDB(":memory:", 384, None, None, None, False, "extra")

    def test_negative_unsigned_is_overflow(self, tmp_path):
        with pytest.raises(OverflowError):
            VelmoraDB(":memory:", embedding_dim=2**70)
        with pytest.raises(OverflowError):
            VelmoraDB(":memory:", embedding_dim=-1)
        with pytest.raises(OverflowError):
            TenantManager(str(tmp_path), embedding_dim=-1)

    @pytest.mark.parametrize(
        "call,param",
        [
            (lambda db: db.stats(namespace=5), "namespace"),
            (lambda db: db.set_status_read_policy("yes"), "exclude_superseded"),
            (lambda db: db.set_provenance_gate_mode(1), "mode"),
            (lambda db: db.set_embedder_named(None), "name"),
            (lambda db: db.record(b"bytes"), "text"),
            (lambda db: db.record("t", importance="high"), "importance"),
            (lambda db: db.record("t", namespace=None), "namespace"),
            (lambda db: db.record("t", created_at="noon"), "created_at"),
            (lambda db: db.embed(5), "text"),
        ],
    )
    def test_method_argument_type_errors_name_the_parameter(self, db, call, param):
        with pytest.raises(TypeError, match=param):
            call(db)


class TestReceiver:
    def test_static_method_called_on_the_class(self):
        d = VelmoraDB.with_default(":memory:")
        assert d.has_embedder()
        assert len(d.embed("static")) == 64
        assert d.close() is True

    @pytest.mark.parametrize("receiver", [object(), "text", None])
    def test_method_through_class_with_foreign_receiver(self, receiver):
        with pytest.raises(TypeError):
            VelmoraDB.stats(receiver)
        with pytest.raises(TypeError):
            VelmoraDB.close(receiver)

    def test_tenant_manager_is_not_a_velmoradb(self, tmp_path):
        tm = TenantManager(str(tmp_path))
        with pytest.raises(TypeError):
            VelmoraDB.has_embedder(tm)
        with pytest.raises(TypeError):
            TenantManager.discovered_tenants(VelmoraDB(":memory:"))


class _Reenter:
    """Stands for a value whose conversion runs Python code that calls back into the store."""

    def __init__(self, action):
        self.action = action
        self.outcome = None

    def __str__(self):
        try:
            self.outcome = self.action()
        except RuntimeError as exc:
            self.outcome = exc
        return "reentered"


class TestBorrows:
    def test_exclusive_call_during_a_shared_one_is_refused(self, db):
        probe = _Reenter(db.close)
        rid = db.record("borrowed", metadata={"x": probe})
        assert isinstance(probe.outcome, RuntimeError)
        assert "borrow" in str(probe.outcome)
        # The refused close did nothing: the store is still open.
        assert stored_row(db, rid)["text"] == "borrowed"
        assert db.stats()["active_memories"] == 1

    def test_shared_calls_nest(self, db):
        probe = _Reenter(db.provenance_gate_mode)
        db.record("nested", metadata={"x": probe})
        assert probe.outcome == "enforce"

    def test_shared_call_during_an_exclusive_one_is_refused(self):
        d = VelmoraDB(":memory:")
        seen = []

        class Embedder:
            def encode(self, text):
                try:
                    d.has_embedder()
                except RuntimeError as exc:
                    seen.append(exc)
                return [0.5] * 384

        d.set_embedder(Embedder())
        assert len(seen) == 1 and "borrow" in str(seen[0])
        assert d.has_embedder()
        assert d.close() is True


# Calls that need the engine; each must refuse a closed object with the same error.
CLOSED_CALLS = [
    pytest.param(lambda d: d.has_embedder(), id="has_embedder"),
    pytest.param(lambda d: d.stats(), id="stats"),
    pytest.param(lambda d: d.stats(namespace="ns"), id="stats-ns"),
    pytest.param(lambda d: d.status_read_policy(), id="status_read_policy"),
    pytest.param(lambda d: d.set_status_read_policy(True), id="set_status_read_policy"),
    pytest.param(lambda d: d.provenance_gate_mode(), id="provenance_gate_mode"),
    pytest.param(lambda d: d.set_provenance_gate_mode("warn"), id="set_provenance_gate_mode"),
    pytest.param(lambda d: d.oplog_plaintext_rows(), id="oplog_plaintext_rows"),
    pytest.param(lambda d: d._log_op("note", None, {}), id="_log_op"),
    pytest.param(lambda d: d.set_embedder_named("potion-base-8M"), id="set_embedder_named"),
    pytest.param(lambda d: d.record("t"), id="record"),
    pytest.param(lambda d: d.record("t", embedding=[0.1] * 64), id="record-embedding"),
    pytest.param(lambda d: d.record_text("t"), id="record_text"),
    pytest.param(lambda d: d.record_batch([]), id="record_batch-empty"),
    pytest.param(lambda d: d.record_batch([{"text": "t", "embedding": [0.1] * 64}]), id="record_batch"),
    pytest.param(lambda d: d.is_encrypted, id="is_encrypted"),
    pytest.param(lambda d: d._conn, id="_conn"),
    pytest.param(lambda d: d.actor_id, id="actor_id"),
]


class TestClosedState:
    @pytest.fixture
    def closed(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        assert d.close() is True
        return d

    @pytest.mark.parametrize("call", CLOSED_CALLS)
    def test_closed_object_refuses(self, closed, call):
        with pytest.raises(RuntimeError) as info:
            call(closed)
        assert str(info.value) == CLOSED
        assert info.value.args == (CLOSED,)

    def test_calls_that_run_on_a_closed_object(self, closed):
        assert closed.close() is False

        class Embedder:
            def encode(self, text):
                return [1.0, 2.0]

        assert closed.set_embedder(Embedder()) is None
        assert closed.embed("after close") == [1.0, 2.0]

    def test_argument_errors_still_win_over_closed(self, closed):
        with pytest.raises(TypeError, match="payload"):
            closed._log_op("note", None, [])


class TestReferences:
    """The binding borrows arguments and hands out new references; a missed decrement shows
    up as a reference count that grows with every call."""

    def test_arguments_are_not_leaked(self, db):
        import sys

        text = "leak check text " + "x" * 10
        meta = {"k": ["v", 1]}
        inner = meta["k"]
        emb = [0.1] * 64
        before = [sys.getrefcount(o) for o in (text, meta, inner, emb)]
        for _ in range(50):
            db.record(text, metadata=meta, embedding=emb)
            db._log_op("note", None, meta)
            with pytest.raises(TypeError):
                db.record(text, metadata=[meta])
        assert [sys.getrefcount(o) for o in (text, meta, inner, emb)] == before

    def test_replaced_embedder_is_released(self):
        import gc

        class Embedder:
            def encode(self, text):
                return [0.5] * 384

        emb = Embedder()
        ref = weakref.ref(emb)
        d = VelmoraDB(":memory:", embedder=emb)
        d.set_embedder(Embedder())
        del emb
        gc.collect()
        assert ref() is None
        assert d.close() is True

    def test_store_release_frees_its_embedder(self):
        import gc

        class Embedder:
            def encode(self, text):
                return [0.5] * 384

        emb = Embedder()
        ref = weakref.ref(emb)
        d = VelmoraDB(":memory:", embedder=emb)
        del emb
        gc.collect()
        assert ref() is not None
        del d
        gc.collect()
        assert ref() is None

    def test_cursor_rows_released_with_the_cursor(self, db):
        import sys

        conn = db._conn
        cur = conn.execute("SELECT 1 AS a")
        row = cur.fetchone()
        held = sys.getrefcount(row)
        del cur
        assert sys.getrefcount(row) == held - 1
        del conn
