"""Recalls issued from many Python threads (the binding holds the interpreter lock for the whole
of each call, so they take turns), each with the store's lane threads running parts of it
beside it (or, when no lane thread is idle, running them itself): every thread gets what a
lone recall gets, and closing the store afterwards ends the lane threads."""

from concurrent.futures import ThreadPoolExecutor

from velmoradb import VelmoraDB

from store_support import wait_for_materializer

TOPICS = ["harbour", "violin", "glacier", "orchard", "lantern", "compiler", "meadow", "satellite"]


def test_threads_recall_what_a_lone_recall_gets(tmp_path):
    db = VelmoraDB(str(tmp_path / "lanes.db"), embedding_dim=64)
    for i in range(160):
        topic = TOPICS[i % len(TOPICS)]
        db.record(f"note {i}: the {topic} plan for week {i % 11} with item {i % 7}")
    wait_for_materializer(db)
    questions = [f"what was the {t} plan for week {w}?" for t in TOPICS for w in (2, 5)]

    def ask(q):
        return [r["rid"] for r in db.recall(q, top_k=5, skip_reinforce=True)]

    alone = [ask(q) for q in questions]
    assert all(len(r) == 5 for r in alone)
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            assert list(pool.map(ask, questions)) == alone
    db.close()
