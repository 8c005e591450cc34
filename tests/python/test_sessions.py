"""Sessions, conversation turns, tasks, procedural memories and skill outcomes from Python: the
argument rules of each method, the result dicts, and what the engine does with the calls."""

import inspect
import re

import pytest

from velmoradb import VelmoraDB

from store_support import sql, vec

DIM = 8
KEY = bytes(range(32))
CONFLICT_DEFAULT = "session conflict: active session already exists for namespace=default, client_id=default"
NO_EMBEDDER = "No embedder configured. Pass an embedder to VelmoraDB() or call set_embedder()."
SESSION_KEYS = [
    "session_id", "namespace", "client_id", "status", "started_at", "ended_at", "summary", "avg_valence",
    "memory_count", "topics", "metadata",
]
SUMMARY_KEYS = ["session_id", "duration_secs", "memory_count", "avg_valence", "topics"]
TASK_KEYS = ["id", "namespace", "title", "status", "priority", "parent_id", "created_at", "updated_at"]


SIGNATURES = [
    ("session_start", 'session_start($self, namespace="default", client_id="default", metadata=None)',
     'a blank one is "default"'),
    ("session_end", "session_end($self, session_id, summary=None)", "does not exist"),
    ("active_session", 'active_session($self, namespace="default", client_id="default")', None),
    ("session_history", 'session_history($self, namespace="default", client_id="default", limit=10)', None),
    ("session_abandon_stale", "session_abandon_stale($self, max_age_hours=24.0)", "ValueError: `max_age_hours` negative"),
    ("record_turn", "record_turn($self, namespace, role, content, max_turns=10)", "Verbatim, not embedded"),
    ("recent_turns", "recent_turns($self, namespace, limit=10)", "oldest-first"),
    ("clear_turns", "clear_turns($self, namespace)", "conversation buffer"),
    ("task_add", 'task_add($self, namespace, title, priority="medium", parent_id=None)',
     "Create a task in a namespace. Returns the new task id."),
    ("task_update", "task_update($self, id, status=None, priority=None)",
     "Update a task's status and/or priority. Returns whether it existed."),
    ("task_list", "task_list($self, namespace, status=None)",
     "List tasks in a namespace, optionally filtered by status, priority-ordered."),
    ("task_get", "task_get($self, id)", "Get one task by id, or None."),
    ("task_delete", "task_delete($self, id)", "Delete a task. Returns whether a row was removed."),
    ("record_procedural",
     'record_procedural($self, text, embedding=None, domain="general", task_context="", effectiveness=0.5, '
     'namespace="default")', None),
    ("surface_procedural",
     "surface_procedural($self, query_embedding, query_text=None, domain=None, top_k=5, namespace=None)", None),
    ("reinforce_procedural", "reinforce_procedural($self, rid, outcome)", "ValueError: `outcome` NaN or infinite"),
    ("procedural_stats", "procedural_stats($self, namespace=None)", None),
    ("skill_outcome_count", "skill_outcome_count($self)",
     "Total skill outcomes recorded in the durable timeline"),
]


@pytest.mark.parametrize("name,line,doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_and_docstring(name, line, doc):
    attr = inspect.getattr_static(VelmoraDB, name)
    assert name + attr.__text_signature__ == line
    text = attr.__doc__ or ""
    # Every docstring says what the call returns; where the row names a phrase, the text holds it.
    assert "\nReturns:\n" in text
    if doc is not None:
        assert doc in text


class TestSessions:
    def test_defaults_and_the_second_start(self, db):
        sid = db.session_start()
        assert isinstance(sid, str) and len(sid) == 36
        s = db.active_session()
        assert list(s) == SESSION_KEYS
        assert (s["session_id"], s["namespace"], s["client_id"], s["status"]) == (sid, "default", "default", "active")
        assert s["ended_at"] is None and s["summary"] is None and s["avg_valence"] is None
        assert (s["memory_count"], s["topics"], s["metadata"]) == (0, [], {})
        assert sql(db, "SELECT metadata FROM sessions")[0]["metadata"] == "{}"
        with pytest.raises(RuntimeError) as info:
            db.session_start()
        assert str(info.value) == CONFLICT_DEFAULT
        assert type(info.value) is RuntimeError
        assert db.session_start("default", "other") != sid

    @pytest.mark.parametrize(
        "kwargs,named",
        [
            ({"namespace": None}, "namespace"),
            ({"client_id": None}, "client_id"),
            ({"metadata": []}, "metadata"),
            ({"metadata": "{}"}, "metadata"),
        ],
    )
    def test_argument_types(self, db, kwargs, named):
        with pytest.raises(TypeError, match=f"argument '{named}'"):
            db.session_start(**kwargs)
        assert db.active_session() is None
        assert sql(db, "SELECT COUNT(*) AS n FROM sessions")[0]["n"] == 0

    def test_stamped_writes_and_the_frozen_end(self, db):
        sid = db.session_start("work", "agent", metadata={"b": 2, "a": [1, "x"]})
        for k, valence in enumerate([0.5, -0.1]):
            db.record(f"note {k}", embedding=vec(k), namespace="work", valence=valence)
        db.record("elsewhere", embedding=vec(9), namespace="home")
        assert db.active_session("work", "agent")["memory_count"] == 2

        summary = db.session_end(sid)
        assert list(summary) == SUMMARY_KEYS
        assert summary["session_id"] == sid and summary["memory_count"] == 2
        assert summary["avg_valence"] == pytest.approx(0.2)
        assert isinstance(summary["duration_secs"], float) and summary["duration_secs"] >= 0.0
        assert db.active_session("work", "agent") is None
        (ended,) = db.session_history("work", "agent")
        assert (ended["status"], ended["summary"], ended["memory_count"]) == ("ended", None, 2)
        assert list(ended["metadata"]) == ["a", "b"]
        db.record("after", embedding=vec(3), namespace="work")
        rows = sql(db, "SELECT COUNT(*) AS n FROM memories WHERE session_id = ?1", [sid])
        assert rows[0]["n"] == 2

    @pytest.mark.parametrize("blank", ["", "   "])
    def test_a_blank_namespace_is_the_default_one(self, db, blank):
        # Records written with a blank namespace land in "default"; a session started with one
        # must be that namespace's session, or it counts nothing.
        sid = db.session_start(blank, "agent")
        assert sql(db, "SELECT namespace FROM sessions WHERE session_id = ?1", [sid])[0]["namespace"] == "default"
        db.record("counted", embedding=vec(1), namespace=blank)
        assert db.active_session(blank, "agent")["session_id"] == sid
        assert db.active_session("default", "agent")["memory_count"] == 1
        assert [s["session_id"] for s in db.session_history(blank, "agent")] == [sid]
        assert db.session_end(sid)["memory_count"] == 1

    def test_ending_twice_or_an_unknown_session(self, db):
        sid = db.session_start()
        db.session_end(sid, "all done")
        with pytest.raises(RuntimeError, match="^invalid input: session_end: session .* is already ended"):
            db.session_end(sid, "again")
        assert db.session_history()[0]["summary"] == "all done"
        with pytest.raises(RuntimeError, match="^memory not found: session_end: session nope does not exist$"):
            db.session_end("nope")
        ops = sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'session_end'")
        assert ops[0]["n"] == 1

    def test_history_and_abandonment(self, db):
        first = db.session_start("ns", "a")
        db.session_end(first)
        second = db.session_start("ns", "a")
        assert [s["session_id"] for s in db.session_history("ns", "a")] == [second, first]
        assert db.session_history("ns", "a", limit=0) == []
        assert db.session_history("ns", "a", 1)[0]["session_id"] == second
        assert db.session_abandon_stale(0) == 1
        assert db.session_abandon_stale(max_age_hours=24.0) == 0
        assert db.session_history("ns", "a")[0]["status"] == "abandoned"
        with pytest.raises(OverflowError):
            db.session_history(limit=-1)
        with pytest.raises(TypeError, match="argument 'max_age_hours'"):
            db.session_abandon_stale(None)


class TestTurns:
    def test_pruned_to_the_last_max_turns(self, db):
        ids = [db.record_turn("chat", "user" if k % 2 else "assistant", f"t{k}", max_turns=3) for k in range(5)]
        assert ids == sorted(ids)
        turns = db.recent_turns("chat")
        assert [t["content"] for t in turns] == ["t2", "t3", "t4"]
        assert list(turns[0]) == ["role", "content", "created_at"]
        assert turns[0]["role"] == "assistant" and isinstance(turns[0]["created_at"], float)
        assert [t["content"] for t in db.recent_turns("chat", limit=2)] == ["t3", "t4"]

    def test_max_turns_zero_keeps_everything_and_clear_counts(self, db):
        for k in range(12):
            db.record_turn("", "user", f"t{k}", 0)
        assert len(db.recent_turns("default", 100)) == 12
        db.record_turn("default", "user", "more")  # the default bound of 10 prunes
        assert len(db.recent_turns(" ", 100)) == 10
        assert db.clear_turns("default") == 10
        assert db.clear_turns("default") == 0

    def test_argument_errors(self, db):
        db.record_turn("chat", "user", "hello")
        with pytest.raises(OverflowError):
            db.recent_turns("chat", -1)
        with pytest.raises(TypeError, match="argument 'limit'"):
            db.recent_turns("chat", limit="3")
        with pytest.raises(TypeError, match="argument 'namespace'"):
            db.record_turn(None, "user", "x")
        with pytest.raises(TypeError):
            db.record_turn("chat", "user")
        assert len(db.recent_turns("chat")) == 1


class TestTasks:
    def test_add_get_update_delete(self, db):
        tid = db.task_add("chores", "take out the bins")
        assert len(tid) == 36
        t = db.task_get(tid)
        assert list(t) == TASK_KEYS
        assert (t["namespace"], t["title"], t["status"], t["priority"], t["parent_id"]) == (
            "chores", "take out the bins", "open", "medium", None)
        assert t["created_at"] == t["updated_at"]
        child = db.task_add("chores", "find the key", "low", tid)
        assert db.task_get(child)["parent_id"] == tid
        assert db.task_update(tid) is False
        assert db.task_update("missing", status="done") is False
        assert db.task_update(tid, "done", priority="high") is True
        assert [x["id"] for x in db.task_list("chores", "done")] == [tid]
        assert db.task_get("missing") is None
        assert db.task_list("nothing here") == []
        assert db.task_delete(tid) is True and db.task_delete(tid) is False
        assert db.task_get(child)["parent_id"] == tid

    def test_priority_order(self, db):
        for title, priority in [("l", "low"), ("u", "urgent"), ("m", "medium"), ("h", "high"), ("c", "critical")]:
            db.task_add("ns", title, priority=priority)
        sql(db, "UPDATE tasks SET created_at = CASE title WHEN 'l' THEN 1 ELSE 2 END")
        assert [t["title"] for t in db.task_list("ns")] == ["c", "h", "m", "u", "l"]

    def test_argument_rules(self, db):
        with pytest.raises(TypeError, match="argument 'priority'"):
            db.task_add("ns", "t", priority=None)
        assert len(db.task_add("ns", "t", parent_id=None)) == 36
        with pytest.raises(TypeError, match="argument 'title'"):
            db.task_add("ns", None)


class TestProcedural:
    def test_record_needs_an_embedding_or_an_embedder(self, db):
        with pytest.raises(RuntimeError, match=f"^{re.escape(NO_EMBEDDER)}$"):
            db.record_procedural("restart the worker")
        with pytest.raises(TypeError, match="argument 'embedding'"):
            db.record_procedural("restart the worker", embedding="abc")
        rid = db.record_procedural("restart the worker", embedding=vec(), domain="ops", effectiveness=1.7)
        m = db.get_memory(rid)
        assert (m["type"], m["importance"], m["certainty"], m["source"], m["domain"]) == (
            "procedural", 1.0, 1.0, "inference", "ops")
        assert m["metadata"] == {"effectiveness": 1.7, "source_type": "procedural", "task_context": ""}
        with pytest.raises(RuntimeError, match=r"^invalid scalar at record\(\): importance = NaN \(must be finite\)$"):
            db.record_procedural("x", vec(), effectiveness=float("nan"))
        assert db.get_memory(db.record_procedural("x", vec(), effectiveness=float("inf")))["importance"] == 1.0

    def test_reinforce_surface_and_stats(self, db):
        rid = db.record_procedural("drain first", vec(1), "ops", "deploy", 0.5, "work")
        db.record("an episode", embedding=vec(1), namespace="work")
        assert db.reinforce_procedural(rid, 1) is True
        assert db.get_memory(rid)["importance"] == pytest.approx(0.65)
        assert db.reinforce_procedural("missing", 1.0) is False
        with pytest.raises(TypeError, match="argument 'outcome'"):
            db.reinforce_procedural(rid, None)

        found = db.surface_procedural(vec(1))
        assert [r["rid"] for r in found] == [rid]
        assert len(db.surface_procedural(vec(1), "drain", "ops", 5, "work")) == 1
        assert db.surface_procedural(vec(1), namespace="other") == []
        with pytest.raises(TypeError, match="argument 'query_embedding'"):
            db.surface_procedural(None)
        with pytest.raises(TypeError, match="argument 'top_k'"):
            db.surface_procedural(vec(1), top_k=None)
        with pytest.raises(OverflowError):
            db.surface_procedural(vec(1), top_k=-1)

        stats = db.procedural_stats()
        assert stats == [{"domain": "ops", "count": 1, "avg_effectiveness": pytest.approx(0.65)}]
        assert list(stats[0]) == ["domain", "count", "avg_effectiveness"]
        assert db.procedural_stats("elsewhere") == []

    def test_skill_outcome_count(self, db):
        assert db.skill_outcome_count() == 0
        sql(db, "INSERT INTO skill_outcomes (dedup_key, outcome, created_at) VALUES ('k', 'succeeded', 1.0)")
        assert db.skill_outcome_count() == 1


def test_sealed_fields_on_an_encrypted_store(tmp_path):
    db = VelmoraDB(str(tmp_path / "sealed.db"), embedding_dim=DIM, encryption_key=KEY)
    sid = db.session_start("ns", "a", {"plan": "secret plan"})
    db.session_end(sid, "secret summary")
    db.record_turn("ns", "user", "secret turn")
    tid = db.task_add("ns", "secret title")
    raw = sql(db, "SELECT summary || metadata AS s FROM sessions")[0]["s"]
    raw += sql(db, "SELECT content FROM conversation_turns")[0]["content"]
    raw += sql(db, "SELECT title FROM tasks")[0]["title"]
    assert "secret" not in raw
    assert db.session_history("ns", "a")[0]["summary"] == "secret summary"
    assert db.session_history("ns", "a")[0]["metadata"] == {"plan": "secret plan"}
    assert db.recent_turns("ns")[0]["content"] == "secret turn"
    assert db.task_get(tid)["title"] == "secret title"
    db.close()


CLOSED_CALLS = [
    ("session_start", ()), ("session_end", ("x",)), ("active_session", ()), ("session_history", ()),
    ("session_abandon_stale", ()), ("record_turn", ("ns", "user", "x")), ("recent_turns", ("ns",)),
    ("clear_turns", ("ns",)), ("task_add", ("ns", "t")), ("task_update", ("x",)), ("task_list", ("ns",)),
    ("task_get", ("x",)), ("task_delete", ("x",)), ("record_procedural", ("t", vec())),
    ("surface_procedural", (vec(),)), ("reinforce_procedural", ("x", 1.0)), ("procedural_stats", ()),
    ("skill_outcome_count", ()),
]


@pytest.mark.parametrize("name,args", CLOSED_CALLS, ids=[c[0] for c in CLOSED_CALLS])
def test_closed_store(name, args):
    db = VelmoraDB(":memory:", embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
        getattr(db, name)(*args)


class TestWhatASessionEndFreezes:
    @pytest.fixture
    def store(self):
        d = VelmoraDB(":memory:", embedding_dim=64)  # the built-in model: entities are extracted
        yield d
        d.close()

    def test_topics_include_the_record_written_just_before_the_end(self, store):
        for attempt in range(5):
            sid = store.session_start("work", f"client{attempt}")
            store.record_text(f"Alice Moreau met Bob Tanaka in Paris, visit {attempt}.", namespace="work")
            summary = store.session_end(sid)
            assert summary["topics"], f"attempt {attempt}: no topics"
            assert store.session_history("work", f"client{attempt}")[0]["topics"] == summary["topics"]

    def test_a_consolidation_written_during_the_session_is_not_counted(self, store):
        from velmoradb import consolidate_cluster

        sid = store.session_start("work", "planner")
        rids = [store.record_text(f"Launch planning with Dana, day {k}", namespace="work") for k in range(3)]
        folded = consolidate_cluster(store, rids[:2], "Launch planning with Dana")
        summary = store.session_end(sid)
        assert summary["memory_count"] == 3
        assert store.session_history("work", "planner")[0]["memory_count"] == 3
        [row] = sql(store, "SELECT session_id FROM memories WHERE rid = ?", [folded["consolidated_rid"]])
        assert row["session_id"] is None
