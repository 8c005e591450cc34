"""Concurrent changes on two stores, from Python: each store makes its change before it hears of
the other's, then they sync, and both end with the same state (the README's concurrent rules)."""

import pytest

from velmoradb import VelmoraDB, consolidate_cluster

from store_support import sql

DIM = 8


def vec(k):
    return [1.0, float(k), 0.5, 0.25, 0.0, 0.1, 0.2, 0.3]


@pytest.fixture
def pair():
    a, b = VelmoraDB(":memory:", embedding_dim=DIM), VelmoraDB(":memory:", embedding_dim=DIM)
    yield a, b
    a.close()
    b.close()


def pull(to, frm):
    while True:
        mark = to.get_peer_watermark(frm.actor_id) or {}
        ops = frm.extract_ops_since(mark.get("hlc"), mark.get("op_id"), to.actor_id, 1000)
        if not ops:
            return
        to.apply_ops(ops, peer=frm.actor_id, since=mark)


def sync(a, b):
    pull(b, a)
    pull(a, b)


def memory_rows(db):
    return sql(db, "SELECT rid, consolidation_status, consolidated_into, round(importance, 9), updated_at "
                   "FROM memories ORDER BY rid")


def test_a_memory_forgotten_on_one_store_and_consolidated_on_the_other_ends_alike(pair):
    a, b = pair
    m1 = a.record("the deploy runs on fridays", embedding=vec(1))
    m2 = a.record("deploys happen at the end of the week", embedding=vec(2))
    sync(a, b)
    assert a.forget(m1)
    made = consolidate_cluster(b, [m1, m2], "deploys run at the end of the week", embedding=vec(3))
    sync(a, b)
    assert memory_rows(a) == memory_rows(b)
    [row] = sql(a, "SELECT consolidation_status, consolidated_into, importance FROM memories WHERE rid = ?", [m1])
    # Forgotten, and still a member of the consolidation with its importance cut.
    assert (row["consolidation_status"], row["consolidated_into"]) == ("tombstoned", made["consolidated_rid"])
    assert row["importance"] == pytest.approx(0.5 * 0.3)


def test_supersedes_links_that_cross_keep_the_newer_on_both_stores(pair):
    a, b = pair
    x = a.record("the meeting is on monday", embedding=vec(1))
    y = a.record("the meeting is on tuesday", embedding=vec(2))
    sync(a, b)
    a.link(x, y, "supersedes")
    b.link(y, x, "supersedes")
    sync(a, b)
    [newer] = sql(a, "SELECT source_rid, target_rid FROM record_links ORDER BY hlc DESC LIMIT 1")
    query = ("SELECT source_rid, target_rid FROM record_links WHERE status = 'active' "
             "AND selection_state = 'selected'")
    assert sql(a, query) == [newer]
    assert sql(b, query) == [newer]
