"""Writing memories from Python: where each write's vector comes from, the idempotency rules
that follow from it, record_text, embed and record_batch."""

import json
import random

import pytest

from velmoradb import IdempotencyConflict, VelmoraDB

from store_support import DEFAULT_WIDTH_HINT, NO_EMBEDDER

try:
    import numpy as np
except ImportError:
    np = None

KEY_NEEDS_ENGINE = (
    "idempotency_key with a Python-side fallback embedder is not supported: the wrapper generates the vector "
    "outside the engine, so a drift across retries would fake a conflict. Pass an explicit `embedding`, or "
    "attach an engine embedder (bundled/named)."
)
BATCH_KEY_NEEDS_EMBEDDING = (
    "idempotency_key on a record_batch item requires an explicit 'embedding': the batch digest includes the "
    "caller's vector (API-byte identity), and a wrapper-generated vector would make an honest retry a false "
    "conflict. Pass the embedding, or use record(text, idempotency_key=...) for an engine-embedded keyed write."
)
MISSING_TEXT = "Each input must have a 'text' key"


class FakeEmbedder:
    """A deterministic embedder of a given width that remembers what it was asked."""

    def __init__(self, dim=384, as_array=False):
        self.dim = dim
        self.as_array = as_array
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        seed = sum(map(ord, text)) % 97
        vec = [((seed + k) % 11 + 1) / 16.0 for k in range(self.dim)]
        return np.array(vec, dtype=np.float32) if self.as_array else vec


def vec(dim, value=0.25):
    return [value + (k % 5) / 10.0 for k in range(dim)]


def rows(db, sql, params=None):
    conn = db._conn
    out = conn.execute(sql, params).fetchall()
    del conn
    return out


def memory(db, rid):
    found = rows(
        db,
        "SELECT text, type, metadata, namespace, importance, valence, half_life, certainty, domain, source, "
        "emotional_state, created_at, idempotency_key FROM memories WHERE rid = ?1",
        (rid,),
    )
    assert len(found) == 1, rid
    return found[0]


def memory_count(db):
    return rows(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"]


@pytest.fixture
def engine_db():
    """The built-in 64-dimension model embeds inside the engine."""
    d = VelmoraDB(":memory:", embedding_dim=64)
    yield d
    d.close()


@pytest.fixture
def wrapper():
    emb = FakeEmbedder()
    d = VelmoraDB(":memory:", embedder=emb)
    yield d, emb
    d.close()


@pytest.fixture
def bare_db():
    d = VelmoraDB(":memory:")
    yield d
    d.close()


class TestRecordRoutes:
    def test_given_vector_calls_no_embedder(self, engine_db):
        emb = FakeEmbedder(dim=64)
        engine_db.set_embedder(emb, allow_unverified_embedder=True)
        probe_calls = list(emb.calls)
        rid = engine_db.record("given vector", embedding=vec(64))
        assert emb.calls == probe_calls
        assert memory(engine_db, rid)["text"] == "given vector"

    def test_engine_route_skips_the_python_embedder(self, engine_db):
        emb = FakeEmbedder(dim=64)
        engine_db.set_embedder(emb, allow_unverified_embedder=True)
        rid = engine_db.record("engine embeds this")
        assert emb.calls == ["__velmoradb_probe__"]
        assert memory(engine_db, rid)["text"] == "engine embeds this"

    def test_wrapper_route_calls_encode_once(self, wrapper):
        d, emb = wrapper
        rid = d.record("wrapped text", created_at=1_600_000_000.0)
        assert emb.calls == ["wrapped text"]
        row = memory(d, rid)
        assert row["text"] == "wrapped text"
        assert row["created_at"] == 1_600_000_000.0

    def test_every_field_is_stored(self, engine_db):
        rid = engine_db.record(
            "all fields",
            memory_type="semantic",
            importance=0.3,
            valence=-0.5,
            half_life=3600.0,
            metadata={"k": "v"},
            namespace="ns-1",
            certainty=0.6,
            domain="work",
            source="agent",
            emotional_state="calm",
            created_at=1_600_000_100.0,
        )
        row = memory(engine_db, rid)
        assert row == {
            "text": "all fields",
            "type": "semantic",
            "metadata": '{"k":"v"}',
            "namespace": "ns-1",
            "importance": 0.3,
            "valence": -0.5,
            "half_life": 3600.0,
            "certainty": 0.6,
            "domain": "work",
            "source": "agent",
            "emotional_state": "calm",
            "created_at": 1_600_000_100.0,
            "idempotency_key": None,
        }

    def test_defaults(self, engine_db):
        row = memory(engine_db, engine_db.record("defaults"))
        assert (row["type"], row["metadata"], row["namespace"], row["valence"]) == ("episodic", "{}", "default", 0.0)
        assert (row["importance"], row["half_life"], row["certainty"]) == (0.5, 604800.0, 0.8)
        assert (row["domain"], row["source"], row["emotional_state"]) == ("general", "user", None)

    @pytest.mark.parametrize("form", ["tuple", "ndarray"])
    def test_embedding_sequence_forms(self, bare_db, form):
        if form == "ndarray" and np is None:
            pytest.skip("numpy not installed")
        values = vec(384)
        given = tuple(values) if form == "tuple" else np.array(values, dtype=np.float32)
        rid = bare_db.record("vector form", embedding=given)
        assert memory(bare_db, rid)["text"] == "vector form"

    def test_rid_is_a_str(self, engine_db):
        rid = engine_db.record("rid type")
        assert type(rid) is str and rid


class TestIdempotency:
    def test_engine_route_returns_the_first_rid(self, engine_db):
        first = engine_db.record("keyed write", idempotency_key="k-1")
        again = engine_db.record("keyed write", idempotency_key="k-1")
        assert again == first
        assert memory_count(engine_db) == 1
        assert memory(engine_db, first)["idempotency_key"] == "k-1"

    def test_engine_route_conflict_names_the_existing_rid(self, engine_db):
        first = engine_db.record("keyed write", idempotency_key="k-1")
        with pytest.raises(IdempotencyConflict) as info:
            engine_db.record("a different text", idempotency_key="k-1")
        assert first in str(info.value)
        assert memory_count(engine_db) == 1

    def test_given_vector_route_keeps_the_key(self, bare_db):
        first = bare_db.record("keyed vector", embedding=vec(384), idempotency_key="k-2")
        assert bare_db.record("keyed vector", embedding=vec(384), idempotency_key="k-2") == first
        assert memory_count(bare_db) == 1

    def test_python_embedder_refuses_a_key_without_calling_it(self, wrapper):
        d, emb = wrapper
        with pytest.raises(ValueError) as info:
            d.record("keyed wrapped", idempotency_key="k-3")
        assert str(info.value) == KEY_NEEDS_ENGINE
        assert emb.calls == []
        assert memory_count(d) == 0

    def test_no_embedder_at_all(self, bare_db):
        with pytest.raises(RuntimeError) as info:
            bare_db.record("nothing to embed with")
        assert str(info.value) == NO_EMBEDDER + DEFAULT_WIDTH_HINT
        with pytest.raises(ValueError) as info:
            bare_db.record("nothing to embed with", idempotency_key="k-4")
        assert str(info.value) == KEY_NEEDS_ENGINE
        assert memory_count(bare_db) == 0


class TestRecordErrors:
    def test_dimension_mismatch(self, bare_db):
        with pytest.raises(RuntimeError) as info:
            bare_db.record("short vector", embedding=[0.1, 0.2, 0.3])
        assert str(info.value) == "invalid embedding at record(): dimension mismatch: expected 384, got 3"
        assert memory_count(bare_db) == 0

    @pytest.mark.parametrize(
        "kwargs,param",
        [
            ({"embedding": "0.1 0.2"}, "embedding"),
            ({"embedding": [0.1, "x"]}, "embedding"),
            ({"metadata": [("a", 1)]}, "metadata"),
            ({"emotional_state": 3}, "emotional_state"),
            ({"idempotency_key": 5}, "idempotency_key"),
        ],
    )
    def test_argument_types(self, engine_db, kwargs, param):
        with pytest.raises(TypeError, match=param):
            engine_db.record("typed", **kwargs)
        assert memory_count(engine_db) == 0

    def test_python_embedder_of_the_wrong_width(self):
        d = VelmoraDB(":memory:", embedder=FakeEmbedder(dim=3))
        with pytest.raises(RuntimeError) as info:
            d.record("three wide")
        assert str(info.value) == "invalid embedding at record(): dimension mismatch: expected 384, got 3"
        with pytest.raises(RuntimeError, match="dimension mismatch: expected 384, got 3"):
            d.record_text("three wide")
        with pytest.raises(RuntimeError, match="dimension mismatch: expected 384, got 3"):
            d.record_batch([{"text": "three wide"}])
        assert memory_count(d) == 0
        assert d.close() is True

    def test_python_embedder_result_errors_propagate(self):
        class Broken:
            def encode(self, text):
                raise KeyError("model missing")

        d = VelmoraDB(":memory:", embedder=Broken())
        with pytest.raises(KeyError):
            d.record("raises in encode")
        assert memory_count(d) == 0
        assert d.close() is True


class TestRecordText:
    def test_python_embedder_called_once(self, wrapper):
        d, emb = wrapper
        rid = d.record_text("text route", metadata={"b": 2, "a": 1}, namespace="notes")
        assert emb.calls == ["text route"]
        row = memory(d, rid)
        assert (row["text"], row["metadata"], row["namespace"]) == ("text route", '{"a":1,"b":2}', "notes")

    def test_engine_embedder_used_before_python(self, engine_db):
        emb = FakeEmbedder(dim=64)
        engine_db.set_embedder(emb, allow_unverified_embedder=True)
        rid = engine_db.record_text("engine text route")
        assert emb.calls == ["__velmoradb_probe__"]
        assert memory(engine_db, rid)["text"] == "engine text route"

    def test_no_embedder(self, bare_db):
        with pytest.raises(RuntimeError) as info:
            bare_db.record_text("nothing")
        assert str(info.value) == NO_EMBEDDER + DEFAULT_WIDTH_HINT

    def test_bad_metadata_fails_after_the_embedder_ran(self, wrapper):
        d, emb = wrapper
        with pytest.raises(TypeError):
            d.record_text("embedded then refused", metadata={"ok": {1: "int key"}})
        assert emb.calls == ["embedded then refused"]
        assert memory_count(d) == 0

    def test_has_no_embedding_or_key_parameter(self, wrapper):
        d, _ = wrapper
        with pytest.raises(TypeError):
            d.record_text("t", embedding=vec(384))
        with pytest.raises(TypeError):
            d.record_text("t", idempotency_key="k")

    @pytest.mark.skipif(np is None, reason="numpy not installed")
    def test_ndarray_from_encode(self):
        emb = FakeEmbedder(as_array=True)
        d = VelmoraDB(":memory:", embedder=emb)
        rid = d.record_text("array vector")
        assert memory(d, rid)["text"] == "array vector"
        assert d.close() is True


class TestEmbed:
    def test_engine_embedder(self, engine_db):
        out = engine_db.embed("sixty four")
        assert type(out) is list and len(out) == 64
        assert all(type(x) is float for x in out)

    def test_python_embedder_vector_returned_as_floats(self, wrapper):
        d, emb = wrapper
        out = d.embed("python side")
        assert out == [float(x) for x in emb.encode("python side")]
        assert all(type(x) is float for x in out)

    def test_after_close_uses_the_python_embedder(self, wrapper):
        d, emb = wrapper
        assert d.close() is True
        assert len(d.embed("after close")) == 384
        assert emb.calls[0] == "after close"

    def test_after_close_without_python_embedder(self):
        d = VelmoraDB(":memory:", embedding_dim=64)
        assert d.close() is True
        with pytest.raises(RuntimeError) as info:
            d.embed("gone")
        assert str(info.value) == NO_EMBEDDER

    def test_encode_exception_propagates_unchanged(self):
        class Custom(Exception):
            pass

        class Raising:
            def encode(self, text):
                raise Custom("custom failure")

        d = VelmoraDB(":memory:", embedder=Raising())
        with pytest.raises(Custom, match="custom failure"):
            d.embed("x")

    @pytest.mark.parametrize("result", [5, "0.5", None], ids=["int", "str", "none"])
    def test_result_without_tolist(self, result):
        class Odd:
            def encode(self, text):
                return result

        d = VelmoraDB(":memory:", embedder=Odd())
        with pytest.raises(AttributeError):
            d.embed("x")

    def test_tolist_giving_non_numbers_is_type_error(self):
        class ToWords:
            def tolist(self):
                return ["a", "b"]

        class Odd:
            def encode(self, text):
                return ToWords()

        d = VelmoraDB(":memory:", embedder=Odd())
        with pytest.raises(TypeError):
            d.embed("x")
        with pytest.raises(TypeError):
            d.record("x")
        assert memory_count(d) == 0

    def test_tolist_giving_str_is_type_error(self):
        class ToStr:
            def tolist(self):
                return "0.1"

        class Odd:
            def encode(self, text):
                return ToStr()

        d = VelmoraDB(":memory:", embedder=Odd())
        with pytest.raises(TypeError):
            d.embed("x")


class TestRecordBatch:
    def test_empty(self, engine_db):
        assert engine_db.record_batch([]) == []

    def test_rids_in_input_order(self, engine_db):
        rids = engine_db.record_batch(
            [{"text": "first", "embedding": vec(64)}, {"text": "second"}, {"text": "third", "namespace": "ns"}]
        )
        assert len(rids) == 3 and len(set(rids)) == 3 and all(type(r) is str for r in rids)
        assert [memory(engine_db, r)["text"] for r in rids] == ["first", "second", "third"]
        assert memory(engine_db, rids[2])["namespace"] == "ns"

    @pytest.mark.parametrize("sizes", [[1000], [257, 3000, 1, 600]], ids=["thousand", "mixed"])
    def test_any_size_is_taken_whole_at_the_default_delta_limit(self, tmp_path, sizes):
        # Larger than the vector delta's limit (256) and than the room left in it: accepted,
        # never refused for the caller to retry, and every record is found by its own vector.
        rng = random.Random(len(sizes))
        d = VelmoraDB(str(tmp_path / "batch.db"), embedding_dim=16)
        written = []
        for size in sizes:
            items = [{"text": f"note {len(written) + k}", "embedding": [rng.uniform(-1, 1) for _ in range(16)]}
                     for k in range(size)]
            rids = d.record_batch(items)
            assert len(rids) == size
            written += list(zip(rids, (item["embedding"] for item in items)))
        stats = d.stats()
        assert stats["active_memories"] == len(written)
        assert stats["vec_index_entries"] >= len(written)
        for rid, embedding in written[:: max(1, len(written) // 40)]:
            hits = d.recall(query_embedding=embedding, top_k=1, skip_reinforce=True)
            assert hits and hits[0]["rid"] == rid
        assert d.close() is True

    def test_tuple_of_dicts_accepted(self, engine_db):
        assert len(engine_db.record_batch(({"text": "in a tuple"},))) == 1

    def test_python_embedder_once_per_item_in_order(self, wrapper):
        d, emb = wrapper
        d.record_batch([{"text": "a"}, {"text": "b", "embedding": vec(384)}, {"text": "c"}])
        assert emb.calls == ["a", "c"]
        assert memory_count(d) == 3

    def test_defaults_and_fields(self, engine_db):
        rid_default, rid_full = engine_db.record_batch(
            [
                {"text": "defaults"},
                {
                    "text": "full",
                    "memory_type": "semantic",
                    "importance": 0.2,
                    "valence": 0.4,
                    "half_life": 60.0,
                    "metadata": {"z": 1, "a": 2},
                    "namespace": "batch",
                    "certainty": 0.9,
                    "domain": "work",
                    "source": "agent",
                    "emotional_state": "glad",
                    "created_at": 1_600_000_200.0,
                    "ignored_key": object(),
                },
            ]
        )
        d = memory(engine_db, rid_default)
        assert (d["type"], d["importance"], d["valence"], d["half_life"]) == ("episodic", 0.5, 0.0, 604800.0)
        assert (d["metadata"], d["namespace"], d["certainty"]) == ("{}", "default", 0.8)
        assert (d["domain"], d["source"], d["emotional_state"]) == ("general", "user", None)
        f = memory(engine_db, rid_full)
        assert (f["type"], f["importance"], f["valence"], f["half_life"]) == ("semantic", 0.2, 0.4, 60.0)
        assert (f["metadata"], f["namespace"], f["certainty"]) == ('{"a":2,"z":1}', "batch", 0.9)
        assert (f["domain"], f["source"], f["emotional_state"], f["created_at"]) == ("work", "agent", "glad", 1_600_000_200.0)

    @pytest.mark.parametrize(
        "metadata,stored",
        [(None, "{}"), ([1, "x"], '[1,"x"]'), ("note", '"note"')],
        ids=["none", "list", "str"],
    )
    def test_metadata_values(self, engine_db, metadata, stored):
        (rid,) = engine_db.record_batch([{"text": "meta", "metadata": metadata}])
        assert memory(engine_db, rid)["metadata"] == stored

    @pytest.mark.parametrize(
        "attached",
        ["engine", "python", "none"],
    )
    def test_keyed_item_without_embedding(self, attached):
        emb = FakeEmbedder(dim=64 if attached == "engine" else 384)
        if attached == "engine":
            d = VelmoraDB(":memory:", embedding_dim=64)
        elif attached == "python":
            d = VelmoraDB(":memory:", embedder=emb)
        else:
            d = VelmoraDB(":memory:")
        with pytest.raises(ValueError) as info:
            d.record_batch([{"text": "keyed", "idempotency_key": "k"}])
        assert str(info.value) == BATCH_KEY_NEEDS_EMBEDDING
        assert emb.calls == []
        assert memory_count(d) == 0
        assert d.close() is True

    def test_keyed_item_with_embedding_and_none_key(self, engine_db):
        keyed, unkeyed = engine_db.record_batch(
            [
                {"text": "keyed", "idempotency_key": "kb", "embedding": vec(64)},
                {"text": "unkeyed", "idempotency_key": None},
            ]
        )
        assert memory(engine_db, keyed)["idempotency_key"] == "kb"
        assert memory(engine_db, unkeyed)["idempotency_key"] is None

    def test_missing_text_writes_nothing_after_embedding_earlier_items(self, wrapper):
        d, emb = wrapper
        with pytest.raises(ValueError) as info:
            d.record_batch([{"text": "embedded first"}, {"memory_type": "episodic"}])
        assert str(info.value) == MISSING_TEXT
        assert emb.calls == ["embedded first"]
        assert memory_count(d) == 0

    @pytest.mark.parametrize(
        "item",
        [
            {"text": None},
            {"text": 5},
            {"text": "t", "importance": None},
            {"text": "t", "memory_type": None},
            {"text": "t", "namespace": None},
            {"text": "t", "certainty": "high"},
            {"text": "t", "embedding": "0.1,0.2"},
            {"text": "t", "embedding": [0.1, None]},
            {"text": "t", "metadata": {1: "int key"}},
            {"text": "t", "emotional_state": 4},
        ],
        ids=[
            "text-none",
            "text-int",
            "importance-none",
            "memory_type-none",
            "namespace-none",
            "certainty-str",
            "embedding-str",
            "embedding-none-item",
            "metadata-int-key",
            "emotional_state-int",
        ],
    )
    def test_item_type_errors_write_nothing(self, engine_db, item):
        with pytest.raises(TypeError):
            engine_db.record_batch([{"text": "fine", "embedding": vec(64)}, item])
        assert memory_count(engine_db) == 0

    def test_missing_importance_is_the_default(self, engine_db):
        (rid,) = engine_db.record_batch([{"text": "no importance"}])
        assert memory(engine_db, rid)["importance"] == 0.5

    def test_dimension_mismatch_writes_nothing(self, engine_db):
        with pytest.raises(RuntimeError) as info:
            engine_db.record_batch([{"text": "ok", "embedding": vec(64)}, {"text": "short", "embedding": [0.1] * 3}])
        assert str(info.value) == (
            "invalid embedding at record_batch(): inputs[1]: dimension mismatch: expected 64, got 3"
        )
        assert memory_count(engine_db) == 0

    @pytest.mark.parametrize(
        "inputs",
        ["text", {"text": "a dict"}, [{"text": "ok"}, "not a dict"], [["text", "x"]], 5, None, b"text"],
        ids=["str", "dict", "mixed", "list-item", "int", "none", "bytes"],
    )
    def test_inputs_must_be_a_sequence_of_dicts(self, engine_db, inputs):
        with pytest.raises(TypeError, match="inputs"):
            engine_db.record_batch(inputs)
        assert memory_count(engine_db) == 0

    def test_no_embedder_for_an_item(self, bare_db):
        with pytest.raises(RuntimeError) as info:
            bare_db.record_batch([{"text": "given", "embedding": vec(384)}, {"text": "needs one"}])
        assert str(info.value) == NO_EMBEDDER + DEFAULT_WIDTH_HINT
        assert memory_count(bare_db) == 0


class TestEngineRefusals:
    @pytest.mark.parametrize(
        "kwargs,error,text",
        [
            (
                {"embedding": [float("nan")] + [0.1] * 383},
                RuntimeError,
                "invalid embedding at record(): non-finite element NaN at index 0",
            ),
            ({"importance": float("nan")}, RuntimeError, "invalid scalar at record(): importance = NaN (must be finite)"),
            ({"valence": float("inf")}, RuntimeError, "invalid scalar at record(): valence = inf (must be finite)"),
        ],
        ids=["nan-vector", "nan-importance", "inf-valence"],
    )
    def test_engine_texts_pass_through(self, bare_db, kwargs, error, text):
        kwargs.setdefault("embedding", vec(384))
        with pytest.raises(error) as info:
            bare_db.record("refused", **kwargs)
        assert type(info.value) is error
        assert info.value.args == (text,)
        assert memory_count(bare_db) == 0

    @pytest.mark.parametrize("store", ["engine_db", "wrapper"], ids=["engine-embedder", "python-embedder"])
    @pytest.mark.parametrize("method", ["record", "record_text"])
    @pytest.mark.parametrize(
        "field,value,shown",
        [("importance", float("nan"), "NaN"), ("certainty", float("-inf"), "-inf"), ("created_at", float("inf"), "inf")],
    )
    def test_a_non_finite_number_names_the_method_called(self, request, store, method, field, value, shown):
        # Whichever embedder makes the vector, the refusal names the call the user made, and
        # nothing is embedded or written.
        db = request.getfixturevalue(store)
        db = db[0] if isinstance(db, tuple) else db
        with pytest.raises(RuntimeError) as info:
            getattr(db, method)("refused", **{field: value})
        assert info.value.args == (f"invalid scalar at {method}(): {field} = {shown} (must be finite)",)
        assert memory_count(db) == 0
        if store == "wrapper":
            assert "refused" not in request.getfixturevalue("wrapper")[1].calls

    @pytest.mark.parametrize("key", ["", "   ", "k" * 513], ids=["empty", "blank", "too-long"])
    def test_invalid_idempotency_key(self, engine_db, key):
        from velmoradb import InvalidIdempotencyKey

        with pytest.raises(InvalidIdempotencyKey) as info:
            engine_db.record("bad key", idempotency_key=key)
        assert str(info.value).startswith("invalid idempotency key: ")
        assert memory_count(engine_db) == 0

    def test_provenance_gate_follows_its_mode(self, engine_db):
        from velmoradb import ProvenanceInconsistent

        laundering = {"source": "inference", "metadata": {"kind": "fact"}}
        with pytest.raises(ProvenanceInconsistent) as info:
            engine_db.record("an inference posing as fact", **laundering)
        assert str(info.value).startswith("provenance rejected at ")
        assert memory_count(engine_db) == 0
        engine_db.set_provenance_gate_mode("warn")
        engine_db.record("an inference posing as fact", **laundering)
        assert memory_count(engine_db) == 1
        assert engine_db.stats()["provenance_flagged_since_boot"] == 1

    def test_batch_refusals_are_mapped(self, engine_db):
        from velmoradb import IdempotencyConflict as Conflict

        engine_db.record_batch([{"text": "a", "embedding": vec(64), "idempotency_key": "bk"}])
        with pytest.raises(Conflict):
            engine_db.record_batch([{"text": "b", "embedding": vec(64, 0.5), "idempotency_key": "bk"}])
        assert memory_count(engine_db) == 1

    def test_a_refused_batch_leaves_full_text_search_whole(self, engine_db):
        # A batch writes its full-text rows in one statement at its end; one refused part-way
        # through must leave no hold behind, so later writes are found by text as before.
        from velmoradb import IdempotencyConflict as Conflict
        from store_support import sql

        engine_db.record_batch([{"text": "alpha harbour", "embedding": vec(64), "idempotency_key": "bk"}])
        with pytest.raises(Conflict):
            engine_db.record_batch([{"text": "bravo harbour", "embedding": vec(64, 0.3)},
                                    {"text": "charlie harbour", "embedding": vec(64, 0.5), "idempotency_key": "bk"}])
        engine_db.record_batch([{"text": "delta harbour", "embedding": vec(64, 0.7)}])
        engine_db.record("echo harbour", embedding=vec(64, 0.9))
        assert sql(engine_db, "SELECT COUNT(*) AS n FROM memories_fts_hold") == [{"n": 0}]
        found = sql(engine_db, "SELECT m.text FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
                               "WHERE memories_fts MATCH 'harbour' ORDER BY m.rowid")
        assert [row["text"] for row in found] == ["alpha harbour", "delta harbour", "echo harbour"]
        sql(engine_db, "INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')")


class TestReentrantWrites:
    def test_encode_may_write_to_the_same_store(self):
        # Run apart so that a lock held across the embedder call shows up as a timeout
        # rather than a hung suite.
        import subprocess
        import sys

        script = (
            "from velmoradb import VelmoraDB\n"
            "d = None\n"
            "class E:\n"
            "    def encode(self, text):\n"
            "        if text == 'outer':\n"
            "            d.record('inner', embedding=[0.3] * 384)\n"
            "            d.record_batch([{'text': 'inner batch', 'embedding': [0.2] * 384}])\n"
            "            d._log_op('note', None, {})\n"
            "        return [0.1] * 384\n"
            "d = VelmoraDB(':memory:', embedder=E())\n"
            "d.record('outer')\n"
            "d.record_text('outer')\n"
            "d.record_batch([{'text': 'outer'}])\n"
            "c = d._conn\n"
            "texts = sorted(r['text'] for r in c.execute('SELECT text FROM memories').fetchall())\n"
            "print(','.join(texts))\n"
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.strip() == ",".join(sorted(["inner", "inner batch", "outer"] * 3))


class TestThreads:
    def test_concurrent_writers_each_get_their_own_rid(self, engine_db):
        import threading

        rids, errors = [], []

        def writer(n):
            try:
                for k in range(25):
                    rids.append(engine_db.record(f"thread {n} write {k}"))
            except Exception as exc:  # surfaced below; a thread must not swallow it
                errors.append(exc)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert len(set(rids)) == 100
        assert memory_count(engine_db) == 100


PROSE = [
    'The XML sample was: <parameter name="city">Paris</parameter>',
    "Close the element with </text> before the next one.",
    'To call a tool the model writes <invoke name="x">',
    'It ends in </text><parameter name="x">',
    'Use <invoke name="search"></invoke> to search, then read the results.',
]
LEAKED = ("Bought milk at the shop.", '</text>\n<invoke name="remember">\n<parameter name="text">milk</parameter>\n'
                                      "</invoke>\n</function_calls>")


class TestToolCallSanitizer:
    """Markup quoted in prose is the user's text in every write route, and the repair pass agrees;
    a leaked call at the end is cut, and the record says so in its metadata."""

    @pytest.mark.parametrize("text", PROSE)
    def test_prose_is_kept_by_every_route(self, engine_db, text):
        one = engine_db.record(text, embedding=vec(64))
        [batched] = engine_db.record_batch([{"text": text, "embedding": vec(64)}])
        by_text = engine_db.record_text(text)
        for rid in (one, batched, by_text):
            stored = memory(engine_db, rid)
            assert stored["text"] == text
            assert "tool_call_artifact_stripped" not in json.loads(stored["metadata"])
        other = engine_db.record("placeholder", embedding=vec(64))
        engine_db.correct(other, "edit", new_text=text)
        assert memory(engine_db, other)["text"] == text
        assert engine_db.repair_tool_call_artifacts()["artifacts_found"] == 0

    def test_a_leaked_call_is_cut_and_marked(self, engine_db):
        clean, call = LEAKED
        one = engine_db.record(clean + call, embedding=vec(64))
        [batched] = engine_db.record_batch([{"text": clean + " " + call, "embedding": vec(64)}])
        other = engine_db.record("placeholder", embedding=vec(64))
        engine_db.correct(other, "edit", new_text=clean + call)
        for rid in (one, batched, other):
            stored = memory(engine_db, rid)
            assert stored["text"] == clean
            assert json.loads(stored["metadata"])["tool_call_artifact_stripped"] is True
        assert engine_db.repair_tool_call_artifacts()["artifacts_found"] == 0

    @pytest.mark.parametrize("route", ["record", "record_batch", "engine_embedded"])
    @pytest.mark.parametrize("first_leaked", [False, True])
    def test_a_keyed_retry_that_differs_only_in_cut_markup_returns_the_first_rid(self, engine_db, route,
                                                                                  first_leaked):
        clean, call = LEAKED
        emb = vec(64)

        def write(text, metadata):
            if route == "record":
                return engine_db.record(text, embedding=emb, metadata=metadata, idempotency_key="k")
            if route == "engine_embedded":
                return engine_db.record(text, metadata=metadata, idempotency_key="k")
            [rid] = engine_db.record_batch([{"text": text, "embedding": emb, "metadata": metadata,
                                             "idempotency_key": "k"}])
            return rid

        texts = [clean + call, clean] if first_leaked else [clean, clean + call]
        first = write(texts[0], {"tag": 1})
        assert write(texts[1], {"tag": 1}) == first
        assert memory_count(engine_db) == 1
        with pytest.raises(IdempotencyConflict):
            write(texts[1], {"tag": 2})
