"""Helpers the Python tests share: SQL through a store's pass-through connection, and waiting
for its background materializer."""

import time


def sql(db, statement, params=None):
    """Runs one statement on the store's own connection, commits, and returns its rows."""
    conn = db._conn
    rows = conn.execute(statement, tuple(params) if params is not None else None).fetchall()
    conn.commit()
    del conn
    return rows


def wait_for_materializer(db, deadline_s=20.0):
    """Waits (up to the deadline) until the background materializer has applied every pending
    post-record op, so that rows a test writes next are not raced by what it extracts."""
    end = time.monotonic() + deadline_s
    pending = "SELECT COUNT(*) AS n FROM oplog WHERE op_type LIKE 'materialize%' AND applied = 0"
    while sql(db, pending)[0]["n"] and time.monotonic() < end:
        time.sleep(0.02)
