"""Values a caller hands in that no setting means (NaN, infinities, negatives, sizes and names out
of range) are refused with an error that names the argument, and the refused call changes
nothing. One table per group of calls; each row is (label, call, exception, text the message
holds)."""

import math

import pytest

from velmoradb import check_all_triggers, check_consolidation_triggers, check_decay_triggers

from store_support import sql

DIM = 8
NAN = math.nan
INF = math.inf


def vec(k):
    v = [0.0] * DIM
    v[k % DIM] = 1.0
    return v


def think_traces(db):
    """What a think pass leaves: its op-log row and the triggers it stored."""
    return (sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'think'")[0]["n"],
            sql(db, "SELECT COUNT(*) AS n FROM trigger_log")[0]["n"])


# --- think's configuration and the trigger functions ------------------------------------------

THINK = [
    ("importance-nan", {"importance_threshold": NAN}, ValueError, "config key 'importance_threshold'"),
    ("importance-above-one", {"importance_threshold": 5.0}, ValueError, "config key 'importance_threshold'"),
    ("decay-negative", {"decay_threshold": -0.1}, ValueError, "config key 'decay_threshold'"),
    ("decay-inf", {"decay_threshold": INF}, ValueError, "config key 'decay_threshold'"),
    ("sim-negative", {"consolidation_sim_threshold": -1.0}, ValueError, "config key 'consolidation_sim_threshold'"),
    ("sim-zero", {"consolidation_sim_threshold": 0.0}, ValueError, "config key 'consolidation_sim_threshold'"),
    ("sim-nan", {"consolidation_sim_threshold": NAN}, ValueError, "config key 'consolidation_sim_threshold'"),
    ("window-nan", {"consolidation_time_window_days": NAN}, ValueError,
     "config key 'consolidation_time_window_days'"),
    ("window-negative", {"consolidation_time_window_days": -1.0}, ValueError,
     "config key 'consolidation_time_window_days'"),
    ("min-active-negative", {"min_active_memories": -5}, ValueError, "config key 'min_active_memories'"),
    ("min-cluster-one", {"consolidation_min_cluster": 1}, ValueError, "config key 'consolidation_min_cluster'"),
    ("max-triggers-negative", {"max_triggers": -1}, OverflowError, "config key 'max_triggers'"),
    ("limit-negative", {"consolidation_limit": -3}, OverflowError, "config key 'consolidation_limit'"),
    ("min-active-too-big", {"min_active_memories": 2 ** 63}, OverflowError, "config key 'min_active_memories'"),
]


@pytest.mark.parametrize("config, exc, names", [c[1:] for c in THINK], ids=[c[0] for c in THINK])
def test_think_refuses_config_out_of_range(db, config, exc, names):
    db.record("a note", embedding=vec(0))
    with pytest.raises(exc, match=names):
        db.think(config)
    assert think_traces(db) == (0, 0)  # the pass never ran


TRIGGER_FUNCTIONS = [  # (label, call, how many decay_review suggestions the one fresh note gives)
    ("decay-importance-nan", lambda db: check_decay_triggers(db, importance_threshold=NAN), 0),
    ("decay-threshold-above-one", lambda db: check_decay_triggers(db, importance_threshold=0.0, decay_threshold=2.0), 1),
    ("all-importance-negative", lambda db: check_all_triggers(db, importance_threshold=-1.0), 0),
    ("all-decay-inf", lambda db: check_all_triggers(db, importance_threshold=0.0, decay_threshold=INF), 1),
]


@pytest.mark.parametrize("call, reviews", [c[1:] for c in TRIGGER_FUNCTIONS], ids=[c[0] for c in TRIGGER_FUNCTIONS])
def test_trigger_functions_only_look_and_take_any_threshold(db, call, reviews):
    # Unlike think's configuration these store nothing, so a threshold out of range is passed on.
    db.record("a note", embedding=vec(0))
    assert [t.trigger_type for t in call(db)].count("decay_review") == reviews
    assert think_traces(db) == (0, 0)


def test_a_negative_minimum_finds_every_store_ready(db):
    assert check_consolidation_triggers(db, min_active_memories=-1)[0].trigger_type == "consolidation_ready"
    assert check_consolidation_triggers(db) == []


# --- sessions, personality, procedures --------------------------------------------------------

def session_rows(db):
    return sql(db, "SELECT session_id, status FROM sessions ORDER BY session_id")


SCALARS = [
    ("abandon-negative-age", lambda db: db.session_abandon_stale(max_age_hours=-1), "max_age_hours"),
    ("abandon-nan-age", lambda db: db.session_abandon_stale(max_age_hours=NAN), "max_age_hours"),
    ("abandon-inf-age", lambda db: db.session_abandon_stale(max_age_hours=INF), "max_age_hours"),
    ("trait-nan", lambda db: db.set_personality_trait("warmth", NAN), "score"),
    ("trait-inf", lambda db: db.set_personality_trait("warmth", -INF), "score"),
    ("reinforce-nan", lambda db: db.reinforce_procedural(db._proc, NAN), "outcome"),
    ("reinforce-inf", lambda db: db.reinforce_procedural(db._proc, INF), "outcome"),
]


class Fixture:
    """The store and the rows a refused call must leave as they were."""

    def __init__(self, db):
        self._self = db
        self._proc = db.record_procedural("how to release", embedding=vec(1), effectiveness=0.5)
        db.session_start("work", "planner")

    def __getattr__(self, name):
        return getattr(self._self, name)


@pytest.mark.parametrize("call, names", [c[1:] for c in SCALARS], ids=[c[0] for c in SCALARS])
def test_session_personality_and_procedure_scalars(db, call, names):
    f = Fixture(db)
    sessions = session_rows(db)
    traits = sql(db, "SELECT trait_name, score FROM personality_traits ORDER BY trait_name")
    memories = sql(db, "SELECT rid, importance, certainty FROM memories ORDER BY rid")
    with pytest.raises(ValueError, match=names):
        call(f)
    assert session_rows(db) == sessions and [s["status"] for s in sessions] == ["active"]
    assert sql(db, "SELECT trait_name, score FROM personality_traits ORDER BY trait_name") == traits
    assert sql(db, "SELECT rid, importance, certainty FROM memories ORDER BY rid") == memories


def test_session_abandon_stale_keeps_a_fresh_session_at_a_valid_age(db):
    db.session_start("work", "planner")
    assert db.session_abandon_stale(max_age_hours=0.5) == 0
    assert [s["status"] for s in session_rows(db)] == ["active"]


def test_session_end_of_an_unknown_id_says_it_does_not_exist(db):
    with pytest.raises(RuntimeError, match="session_end: session nope does not exist"):
        db.session_end("nope")


# --- seal_pack --------------------------------------------------------------------------------

def seal(db, tmp_path, **overrides):
    args = {"name": "faq", "version": "1", "origin": "acme"}
    args.update(overrides)
    return db.seal_pack(str(tmp_path / "out.vmxpack"), args.pop("name"), args.pop("version"), args.pop("origin"),
                        **args)


SEAL = [
    ("empty-name", {"name": ""}, "'name'"),
    ("blank-name", {"name": "   "}, "'name'"),
    ("path-name", {"name": "../etc/passwd"}, "'name'"),
    ("backslash-name", {"name": "a\\b"}, "'name'"),
    ("dot-name", {"name": ".."}, "'name'"),
    ("control-name", {"name": "faq\n"}, "'name'"),
    ("empty-version", {"version": ""}, "'version'"),
    ("empty-origin", {"origin": " "}, "'origin'"),
    ("other-width", {"embedder_dim": DIM + 1}, "'embedder_dim'"),
    ("digest-short-hex", {"embedder_digest": "sha256:abc"}, "'embedder_digest'"),
    ("digest-upper-hex", {"embedder_digest": "blake3:" + "A" * 64}, "'embedder_digest'"),
    ("digest-spaced", {"embedder_digest": "my model"}, "'embedder_digest'"),
    ("digest-empty", {"embedder_digest": ""}, "'embedder_digest'"),
    ("min-similarity-nan", {"recommended_min_similarity": NAN}, "'recommended_min_similarity'"),
    ("min-similarity-five", {"recommended_min_similarity": 5.0}, "'recommended_min_similarity'"),
]


@pytest.mark.parametrize("overrides, names", [c[1:] for c in SEAL], ids=[c[0] for c in SEAL])
def test_seal_pack_refuses_bad_manifest_values(db, tmp_path, overrides, names):
    db.record("The refund window is 30 days.", embedding=vec(3))
    with pytest.raises(ValueError, match=names):
        seal(db, tmp_path, **overrides)
    assert list(tmp_path.iterdir()) == []  # no pack file was started


def test_seal_pack_accepts_the_values_it_refuses_near(db, tmp_path):
    db.record("The refund window is 30 days.", embedding=vec(3))
    m = seal(db, tmp_path, name="faq v2", embedder_dim=DIM, embedder_digest="sha256:" + "0" * 64,
             recommended_min_similarity=-0.25)
    assert m["name"] == "faq v2" and m["embedder"]["dim"] == DIM and m["recommended_min_similarity"] == -0.25


RECALLS = [
    ("recall-certainty-min-nan", lambda db: db.recall(query_embedding=vec(0), certainty_min=NAN), "certainty_min"),
    ("recall-certainty-min-inf", lambda db: db.recall(query_embedding=vec(0), certainty_min=-INF), "certainty_min"),
    ("recall-time-window-nan", lambda db: db.recall(query_embedding=vec(0), time_window=(NAN, NAN)), "time_window"),
    ("recall-time-window-end-inf", lambda db: db.recall(query_embedding=vec(0), time_window=(0.0, INF)),
     "time_window' end"),
    ("query-time-window-nan", lambda db: db.query(embedding=vec(0), time_window=(NAN, 1.0)), "time_window' start"),
    ("links-certainty-min-nan", lambda db: db.recall_with_links(query_embedding=vec(0), certainty_min=NAN),
     "certainty_min"),
    ("response-time-window-nan", lambda db: db.recall_with_response(query_embedding=vec(0), time_window=(NAN, NAN)),
     "time_window"),
    ("as-of-nan", lambda db: db.recall_as_of(NAN, query_embedding=vec(0)), "as_of"),
    ("as-of-inf", lambda db: db.recall_as_of(INF, query_embedding=vec(0)), "as_of"),
    ("gaps-nan", lambda db: db.knowledge_gaps(max_avg_top_score=NAN), "max_avg_top_score"),
]


@pytest.mark.parametrize("call, names", [c[1:] for c in RECALLS], ids=[c[0] for c in RECALLS])
def test_recall_refuses_non_finite_values_and_reinforces_nothing(db, call, names):
    rid = db.record("the only memory", embedding=vec(0))
    before = sql(db, "SELECT access_count, last_access FROM memories WHERE rid = ?", [rid])
    with pytest.raises(ValueError, match=names):
        call(db)
    assert sql(db, "SELECT access_count, last_access FROM memories WHERE rid = ?", [rid]) == before
    assert sql(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'reinforce'")[0]["n"] == 0


def test_recall_serves_finite_thresholds_and_windows(db):
    rid = db.record("the only memory", embedding=vec(0))
    assert [h["rid"] for h in db.recall(query_embedding=vec(0), certainty_min=0.5, time_window=(0.0, 4e9),
                                        skip_reinforce=True)] == [rid]
    assert db.knowledge_gaps(max_avg_top_score=0.4) == []
