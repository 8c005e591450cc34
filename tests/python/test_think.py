"""The think pass, the stored triggers and their moves, the personality traits and the trigger
module functions, from Python: argument rules, the configuration parser with its exact
unknown-key message, the result dicts, and a seeded store taken through think, delivery,
acknowledgement and pruning-by-expiry."""

import time

import pytest

import velmoradb
from velmoradb import Trigger, VelmoraDB, check_all_triggers, check_consolidation_triggers, check_decay_triggers

from store_support import sql

DIM = 16
DAY = 86400.0
CONFIG_KEYS = [
    "importance_threshold", "decay_threshold", "max_triggers", "run_consolidation", "run_conflict_scan",
    "run_pattern_mining", "min_active_memories", "run_personality", "consolidation_limit",
    "consolidation_time_window_days", "consolidation_sim_threshold", "extract_attribute_claims",
    "consolidation_min_cluster", "consolidation_require_entity_overlap",
]
RESULT_KEYS = ["triggers", "consolidation_count", "conflicts_found", "patterns_new", "patterns_updated",
               "expired_triggers", "personality_updated", "duration_ms"]
FIRED_KEYS = ["trigger_type", "reason", "urgency", "source_rids", "suggested_action", "context"]
RECORD_KEYS = ["trigger_id", "trigger_type", "urgency", "status", "reason", "suggested_action", "source_rids",
               "context", "created_at", "delivered_at", "acknowledged_at", "acted_at", "expires_at"]


def seed_week(db):
    """A week of notes, one of them important and long unread, with no two vectors alike."""
    now = time.time()
    rids = []
    for day in range(7):
        for k in range(2):
            idx = day * 2 + k
            v = [0.0] * DIM
            v[idx] = 1.0
            rids.append(db.record(f"day {day} note {k}", embedding=v, created_at=now - (6 - day) * DAY))
    fading = rids[0]
    sql(db, "UPDATE memories SET importance = 0.9, last_access = ?, embedding = NULL WHERE rid = ?",
        [now - 40 * DAY, fading])
    return rids, fading


def test_think_on_a_fresh_store(db):
    r = db.think()
    assert list(r) == RESULT_KEYS
    assert r["triggers"] == []
    assert [r[k] for k in RESULT_KEYS[1:6]] == [0, 0, 0, 0, 0]
    assert r["personality_updated"] is True
    assert isinstance(r["duration_ms"], int)
    assert sql(db, "SELECT payload FROM oplog WHERE op_type = 'think'")[0]["payload"] == (
        '{"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":0}')
    assert sql(db, "SELECT value FROM meta WHERE key = 'writes_since_think'")[0]["value"] == "0"


@pytest.mark.parametrize("call", [lambda db: db.think(), lambda db: db.think(None), lambda db: db.think({})])
def test_no_config_none_and_empty_dict_run_alike(db, call):
    assert call(db)["triggers"] == []


def test_unknown_config_key_message(db):
    with pytest.raises(ValueError) as info:
        db.think({"verbose": 1})
    assert str(info.value) == ('think(): unknown config key "verbose"; known keys: ['
                               + ", ".join(f'"{k}"' for k in CONFIG_KEYS) + "]")
    assert sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'think'")[0]["n"] == 0


@pytest.mark.parametrize("config, error", [
    ({"Max_Triggers": 3}, ValueError),                       # case-sensitive names
    ({'say "hi"\\': 1}, ValueError),
    ({"run_pattern_mining": 1}, TypeError),                  # an int is not a bool
    ({"max_triggers": -1}, OverflowError),
    ({"max_triggers": None}, TypeError),
    ({"max_triggers": 2.5}, TypeError),
    ({"min_active_memories": 2 ** 63}, OverflowError),
    ({"max_triggers": "3", "verbose": 1}, TypeError),        # a bad known value wins over an unknown key
    ({3: 1}, TypeError),
])
def test_config_errors(db, config, error):
    with pytest.raises(error):
        db.think(config)


def test_unknown_key_is_quoted_in_debug_form(db):
    with pytest.raises(ValueError, match=r'^think\(\): unknown config key "say \\"hi\\"\\\\"; known keys: \['):
        db.think({'say "hi"\\': 1})


@pytest.mark.parametrize("config", [[("max_triggers", 3)], "max_triggers", 3])
def test_config_must_be_a_dict(db, config):
    with pytest.raises(TypeError, match="config"):
        db.think(config)


def test_config_values_reach_the_pass(db):
    seed_week(db)
    # importance_threshold as an int is taken as 1.0: no memory is that important.
    assert [t["trigger_type"] for t in db.think({"importance_threshold": 1, "run_consolidation": False})["triggers"]
            if t["trigger_type"] == "decay_review"] == []
    r = db.think({"max_triggers": 3, "importance_threshold": 0.5})
    assert len(r["triggers"]) <= 3
    assert [t["trigger_type"] for t in r["triggers"]].count("decay_review") == 1


def test_config_subclass_of_dict_is_accepted(db):
    class Cfg(dict):
        pass

    assert db.think(Cfg(run_personality=False))["personality_updated"] is False


def test_week_of_memories_through_think_and_delivery(db):
    rids, fading = seed_week(db)
    r = db.think()
    kinds = {t["trigger_type"]: t for t in r["triggers"]}
    assert set(kinds) == {"decay_review", "consolidation_ready"}
    for t in r["triggers"]:
        assert list(t) == FIRED_KEYS
    decay = kinds["decay_review"]
    assert decay["source_rids"] == [fading]
    assert decay["reason"].startswith("Important memory (importance=0.9) has decayed to ")
    assert list(decay["context"]) == sorted(decay["context"])
    assert kinds["consolidation_ready"]["reason"] == "14 episodic memories could be consolidated"
    assert [t["urgency"] for t in r["triggers"]] == sorted((t["urgency"] for t in r["triggers"]), reverse=True)

    pending = db.get_pending_triggers()
    assert [p["trigger_type"] for p in pending] == [t["trigger_type"] for t in r["triggers"]]
    assert list(pending[0]) == RECORD_KEYS
    first = pending[0]
    assert first["status"] == "pending" and first["delivered_at"] is None and first["expires_at"] > first["created_at"]

    assert db.acknowledge_trigger(first["trigger_id"]) is False
    assert db.deliver_trigger(first["trigger_id"]) is True
    assert db.deliver_trigger(first["trigger_id"]) is False
    assert db.acknowledge_trigger(first["trigger_id"]) is True
    assert db.act_on_trigger(first["trigger_id"]) is True
    assert db.dismiss_trigger(first["trigger_id"]) is False
    other = pending[1]["trigger_id"]
    assert db.dismiss_trigger(other) is True
    assert db.get_pending_triggers() == []
    history = db.get_trigger_history()
    assert {h["trigger_id"]: h["status"] for h in history} == {first["trigger_id"]: "acted", other: "dismissed"}
    moves = sql(db, "SELECT op_type FROM oplog WHERE op_type LIKE 'trigger_%' AND op_type != 'trigger_fire' "
                    "ORDER BY rowid")
    assert [m["op_type"] for m in moves] == ["trigger_deliver", "trigger_ack", "trigger_act", "trigger_dismiss"]

    # Only open twins suppress: the acted and the dismissed ones let both candidates back in, and
    # a pass stores nothing twice while they wait.
    again = db.think()
    assert {t["trigger_type"] for t in again["triggers"]} == {"decay_review", "consolidation_ready"}
    assert db.think()["triggers"] == []
    # An overdue pending trigger is expired at the start of a pass, and then no longer suppresses.
    sql(db, "UPDATE trigger_log SET expires_at = 1.0 WHERE status = 'pending'")
    third = db.think()
    assert third["expired_triggers"] == 2
    assert len(third["triggers"]) == 2
    assert sorted(h["status"] for h in db.get_trigger_history()) == [
        "acted", "dismissed", "expired", "expired", "pending", "pending"]


def test_trigger_moves_on_unknown_ids_and_argument_rules(db):
    for move in (db.deliver_trigger, db.acknowledge_trigger, db.act_on_trigger, db.dismiss_trigger):
        assert move("no-such-id") is False
        with pytest.raises(TypeError, match="trigger_id"):
            move(7)
    assert db.get_pending_triggers(0) == []
    with pytest.raises(TypeError, match="limit"):
        db.get_pending_triggers(None)
    with pytest.raises(OverflowError):
        db.get_pending_triggers(-1)
    with pytest.raises(TypeError, match="trigger_type"):
        db.get_trigger_history(5)
    assert db.get_trigger_history(None, 0) == []


def test_history_filters_by_exact_type_newest_first(db):
    for idx in range(12):
        db.record(f"m{idx}", embedding=[1.0] + [0.0] * (DIM - 1), importance=0.9, half_life=0.0)
    sql(db, "UPDATE memories SET embedding = NULL")
    db.think()
    decay = db.get_trigger_history("decay_review")
    assert len(decay) == 10 and {h["trigger_type"] for h in decay} == {"decay_review"}
    assert db.get_trigger_history("Decay_Review") == []
    created = [h["created_at"] for h in db.get_trigger_history(limit=50)]
    assert created == sorted(created, reverse=True)


def test_personality_methods(db):
    p = db.get_personality()
    assert list(p) == ["traits", "updated_at"]
    assert [t["trait_name"] for t in p["traits"]] == ["attentiveness", "depth", "energy", "warmth"]
    assert p["traits"][0] == {"trait_name": "attentiveness", "score": 0.5, "confidence": 0.0, "sample_count": 0,
                              "updated_at": 0.0}
    d = db.derive_personality()
    assert [(t["trait_name"], t["score"], t["sample_count"]) for t in d["traits"]] == [
        ("warmth", 0.5, 1), ("depth", 0.1, 1), ("energy", 0.1, 1), ("attentiveness", 0.2, 1)]
    assert {t["updated_at"] for t in d["traits"]} == {d["updated_at"]}
    assert db.set_personality_trait("warmth", 1.7) is True
    assert db.set_personality_trait("depth", -3) is True
    assert db.set_personality_trait("humour", 0.5) is False
    scores = {t["trait_name"]: t["score"] for t in db.get_personality()["traits"]}
    assert scores["warmth"] == 1.0 and scores["depth"] == 0.0
    with pytest.raises(TypeError, match="score"):
        db.set_personality_trait("warmth", "high")
    with pytest.raises(ValueError, match="argument 'score' must be a finite number, not nan"):
        db.set_personality_trait("warmth", float("nan"))


def test_module_functions_return_trigger_objects(db):
    assert check_all_triggers(db) == [] and check_decay_triggers(db) == [] and check_consolidation_triggers(db) == []
    for idx in range(10):
        db.record(f"m{idx}", embedding=[1.0] + [0.0] * (DIM - 1), importance=0.5 + idx / 100, half_life=0.0)
    sql(db, "UPDATE memories SET embedding = NULL")
    decay = check_decay_triggers(db, max_triggers=3)
    assert [type(t) for t in decay] == [Trigger] * 3
    assert [t.urgency for t in decay] == pytest.approx([0.59, 0.58, 0.57])
    ready = check_consolidation_triggers(db, min_active_memories=10)
    assert [t.reason for t in ready] == ["10 episodic memories could be consolidated"]
    assert check_consolidation_triggers(db, 11) == []
    assert check_consolidation_triggers(db, 0)[0].urgency == 0.2
    every = check_all_triggers(db, 0.5, 0.1, 4)
    assert len(every) == 4 and [t.urgency for t in every] == sorted((t.urgency for t in every), reverse=True)
    assert check_all_triggers(db, max_triggers=0) == []
    t = decay[0]
    ctx = t.context
    ctx["text"] = "changed"
    assert t.context["text"] == "m9" and t.context is not t.context
    with pytest.raises(AttributeError):
        t.urgency = 1.0
    # Nothing was stored.
    assert db.get_pending_triggers() == [] and sql(db, "SELECT COUNT(*) AS n FROM trigger_log")[0]["n"] == 0


@pytest.mark.parametrize("call, error, match", [
    (lambda db: check_all_triggers("not a db"), TypeError, "db"),
    (lambda db: check_decay_triggers(db, importance_threshold="x"), TypeError, "importance_threshold"),
    (lambda db: check_decay_triggers(db, max_triggers=-1), OverflowError, None),
    (lambda db: check_consolidation_triggers(db, min_active_memories=1.5), TypeError, "min_active_memories"),
])
def test_module_function_argument_errors(db, call, error, match):
    with pytest.raises(error, match=match):
        call(db)


def test_everything_raises_after_close():
    d = VelmoraDB(":memory:", embedding_dim=DIM)
    assert d.close() is True
    calls = [lambda: d.think(), lambda: d.deliver_trigger("x"), lambda: d.get_pending_triggers(),
             lambda: d.get_trigger_history(), lambda: d.get_personality(), lambda: d.derive_personality(),
             lambda: d.set_personality_trait("warmth", 0.5), lambda: check_all_triggers(d)]
    for call in calls:
        with pytest.raises(RuntimeError, match="VelmoraDB is closed"):
            call()
    # Argument conversion comes first.
    with pytest.raises(TypeError):
        d.think(3)


def test_functions_are_exported():
    for name in ("check_all_triggers", "check_decay_triggers", "check_consolidation_triggers"):
        assert name in velmoradb.__all__


def test_encrypted_store_keeps_trigger_texts_sealed():
    d = VelmoraDB(":memory:", embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        d.record("the vault code is 4711", embedding=[1.0] + [0.0] * (DIM - 1), importance=0.9, half_life=0.0)
        fired = d.think()["triggers"]
        assert [t["context"]["text"] for t in fired] == ["the vault code is 4711"]
        assert [p["context"]["text"] for p in d.get_pending_triggers()] == ["the vault code is 4711"]
        stored = sql(d, "SELECT reason || context AS t FROM trigger_log")
        assert len(stored) == 1 and "4711" not in stored[0]["t"]
        ops = sql(d, "SELECT payload FROM oplog WHERE op_type IN ('trigger_fire', 'think')")
        assert all("4711" not in o["payload"] for o in ops)
    finally:
        d.close()


class _Encoder:
    """A Python embedder: every text on one axis, so the notes' own vectors decide the clusters."""

    def encode(self, text):
        return [0.0, 0.0, 1.0] + [0.0] * (DIM - 3)


@pytest.mark.parametrize("store", ["builtin", "python_embedder"])
def test_think_consolidates_and_mines_through_the_real_steps(store):
    if store == "builtin":
        d = VelmoraDB(":memory:", embedding_dim=64)
        rids = [d.record_text(f"Launch planning meeting with Dana, notes from day {k}") for k in range(12)]
    else:
        d = VelmoraDB(":memory:", embedding_dim=DIM, embedder=_Encoder())
        rids = [d.record(f"Launch planning meeting with Dana, notes from day {k}",
                         embedding=[1.0, 0.01 * k] + [0.0] * (DIM - 2)) for k in range(12)]
    try:
        out = d.think({"consolidation_require_entity_overlap": False})
        assert out["consolidation_count"] >= 1
        folded = [r for r in rids if d.get_memory(r)["consolidation_status"] == "consolidated"]
        assert folded, "think reported a consolidation but retired no source"
        assert d.list_memories(memory_type="semantic")["total"] == out["consolidation_count"]
    finally:
        d.close()


class TestThinkKeepsContradictionsApart:
    """Memories that contradict each other are never folded into one memory that states both."""

    CONFIG = {"consolidation_require_entity_overlap": False, "consolidation_sim_threshold": 0.3,
              "min_active_memories": 0}

    @pytest.fixture
    def d(self):
        store = VelmoraDB(":memory:", embedding_dim=64)
        yield store
        store.close()

    def statuses(self, d, rids):
        return [d.get_memory(r)["consolidation_status"] for r in rids]

    def test_memories_whose_claims_contradict(self, d):
        rids = [d.record_text("Alice was born in Paris."), d.record_text("Alice was born in Lyon.")]
        out = d.think(self.CONFIG)
        assert out["consolidation_count"] == 0
        assert self.statuses(d, rids) == ["active", "active"]

    def test_the_sides_of_an_open_conflict(self, d):
        rids = [d.record_text(f"Launch planning meeting with Dana, notes from day {k}") for k in range(2)]
        sql(d, "INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, detected_by, "
               "detection_reason, hlc, origin_actor) VALUES ('c1', 'identity_fact', ?, ?, 1.0, 'test', 'test', "
               "zeroblob(16), 'me')", rids)
        assert d.think(self.CONFIG)["consolidation_count"] == 0
        assert self.statuses(d, rids) == ["active", "active"]
        # Once the conflict is no longer open, the two fold as any alike notes do.
        sql(d, "UPDATE conflicts SET status = 'dismissed'")
        assert d.think(self.CONFIG)["consolidation_count"] == 1
        assert self.statuses(d, rids) == ["consolidated", "consolidated"]

    def test_agreeing_memories_still_fold(self, d):
        rids = [d.record_text("Alice was born in Paris."), d.record_text("Alice was born in Paris, she says.")]
        assert d.think(self.CONFIG)["consolidation_count"] == 1
        assert self.statuses(d, rids) == ["consolidated", "consolidated"]
