"""Replication from Python: the op-dict format, extraction after a watermark, applying batches
(and refusing bad ones whole), peer watermarks, and two file stores converging."""

import math
import pickle
import signal
import subprocess
import time
import sys
import uuid
from pathlib import Path

import pytest

from velmoradb import VelmoraDB

from store_support import sql, vec, wait_for_materializer, write_waiting

DIM = 8
OP_KEYS = ["op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc", "embedding_hash",
           "origin_actor", "embedding"]


@pytest.fixture
def pair():
    a, b = VelmoraDB(":memory:", embedding_dim=DIM), VelmoraDB(":memory:", embedding_dim=DIM)
    yield a, b
    a.close()
    b.close()


def pull(to, frm, batch=1000, checked=False):
    """Pulls until nothing is new; `checked` hands apply_ops the peer and watermark, which then
    holds the pulls to their order and moves the watermark itself."""
    applied = 0
    while True:
        mark = to.get_peer_watermark(frm.actor_id) or {}
        ops = frm.extract_ops_since(mark.get("hlc"), mark.get("op_id"), to.actor_id, batch)
        if not ops:
            return applied
        if checked:
            applied += to.apply_ops(ops, peer=frm.actor_id, since=mark)["ops_applied"]
            assert to.get_peer_watermark(frm.actor_id) == {"hlc": ops[-1]["hlc"], "op_id": ops[-1]["op_id"]}
            continue
        applied += to.apply_ops(ops)["ops_applied"]
        to.set_peer_watermark(frm.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


def test_op_dicts_round_trip_between_stores(pair):
    a, b = pair
    rid = a.record("tea in the morning", embedding=vec(1))
    ops = a.extract_ops_since()
    assert ops and all(list(op) == OP_KEYS for op in ops)
    assert not any(op["op_type"].startswith("materialize_") for op in ops)
    record = next(op for op in ops if op["op_type"] == "record")
    assert record["payload"]["rid"] == rid and isinstance(record["hlc"], bytes) and len(record["hlc"]) == 16
    assert b.apply_ops(ops) == {"ops_applied": len(ops), "ops_skipped": 0}
    assert b.apply_ops(tuple(ops)) == {"ops_applied": 0, "ops_skipped": len(ops)}
    again = {op["op_id"]: op for op in b.extract_ops_since()}
    for op in ops:
        got = again[op["op_id"]]
        for key in ("op_type", "timestamp", "hlc", "actor_id", "origin_actor", "payload"):
            assert got[key] == op[key], key
    assert b.get_memory(rid)["text"] == "tea in the morning"


def test_record_payloads_read_whole_through_conn_on_both_sides(pair, tmp_path):
    """A record's payload is stored compact on the writer and on the receiver alike; `_conn`, a
    plain sqlite3 connection on the file and the peer all see the whole payload, byte for byte."""
    import json
    import sqlite3
    a = VelmoraDB(str(tmp_path / "a.db"), embedding_dim=DIM)
    _, b = pair
    try:
        rids = [a.record("tea in the morning", embedding=vec(1)),
                a.record("a walk", embedding=vec(2), importance=0.9, metadata={"k": "v"}, emotional_state="calm")]
        pull(b, a)
        for db in (a, b):
            rows = sql(db, "SELECT o.target_rid, o.payload, r.payload AS stored, r.payload_form FROM oplog o "
                           "JOIN oplog_rows r USING (op_id) WHERE o.op_type = 'record' ORDER BY o.rowid")
            assert [r["target_rid"] for r in rows] == rids
            assert all(r["payload_form"] == 1 and len(r["stored"]) < len(r["payload"]) for r in rows)
            for r in rows:
                full = json.loads(r["payload"])
                assert len(full) == 16 and full["rid"] == r["target_rid"]
                assert r["payload"] == json.dumps(full, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        walk = json.loads(sql(a, "SELECT payload FROM oplog WHERE target_rid = ?", (rids[1],))[0]["payload"])
        assert (walk["importance"], walk["metadata"], walk["emotional_state"]) == (0.9, {"k": "v"}, "calm")
        assert [op["payload"] for op in b.extract_ops_since() if op["op_type"] == "record"] == \
            [op["payload"] for op in a.extract_ops_since() if op["op_type"] == "record"]
        plain = sqlite3.connect(f"file:{tmp_path / 'a.db'}?mode=ro", uri=True)
        try:
            got = [p for (p,) in plain.execute("SELECT payload FROM oplog WHERE op_type = 'record' ORDER BY rowid")]
        finally:
            plain.close()
        assert got == [r["payload"] for r in sql(a, "SELECT payload FROM oplog WHERE op_type = 'record' "
                                                    "ORDER BY rowid")]
    finally:
        a.close()


def test_watermark_resumes_after_the_last_op(pair):
    a, _ = pair
    for k in range(5):
        a.record(f"memory {k}", embedding=vec(k))
    first = a.extract_ops_since(limit=2)
    rest = a.extract_ops_since(since_hlc=first[-1]["hlc"], since_op_id=first[-1]["op_id"])
    every = a.extract_ops_since()
    assert [op["op_id"] for op in first + rest] == [op["op_id"] for op in every]
    # An op id this store never wrote names no place in its log: the pull says so.
    for hlc in (None, first[-1]["hlc"]):
        with pytest.raises(RuntimeError, match=r"^sync error: extract_ops_since: op 'not-an-op-here' is not in this "
                                               r"store's op-log"):
            a.extract_ops_since(since_hlc=hlc, since_op_id="not-an-op-here")
    assert a.extract_ops_since(limit=0) == []
    assert len(a.extract_ops_since(limit=2**64 - 1)) == len(every)


@pytest.mark.parametrize("kwargs,error", [
    ({"limit": None}, TypeError),
    ({"since_hlc": "00" * 16}, TypeError),
    ({"limit": -1}, OverflowError),
])
def test_extract_argument_errors(pair, kwargs, error):
    with pytest.raises(error):
        pair[0].extract_ops_since(**kwargs)


def good_op(db, **changes):
    db.record("x", embedding=vec(1))
    op = next(o for o in db.extract_ops_since() if o["op_type"] == "record")
    op.update(changes)
    return op


@pytest.mark.parametrize("drop,message", [
    ("op_type", "Each op must have 'op_type'"),
    ("hlc", "Each op must have 'hlc'"),
    ("origin_actor", "Each op must have 'origin_actor'"),
])
def test_missing_required_key_refuses_before_anything_is_applied(pair, drop, message):
    a, b = pair
    ops = a.extract_ops_since() + [good_op(a)]
    ops[-1] = {k: v for k, v in ops[-1].items() if k != drop}
    with pytest.raises(ValueError, match=message):
        b.apply_ops(ops)
    assert sql(b, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == 0


@pytest.mark.parametrize("change,fragment", [
    ({"op_type": "materialize_record_post"}, "local work items"),
    ({"hlc": bytes(8)}, "hlc must be 16 bytes"),
    ({"hlc": (2**63).to_bytes(8, "big") + bytes(8)}, "ahead of the local clock"),
    ({"payload": {"text": "no rid"}}, "payload key 'rid'"),
    ({"embedding": bytes(32)}, "embedding"),
])
def test_a_bad_op_refuses_the_whole_batch(pair, change, fragment):
    a, b = pair
    ops = a.extract_ops_since() + [good_op(a, **change)]
    with pytest.raises(RuntimeError, match=fragment):
        b.apply_ops(ops)
    assert sql(b, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0


def many_records(db, n, first=0):
    """n record op dicts of `db`'s kind, each with its own op id and rid."""
    template = good_op(db)
    ops = []
    for k in range(first, first + n):
        op = dict(template, op_id=str(uuid.uuid4()), target_rid=f"r{k}")
        op["payload"] = dict(template["payload"], rid=f"r{k}", text=f"note {k}")
        ops.append(op)
    return ops


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this value")


@pytest.mark.parametrize("last,error", [
    ("not a dict", TypeError),
    ("no hlc", ValueError),
    ("payload key not a str", TypeError),
    ("payload value with no text", ValueError),
])
def test_a_bad_dict_at_the_end_of_a_long_batch_refuses_it_before_anything_is_applied(pair, last, error):
    # The batch is applied a slice at a time; its dicts are all checked before the first slice.
    a, b = pair
    ops = many_records(a, 2500)
    bad = dict(ops[-1])
    if last == "not a dict":
        bad = list(bad.items())
    elif last == "no hlc":
        del bad["hlc"]
    elif last == "payload key not a str":
        bad["payload"] = {**bad["payload"], 5: "five"}
    else:
        bad["payload"] = {**bad["payload"], "note": Unprintable()}
    ops[-1] = bad
    with pytest.raises(error):
        b.apply_ops(ops, peer=a.actor_id)
    assert sql(b, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == 0
    assert b.get_peer_watermark(a.actor_id) is None
    ops[-1] = many_records(a, 1, first=len(ops))[0]
    assert b.apply_ops(ops, peer=a.actor_id) == {"ops_applied": 2500, "ops_skipped": 0}
    assert sql(b, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 2500
    assert b.get_peer_watermark(a.actor_id) == {"hlc": ops[-1]["hlc"], "op_id": ops[-1]["op_id"]}


class ChangesTheBatch:
    """A payload value whose second __str__ runs `change`: the second conversion of the first op
    of a batch longer than a slice, made as the first slice is applied (after the whole batch
    was read once)."""

    def __init__(self):
        self.change, self.calls = None, 0

    def __str__(self):
        self.calls += 1
        if self.calls == 2:
            self.change()
        return "value"


@pytest.mark.parametrize("case", ["list cut short", "op_id replaced", "hlc dropped"])
def test_a_batch_changed_while_it_is_applied(pair, case):
    # The list itself is read once; a dict changed under the batch stops it at its slice, the
    # slices before it committed and the message saying so.
    a, b = pair
    ops = many_records(a, 2500)
    hook = ChangesTheBatch()
    ops[0] = dict(ops[0], payload={**ops[0]["payload"], "note": hook})
    if case == "list cut short":
        hook.change = lambda: ops.__delitem__(slice(1200, None))
    elif case == "op_id replaced":
        hook.change = lambda: ops[1500].update(op_id=str(uuid.uuid4()))
    else:
        hook.change = lambda: ops[1500].pop("hlc")
    expected = list(ops)
    if case == "list cut short":
        assert b.apply_ops(ops, peer=a.actor_id) == {"ops_applied": 2500, "ops_skipped": 0}
        assert sql(b, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 2500
        assert b.get_peer_watermark(a.actor_id)["op_id"] == expected[-1]["op_id"]
        return
    why = "its op_id or hlc is not the one read first" if case == "op_id replaced" else "Each op must have 'hlc'"
    with pytest.raises(RuntimeError, match=r"apply_ops: op 1500 changed while the batch was applied \(.*%s.*\); "
                       r"apply_ops stopped at op 1000: the ops before it were applied, it and the ops after it were "
                       r"not" % why):
        b.apply_ops(ops, peer=a.actor_id)
    assert hook.calls == 2
    assert sql(b, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 1000
    assert b.get_peer_watermark(a.actor_id)["op_id"] == expected[999]["op_id"]


def test_a_refused_op_is_named_and_the_ops_before_it_apply(pair):
    a, b = pair
    kept = a.record("kept", embedding=vec(1))
    before = a.extract_ops_since()
    bad = dict(good_op(a), op_id="bad-op", target_rid="bad")
    bad["payload"] = dict(bad["payload"], rid="bad", importance="high")
    with pytest.raises(RuntimeError, match=r"refused op %d \(op_id 'bad-op', op_type 'record'\).*'importance' must be "
                       r"a number" % len(before)):
        b.apply_ops(before + [bad])
    assert b.get_memory(kept)["text"] == "kept"
    assert b.get_memory("bad") is None


def test_ops_of_types_the_store_does_not_replay_are_stored_and_passed_on(pair):
    a, b = pair
    a._log_op("custom_event", None, {"note": "from the host"})
    rid = a.record("after the host's row", embedding=vec(2))
    assert b.apply_ops(a.extract_ops_since())["ops_applied"] >= 2
    assert b.get_memory(rid)["text"] == "after the host's row"
    assert [op["payload"] for op in b.extract_ops_since() if op["op_type"] == "custom_event"] == [
        {"note": "from the host"}]


def test_a_relation_of_an_empty_name_reaches_peers_with_the_ops_after_it(pair):
    a, b = pair
    a.relate("", "oslo", "lives_in")
    a.relate("  ", "rome", "lives_in")
    rid = a.record("written after the relations", embedding=vec(3))
    pull(b, a, checked=True)
    assert [(e["src"], e["dst"]) for e in b.get_edges("")] == [("", "oslo")]
    assert [(e["src"], e["dst"]) for e in b.get_edges("  ")] == [("  ", "rome")]
    assert b.get_memory(rid)["text"] == "written after the relations"


@pytest.mark.parametrize("weight", [math.inf, -math.inf, math.nan])
def test_relate_refuses_a_weight_that_is_not_finite(pair, weight):
    a, b = pair
    with pytest.raises(RuntimeError, match=r"^invalid input: relate: weight must be a finite number, got "):
        a.relate("ann", "oslo", "lives_in", weight=weight)
    a.relate("ann", "rome", "lives_in", weight=-5.0)
    pull(b, a)
    assert [(e["dst"], e["weight"]) for e in b.get_edges("ann")] == [("rome", -5.0)]


def received(db, op_type, payload, target_rid=None, origin="peer-x"):
    """An op of `origin` as a host would hand it over, built from a real op of `db`."""
    db._log_op("host_probe", None, {})
    op = dict(next(o for o in db.extract_ops_since() if o["op_type"] == "host_probe"))
    return dict(op, op_id=str(uuid.uuid4()), op_type=op_type, payload=payload, target_rid=target_rid,
                actor_id=origin, origin_actor=origin)


@pytest.mark.parametrize("name,op_type,payload,target,fragment", [
    ("NaN weight", "relate", {"src": "a", "dst": "b", "weight": math.nan}, None, "'weight' must be a finite number"),
    ("infinite weight", "relate", {"src": "a", "dst": "b", "weight": math.inf}, None,
     "'weight' must be a finite number"),
    ("NaN importance", "correct", {"rid": "KEPT", "new_importance": math.nan}, "KEPT",
     "'new_importance' must be a finite number"),
    ("metadata as a text", "record", {"rid": "r", "text": "t", "metadata": "{}"}, "r", "'metadata' must be an object"),
    ("metadata merge as a text", "correct", {"rid": "KEPT", "metadata_merge": "str"}, "KEPT",
     "'metadata_merge' must be an object"),
    ("target_rid of another memory", "record", {"rid": "r", "text": "t"}, "other",
     r"target_rid 'other' differs from payload key 'rid' \('r'\)"),
    ("correct of a memory never held", "correct", {"rid": "ghost", "new_importance": 0.2}, "ghost",
     "no memory 'ghost' is held here to correct"),
])
def test_a_received_op_is_held_to_the_local_rules(pair, name, op_type, payload, target, fragment):
    a, b = pair
    kept = b.record("kept", embedding=vec(1), importance=0.5)
    payload = {k: (kept if v == "KEPT" else v) for k, v in payload.items()}
    op = received(a, op_type, payload, kept if target == "KEPT" else target)
    with pytest.raises(RuntimeError, match=r"^invalid input: apply_ops refused op 0 \(op_id '%s', op_type '%s'\): .*%s"
                       r".*set_peer_watermark" % (op["op_id"], op_type, fragment)):
        b.apply_ops([op])
    assert sql(b, "SELECT COUNT(*) AS n FROM oplog WHERE op_id = ?", (op["op_id"],))[0]["n"] == 0
    assert b.get_memory(kept)["importance"] == 0.5 and b.get_memory(kept)["metadata"] == {}
    assert b.get_edges("a") == []


def test_a_received_op_takes_the_values_the_local_call_fills_in(pair):
    a, b = pair
    ops = [received(a, "record", {"rid": "blank", "text": "in a blank namespace", "namespace": ""}, "blank"),
           received(a, "pattern_upsert", {"pattern_id": "p1", "pattern_type": "topic_cluster"}, "p1")]
    assert b.apply_ops(ops) == {"ops_applied": 2, "ops_skipped": 0}
    assert b.get_memory("blank")["namespace"] == "default"
    assert b.list_memories(namespace="default")["total"] == 1
    assert sql(b, "SELECT confidence FROM patterns")[0]["confidence"] == 0.0


def test_a_reader_chain_carries_every_op_of_the_writer():
    """writer -> reader -> reader, the readers single-writer stores: what a reader writes when it
    recalls or thinks changes nothing on the next one and never stops the writer's ops."""
    writer = VelmoraDB(":memory:", embedding_dim=DIM)
    first, last = (VelmoraDB(":memory:", embedding_dim=DIM, embedder=WordEncoder()) for _ in range(2))
    try:
        for reader in (first, last):
            sql(reader, "INSERT INTO meta (key, value) VALUES ('authoritative_origin_actor', ?)", (writer.actor_id,))
        writer.record("tea in the morning", embedding=vec(1))
        pull(first, writer, checked=True)
        assert first.recall("tea in the morning", top_k=1)
        first.think()
        assert {op["op_type"] for op in first.extract_ops_since()} >= {"reinforce", "think"}
        later = writer.record("coffee at noon", embedding=vec(2))
        pull(first, writer, checked=True)
        pull(last, first, checked=True)
        assert last.get_memory(later)["text"] == "coffee at noon"
        # The reader's own changes are still refused on the next reader.
        first.relate("ann", "oslo", "lives_in")
        with pytest.raises(RuntimeError, match=r"^replicated `relate` op rejected: origin '%s'" % first.actor_id):
            pull(last, first, checked=True)
    finally:
        for db in (writer, first, last):
            db.close()


def test_a_forged_op_never_hides_the_peers_later_ops(pair):
    a, b = pair
    a.record("one", embedding=vec(1))
    ops = a.extract_ops_since()
    ahead = (int(time.time() * 1000) + 4 * 60 * 1000).to_bytes(8, "big") + bytes(8)
    forged = dict(ops[-1], op_id="forged-op", op_type="think", payload={}, hlc=ahead)
    b.apply_ops(ops + [forged], peer=a.actor_id, since={})
    rid = a.record("two", embedding=vec(2))
    with pytest.raises(RuntimeError, match=r"^sync error: extract_ops_since: op 'forged-op' is not in this store's "
                                           r"op-log.*Pull from the first op"):
        pull(b, a, checked=True)
    # As the error says: from the first op; what is held already is skipped.
    assert b.apply_ops(a.extract_ops_since(exclude_actor=b.actor_id), peer=a.actor_id) == {
        "ops_applied": 1, "ops_skipped": 1}
    assert b.get_memory(rid)["text"] == "two"


class WordEncoder:
    """A Python embedder: a vector from the text's length and first letter."""

    def encode(self, text):
        return [1.0, float(len(text) % 13), float(ord(text[0]) % 7), 0.5, 0.0, 0.1, 0.2, 0.3]


def test_a_python_embedder_store_embeds_every_received_record():
    a = VelmoraDB(":memory:", embedding_dim=DIM)
    # More records in one batch than the vector delta holds at once.
    for k in range(599):
        write_waiting(a.record, f"note number {k}", embedding=vec(k))
    last = write_waiting(a.record, "zebra crossing at dawn", embedding=vec(600))
    b = VelmoraDB(":memory:", embedding_dim=DIM, embedder=WordEncoder())
    try:
        pull(b, a)
        assert b.list_memories(limit=1000)["total"] == 600
        assert b.refresh_embeddings(dry_run=True)["unusable_found"] == 0
        assert b.recall("zebra crossing at dawn", top_k=3)[0]["rid"] == last
    finally:
        a.close()
        b.close()


def test_refresh_embeddings_works_with_a_python_embedder(pair):
    a, b = pair
    rids = [a.record(f"note {k}", embedding=vec(k)) for k in range(5)]
    pull(b, a)
    assert b.refresh_embeddings(dry_run=True)["unusable_found"] == 5
    b.set_embedder(WordEncoder(), allow_unverified_embedder=True)
    report = b.refresh_embeddings(dry_run=False)
    assert report["refreshed"] == 5 and report["errors"] == []
    assert b.refresh_embeddings(dry_run=True)["unusable_found"] == 0
    assert rids[0] in [h["rid"] for h in b.recall("note 0", top_k=5)]


def test_payload_may_be_left_out_and_extra_keys_are_ignored(pair):
    _, b = pair
    op = good_op(pair[0], op_type="think", extra="ignored")
    del op["payload"]
    assert b.apply_ops([op]) == {"ops_applied": 1, "ops_skipped": 0}
    assert sql(b, "SELECT payload FROM oplog")[0]["payload"] == "{}"


def test_single_writer_refusal_names_the_op(pair):
    a, b = pair
    sql(b, "INSERT INTO meta (key, value) VALUES ('authoritative_origin_actor', 'someone-else')")
    a.relate("ann", "oslo", "lives_in")
    with pytest.raises(RuntimeError) as info:
        b.apply_ops(a.extract_ops_since())
    assert str(info.value) == (f"replicated `relate` op rejected: origin '{a.actor_id}' is not the authoritative "
                               "origin 'someone-else' (single-writer Item 4a; multi-origin is v0.11 Item 4b)")


def test_peer_watermarks(pair):
    a, _ = pair
    assert a.get_peer_watermark("p") is None
    a.set_peer_watermark("p", bytes(range(16)), "op-1")
    a.set_peer_watermark("p", list(range(1, 17)), "op-2")
    assert a.get_peer_watermark("p") == {"hlc": bytes(range(1, 17)), "op_id": "op-2"}
    with pytest.raises(TypeError):
        a.set_peer_watermark("p", "0102", "op-3")
    # No op carries an hlc of another length: such a watermark names no place to resume from.
    for hlc in (b"", bytes([1, 2, 3]), bytes(17)):
        with pytest.raises(RuntimeError, match=f"^invalid input: set_peer_watermark: hlc must be 16 bytes, got "
                                               f"{len(hlc)}$"):
            a.set_peer_watermark("p", hlc, "op-4")
    assert a.get_peer_watermark("p") == {"hlc": bytes(range(1, 17)), "op_id": "op-2"}


def pulled_after(frm, mark, limit):
    mark = mark or {}
    return frm.extract_ops_since(since_hlc=mark.get("hlc"), since_op_id=mark.get("op_id"), limit=limit)


def mark_of(op):
    return {"hlc": op["hlc"], "op_id": op["op_id"]}


def test_a_batch_pulled_ahead_of_the_watermark_is_refused_and_nothing_applied(pair):
    a, b = pair
    for k in range(6):
        a.record(f"memory {k}", embedding=vec(k))
    first = pulled_after(a, None, 2)
    second = pulled_after(a, mark_of(first[-1]), 2)
    third = pulled_after(a, mark_of(second[-1]), 1000)
    with pytest.raises(RuntimeError, match=f"^sync error: apply_ops refused the batch from peer '{a.actor_id}': it "
                                           f"was pulled after op '{first[-1]['op_id']}', but this store holds no "
                                           f"watermark of that peer"):
        b.apply_ops(second, peer=a.actor_id, since=mark_of(first[-1]))
    assert sql(b, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == 0
    assert b.get_peer_watermark(a.actor_id) is None

    # `or {}`, as a first pull reads the watermark, is a pull from the first op.
    assert b.apply_ops(first, peer=a.actor_id, since={}) == {"ops_applied": 2, "ops_skipped": 0}
    assert b.get_peer_watermark(a.actor_id) == mark_of(first[-1])
    with pytest.raises(RuntimeError, match=f"applied that peer's ops up to op '{first[-1]['op_id']}'"):
        b.apply_ops(third, peer=a.actor_id, since=mark_of(second[-1]))
    assert b.get_peer_watermark(a.actor_id) == mark_of(first[-1])

    assert b.apply_ops(second, peer=a.actor_id, since=mark_of(first[-1]))["ops_applied"] == len(second)
    assert b.apply_ops(third, peer=a.actor_id, since=mark_of(second[-1]))["ops_applied"] == len(third)
    assert b.get_peer_watermark(a.actor_id) == mark_of(third[-1])
    # An earlier batch sent again is skipped whole and moves nothing.
    assert b.apply_ops(first, peer=a.actor_id, since=None) == {"ops_applied": 0, "ops_skipped": len(first)}
    assert b.get_peer_watermark(a.actor_id) == mark_of(third[-1])
    assert {m["text"] for m in b.list_memories()["memories"]} == {f"memory {k}" for k in range(6)}


@pytest.mark.parametrize("kwargs,error,message", [
    ({"since": {}}, ValueError, "'since' needs 'peer'"),
    ({"peer": "p", "since": {"op_id": "x"}}, ValueError, "must hold both 'hlc' and 'op_id'"),
    ({"peer": "p", "since": [1, 2]}, TypeError, "'since' must be a watermark dict or None, not list"),
    ({"peer": "p", "since": {"hlc": "00", "op_id": "x"}}, TypeError, "'hlc' of since"),
    ({"peer": "p", "since": {"hlc": bytes(8), "op_id": "x"}}, RuntimeError, "since's hlc must be 16 bytes, got 8"),
    ({"peer": ""}, RuntimeError, "peer must be a non-empty actor id"),
    ({"peer": 5}, TypeError, "peer"),
])
def test_apply_ops_where_from_arguments(pair, kwargs, error, message):
    a, b = pair
    a.record("x", embedding=vec(1))
    with pytest.raises(error, match=message):
        b.apply_ops(a.extract_ops_since(), **kwargs)
    assert sql(b, "SELECT COUNT(*) AS n FROM oplog")[0]["n"] == 0


def test_two_file_stores_converge_and_recall_each_others_memories(tmp_path):
    laptop = VelmoraDB(str(tmp_path / "laptop.db"), embedding_dim=64)
    server = VelmoraDB(str(tmp_path / "server.db"), embedding_dim=64)
    try:
        kept = laptop.record("The user prefers green tea in the morning.")
        gone = server.record("A note that will be forgotten.")
        server.record("The staging server moved to the new region.")
        while pull(laptop, server) + pull(server, laptop):
            pass
        server.forget(gone)
        laptop.correct(kept, reason="precise", new_importance=0.9)
        for db in (laptop, server):
            wait_for_materializer(db)  # its claim ops join the logs too
        while pull(laptop, server, batch=1) + pull(server, laptop, batch=1):
            pass
        ids = [sorted(op["op_id"] for op in db.extract_ops_since(limit=10**6)) for db in (laptop, server)]
        assert ids[0] == ids[1]
        for db in (laptop, server):
            assert db.get_memory(gone) is None or db.get_memory(gone)["consolidation_status"] == "tombstoned"
            assert math.isclose(db.get_memory(kept)["importance"], 0.9)
        for db in (laptop, server):
            texts = {m["text"] for m in db.list_memories()["memories"]}
            assert {"The user prefers green tea in the morning.", "The staging server moved to the new region."} <= texts
        # Both stores embed what they receive with their own model, so recall returns it.
        for db, text in ((laptop, "The staging server moved to the new region."),
                         (server, "The user prefers green tea in the morning.")):
            assert text in [h["text"] for h in db.recall(text, top_k=3)]
    finally:
        laptop.close()
        server.close()


def test_sync_example_runs(tmp_path):
    script = Path(__file__).resolve().parents[2] / "examples" / "sync.py"
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "server reads the laptop's memory: The user prefers green tea in the morning." in done.stdout


CHILD_APPLY = """
import pickle, sys
from velmoradb import VelmoraDB
ops = pickle.load(open(sys.argv[2], "rb"))
db = VelmoraDB(sys.argv[1], embedding_dim=8)
print("applying", flush=True)
if len(sys.argv) > 3:
    db.apply_ops(ops, peer=sys.argv[3], since=None)
else:
    db.apply_ops(ops)
print("done", flush=True)
"""


@pytest.mark.parametrize("checked", [False, True], ids=["host_keeps_watermark", "store_keeps_watermark"])
def test_a_store_killed_while_it_applies_a_batch_converges_on_the_next_pull(tmp_path, checked):
    a = VelmoraDB(":memory:", embedding_dim=DIM)
    try:
        for k in range(4000):
            write_waiting(a.record, f"bulk note {k}", embedding=vec(k))
        ops = a.extract_ops_since(limit=10**6)
        (tmp_path / "ops.pkl").write_bytes(pickle.dumps(ops))
        path = str(tmp_path / "b.db")
        child = subprocess.Popen([sys.executable, "-c", CHILD_APPLY, path, str(tmp_path / "ops.pkl")]
                                 + ([a.actor_id] if checked else []), stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "applying"
        time.sleep(0.3)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        b = VelmoraDB(path, embedding_dim=DIM)
        try:
            if checked:
                # The watermark committed with the ops it passed: every op up to it is held.
                mark = b.get_peer_watermark(a.actor_id)
                upto = next(idx for idx, op in enumerate(ops) if op["op_id"] == mark["op_id"]) + 1 if mark else 0
                held = {r["op_id"] for r in sql(b, "SELECT op_id FROM oplog")}
                assert {op["op_id"] for op in ops[:upto]} <= held
            while pull(b, a, batch=1000, checked=checked):
                pass
            b.apply_ops(ops)  # a full re-send changes nothing
            mine = {m["rid"] for m in a.list_memories(limit=5000)["memories"]}
            theirs = {m["rid"] for m in b.list_memories(limit=5000)["memories"]}
            assert theirs == mine and len(mine) == 4000
            held = sql(b, "SELECT COUNT(*) AS n FROM oplog WHERE origin_actor = ?", [a.actor_id])[0]["n"]
            assert held == len(ops)
        finally:
            b.close()
    finally:
        a.close()
