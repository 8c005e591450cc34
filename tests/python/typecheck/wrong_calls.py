"""Calls the stubs must refuse. Each line marked `# wrong: <code>` must draw a mypy error of that
code on that line, and no other line may draw one (test_type_check.py)."""

import velmoradb
from velmoradb import VelmoraDB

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
db.close(True)  # wrong: call-arg
