"""The write-ahead log of a file store stays bounded under steady writes from Python (records,
full recalls with their reinforcement), while its checkpoints run beside the writes; closing the
store ends that work, and every write is there after a reopen."""

import os

from velmoradb import VelmoraDB

from store_support import sql, write_waiting

PAGE = 4096
FRAME = PAGE + 24
THRESHOLD = 1000  # pages of log at which a checkpoint starts


def vec(i, dim=8):
    v = [0.0] * dim
    v[i % dim] = 1.0
    v[(i * 3 + 1) % dim] += 0.5
    return v


def wal_bytes(path):
    try:
        return os.path.getsize(path + "-wal")
    except FileNotFoundError:
        return 0


def test_log_stays_bounded_and_close_keeps_every_write(tmp_path):
    path = str(tmp_path / "store.db")
    db = VelmoraDB(path, embedding_dim=8)
    largest = 0
    served = 0
    for i in range(1500):
        write_waiting(db.record, f"note {i} about topic {i % 13} and item {i % 7}", embedding=vec(i))
        if i % 3 == 0:
            served += len(db.recall(f"topic {i % 13}", query_embedding=vec(i), top_k=10))
        largest = max(largest, wal_bytes(path))
    # Well past the threshold in all (an unbounded log would be many times this), yet the log
    # never holds more than the checkpoints' bound: twice the threshold, plus what is written
    # while one checkpoint runs.
    assert largest <= 32 + FRAME * 3 * THRESHOLD
    assert db.close() is True

    again = VelmoraDB(path, embedding_dim=8)
    assert sql(again, "SELECT COUNT(*) AS n FROM memories") == [{"n": 1500}]
    assert sql(again, "SELECT SUM(access_count) AS n FROM memories") == [{"n": served}]
    assert sql(again, "SELECT COUNT(*) AS n FROM recall_impressions") == [{"n": served}]
    assert again.close() is True
