"""Helpers the Python tests share: SQL through a store's pass-through connection, waiting on a
condition that a background thread makes true, waiting for the background materializer, the
test vector of the 8-wide stores, and a writer that waits out Backpressure. The shared
fixtures are in conftest.py."""

import contextlib
import time

# The refusal of a text to embed with no embedder on either side, and what it adds on a store at
# the constructor's default width (384), which no model of the build makes.
NO_EMBEDDER = "No embedder configured. Pass an embedder to VelmoraDB() or call set_embedder()."
DEFAULT_WIDTH_HINT = (" This store holds 384-dimensional vectors (the default embedding_dim), which no model of this "
                      "build makes; a new store opened with embedding_dim=64 (VelmoraDB(path, embedding_dim=64)) "
                      "embeds text with the built-in model.")


def sql(db, statement, params=None):
    """Runs one statement on the store's own connection, commits, and returns its rows."""
    conn = db._conn
    rows = conn.execute(statement, tuple(params) if params is not None else None).fetchall()
    conn.commit()
    del conn
    return rows


@contextlib.contextmanager
def store_schema_changes():
    """Lets SQL through `_conn` change the store's own schema (a failing trigger planted on a
    store table) inside the block; the rule is back afterwards, whatever happens."""
    from velmoradb import _velmoradb_native as native

    native._allow_store_schema_changes_for_test(True)
    try:
        yield
    finally:
        native._allow_store_schema_changes_for_test(False)


def sqlite_error_name(call):
    """Runs `call` and returns "ok", or the `sqlite_errorname` of the RuntimeError it raised (its
    message when it carries none)."""
    try:
        call()
        return "ok"
    except RuntimeError as exc:
        return getattr(exc, "sqlite_errorname", None) or str(exc)


def poll(read, done=bool, deadline_s=20.0):
    """Calls `read` until `done` holds for what it returned or the deadline passes, and returns
    the last value read: the caller asserts on it, so a deadline that passed shows what was
    there instead of hanging or passing."""
    end = time.monotonic() + deadline_s
    while True:
        value = read()
        if done(value) or time.monotonic() >= end:
            return value
        time.sleep(0.02)


def wait_for_materializer(db, deadline_s=20.0):
    """Waits (up to the deadline) until the background materializer has applied every pending
    post-record op, so that rows a test writes next are not raced by what it extracts."""
    pending = "SELECT COUNT(*) AS n FROM oplog WHERE op_type LIKE 'materialize%' AND applied = 0"
    poll(lambda: sql(db, pending)[0]["n"], done=lambda n: n == 0, deadline_s=deadline_s)


def vec(k=1):
    """The 8-wide test vector of the stores at DIM 8: `k` moves it, so nearby values are near."""
    return [1.0, float(k), 0.5, 0.25, 0.0, 0.1, 0.2, 0.3]


def write_waiting(call, *args, deadline_s=120.0, **kwargs):
    """Calls `call(*args, **kwargs)` (a write: record, record_batch, ...) and returns what it
    returned, waiting out velmoradb.Backpressure as a host writing in a loop must: a refused
    write wrote nothing, so it is reissued after a short sleep while the engine drains. Past the
    deadline the last Backpressure is raised, so a store that never drains fails the test."""
    import velmoradb

    end = time.monotonic() + deadline_s
    while True:
        try:
            return call(*args, **kwargs)
        except velmoradb.Backpressure:
            if time.monotonic() >= end:
                raise
            time.sleep(0.02)
