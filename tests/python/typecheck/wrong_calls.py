"""Calls the stubs must refuse. Each line marked `# wrong: <code>` must draw a mypy error of that
code on that line, and no other line may draw one (test_type_check.py)."""

import velmoradb
from velmoradb import VelmoraDB
from velmoradb import RecallHit  # wrong: attr-defined

db = VelmoraDB(":memory:", embedding_dim=64)
ok_rid: str = db.record("Alice likes tea.")

db.record(42)  # wrong: arg-type
db.record("text", importance="high")  # wrong: arg-type
db.record("text", namespce="work")  # wrong: call-arg
db.recall(query="tea", top_k="3")  # wrong: arg-type
db.recall(query="tea", time_window=1.0)  # wrong: arg-type
db.record_batch([{"txt": "missing text"}])  # wrong: typeddict-item
db.record_batch("not a list of dicts")  # wrong: arg-type
db.get()  # wrong: call-arg
db.forget(ok_rid, True)  # wrong: call-arg
db.correct(ok_rid)  # wrong: call-arg
db.link(ok_rid, ok_rid)  # wrong: call-arg
db.apply_ops([{"op_id": 1}])  # wrong: typeddict-item
db.think(config=["max_triggers"])  # wrong: arg-type
db.set_peer_watermark("peer", "not-bytes", "op")  # wrong: arg-type
db.session_start(namespace=None)  # wrong: arg-type
db.recall_text("tea", 5, "work")  # wrong: call-overload
db.no_such_method()  # wrong: attr-defined

hits = db.recall(query="tea")
score: str = hits[0]["score"]  # wrong: assignment
hits[0]["no_such_key"]  # wrong: typeddict-item
memory = db.get(ok_rid)
memory["text"]  # wrong: index
count: str = db.stats()["active_memories"]  # wrong: assignment
rid_from_forget: str = db.forget(ok_rid)  # wrong: assignment
text_hits: list[velmoradb.VelmoraDB] = db.recall_text("tea")  # wrong: assignment
explained = db.recall_text("tea", explain=True)
explained["results"][0]["rid"].upper()
explained[0]  # wrong: literal-required

try:
    db.record("again", idempotency_key="k")
except velmoradb.IdempotencyConflict as exc:
    code: int = exc.no_such_attribute  # wrong: attr-defined

velmoradb.check_all_triggers(db, max_triggers="ten")  # wrong: arg-type
trigger_rids: list[int] = velmoradb.check_all_triggers(db)[0].source_rids  # wrong: assignment
velmoradb.TenantManager("tenants").get(7)  # wrong: arg-type

# String choices: a misspelt value is caught, the documented values pass.
conflict_id = "c1"
db.resolve_conflict(conflict_id, "keep_A")  # wrong: arg-type
db.resolve_conflict(conflict_id, "keep_both")
db.recall_feedback(ok_rid, "relevent")  # wrong: arg-type
db.recall_feedback(ok_rid, "irrelevant")
db.recall(query="tea", order="newest")  # wrong: arg-type
db.recall(query="tea", order="recency")
db.recall_with_links(query="tea", order="Relevance")  # wrong: arg-type
db.list_records(order="descending")  # wrong: arg-type
db.list_records(order="desc")
task = db.task_add("work", "Write the notes", priority="urgent")  # wrong: arg-type
db.task_update(task, status="finished")  # wrong: arg-type
db.task_update(task, status="in_progress", priority="critical")
db.task_list("work", status="complete")  # wrong: arg-type
db.link(ok_rid, ok_rid, "supercedes")  # wrong: arg-type
db.link(ok_rid, ok_rid, "supersedes")
db.unlink(ok_rid, ok_rid, "derived-from")  # wrong: arg-type
db.linked_records(ok_rid, direction="out")  # wrong: arg-type
db.linked_records(ok_rid, direction="inbound", link_type="contradicts")
db.record_with_links("text", [{"target_rid": ok_rid, "link_type": "support"}])  # wrong: typeddict-item
db.think(config={"max_trigger": 3})  # wrong: arg-type
db.think(config={"max_triggers": "3"})  # wrong: arg-type
db.think(config={"max_triggers": 3, "run_pattern_mining": True})
db.apply_ops([], peer="p", since={"hlc": b"x"})  # wrong: arg-type
db.apply_ops([], peer="p", since={})
trend: str = db.entity_profile("Alice")["valence_trend"]  # wrong: assignment

db.close(True)  # wrong: call-arg
