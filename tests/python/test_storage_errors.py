"""A store whose disk fails under it. The write that meets the failure raises RuntimeError with
SQLite's code (`sqlite_errorname`), and `stats()["degraded"]` says what happened: a full disk
until a write commits again, an I/O error and a corrupt file until the store is reopened. A
corrupt file takes no further writes; reads go on."""

import os
import subprocess
import sys

import pytest

from velmoradb import VelmoraDB

from store_support import sql, sqlite_error_name, store_schema_changes

DIM = 8


def emb(k):
    return [0.5] + [0.01 * (k + 1)] * (DIM - 1)


def test_a_full_disk_shows_in_stats_until_a_write_commits_again(tmp_path):
    db = VelmoraDB(str(tmp_path / "full.db"), embedding_dim=DIM)
    db.record("written while there was room", embedding=emb(0))
    pages = sql(db, "PRAGMA page_count")[0]["page_count"]
    with store_schema_changes():  # a pragma that sets a value is refused to caller SQL otherwise
        sql(db, f"PRAGMA max_page_count = {pages}")  # the file may not grow: a disk that is full
    names = [sqlite_error_name(lambda k=k: db.record(f"note {k} " * 40, embedding=emb(k))) for k in range(1, 80)]
    assert "SQLITE_FULL" in names, names
    assert db.stats()["degraded"].startswith("storage full: a write failed (database or disk is full)")
    with store_schema_changes():
        sql(db, "PRAGMA max_page_count = 1073741823")
    db.record("room again", embedding=emb(99))
    assert db.stats()["degraded"] is None
    db.close()


def test_a_corrupt_file_refuses_writes_until_reopen_and_reads_go_on(tmp_path):
    path = str(tmp_path / "corrupt.db")
    db = VelmoraDB(path, embedding_dim=DIM)
    rids = [db.record(f"note {k} about the budget", embedding=emb(k)) for k in range(3)]
    root = sql(db, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_memories_created'")[0]["rootpage"]
    page = sql(db, "PRAGMA page_size")[0]["page_size"]
    assert db.close() is True
    with open(path, "r+b") as f:  # one index page of the closed file overwritten
        f.seek((root - 1) * page)
        f.write(b"\xff" * page)

    db = VelmoraDB(path, embedding_dim=DIM)
    assert db.stats()["degraded"] is None
    with pytest.raises(RuntimeError) as met:
        db.record("a write into the damaged index", embedding=emb(10))
    assert met.value.sqlite_errorname == "SQLITE_CORRUPT"
    refused = "writes are refused until the store is reopened"
    with pytest.raises(RuntimeError, match=refused) as again:
        db.record("and the next one", embedding=emb(11))
    assert again.value.sqlite_errorname == "SQLITE_CORRUPT"
    with pytest.raises(RuntimeError, match=refused):
        db._conn.execute("CREATE TABLE mine (x)")
    assert db.get_memory(rids[0])["text"] == "note 0 about the budget"
    assert db.recall(query_embedding=emb(1), top_k=3, skip_reinforce=True)
    assert db.stats()["degraded"].startswith("store file corrupt: a write met a damaged page")
    assert db.close() is True


# A real failed write: the child lets itself write no file at all (RLIMIT_FSIZE 0, with SIGXFSZ
# ignored), so the next write of the log fails with EFBIG, which SQLite reports as
# SQLITE_IOERR. "io": the failing write is a record; "background": a recall's bookkeeping, which
# a background thread writes. (A full disk is the tmpfs test of test_process_and_file.py.)
LIMITED = """
import os, resource, signal, sys
from velmoradb import VelmoraDB
mode, path = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from store_support import poll, sqlite_error_name as code, wait_for_materializer
emb = lambda k: [0.5] + [0.01 * (k + 1)] * 7
db = VelmoraDB(path, embedding_dim=8)
kept = db.record("written while there was room", embedding=emb(0))
wait_for_materializer(db)  # nothing the record left pending writes past the limit below
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, hard))

def causes():
    reason = db.stats()["degraded"] or ""
    known = ("recall closing writes lost", "storage full", "storage I/O error", "store file corrupt")
    return "|".join(k for k in known if k in reason) or "none"

if mode == "background":
    db.recall(query_embedding=emb(0), top_k=1)  # its bookkeeping goes to the closing-writes thread
    # The thread marks its lost rows last, after the failed write's own storage cause.
    poll(causes, done=lambda c: "recall closing writes lost" in c)
else:
    print("write", code(lambda: db.record("past the limit", embedding=emb(1))))
print("degraded", causes())
print("read", db.get_memory(kept)["text"])
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
print("again", code(lambda: db.record("room again", embedding=emb(2))))
print("after", causes())
"""


@pytest.mark.parametrize(
    "mode, want",
    [
        ("io", ["write SQLITE_IOERR", "degraded storage I/O error", "again ok", "after storage I/O error"]),
        (
            "background",
            ["degraded recall closing writes lost|storage I/O error", "again ok",
             "after recall closing writes lost|storage I/O error"],
        ),
    ],
)
def test_a_real_failed_write_marks_the_store(tmp_path, mode, want):
    script = tmp_path / "limited.py"
    script.write_text(LIMITED)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, str(script), mode, str(tmp_path / "limited.db"), here],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert "read written while there was room" in lines, lines
    assert [line for line in lines if not line.startswith("read ")] == want, done.stdout + done.stderr[-3000:]


# A damaged table the open never reads: stats() still answers, with what it could not read as
# None and the damage in "degraded", and every write then raises the corrupt error (never
# Backpressure, which would have a caller following the retry recipe retry for good).
def test_stats_answers_on_a_damaged_file_and_writes_raise_the_corrupt_error(tmp_path):
    path = str(tmp_path / "damaged.db")
    db = VelmoraDB(path, embedding_dim=DIM)
    rids = [db.record(f"note {k} about the budget", embedding=emb(k)) for k in range(3)]
    damaged = sql(db, "SELECT rootpage FROM sqlite_master WHERE tbl_name = 'trigger_log' AND rootpage > 0")
    page = sql(db, "PRAGMA page_size")[0]["page_size"]
    assert db.close() is True
    with open(path, "r+b") as f:  # the trigger log's table and index pages of the closed file
        for row in damaged:
            f.seek((row["rootpage"] - 1) * page)
            f.write(b"\xff" * page)

    db = VelmoraDB(path, embedding_dim=DIM)
    stats = db.stats()
    assert stats["pending_triggers"] is None
    assert stats["active_memories"] == 3 and stats["operations"] > 0
    assert stats["degraded"].startswith("store file corrupt: a read of the store's counts (stats) met a damaged page")
    assert "pending_triggers unknown" in stats["degraded"]
    for write in (lambda: db.record("after the damage", embedding=emb(9)),
                  lambda: db.record_batch([{"text": "a batch", "embedding": emb(8)}]),
                  lambda: db._conn.execute("CREATE TABLE mine (x)")):
        with pytest.raises(RuntimeError, match="writes are refused until the store is reopened") as refused:
            write()
        assert refused.value.sqlite_errorname == "SQLITE_CORRUPT"
    assert db.get_memory(rids[0])["text"] == "note 0 about the budget"
    assert db.stats(namespace="default")["pending_triggers"] is None
    assert db.close() is True


# A store renamed while open: its log and the log's index stay under the old name. The next
# commit notices that the path no longer names its file and refuses, and so does every write
# after it; an open of the old name from another process (the other case) is refused before
# SQLite would take the empty file it makes there for a new database and delete the log. Every
# write acknowledged before the rename is in the file after the close, under its new name.
RENAMED_HOLDER = """
import sys
from velmoradb import VelmoraDB
emb = lambda k: [0.5] + [0.01 * (k + 1)] * 7
db = VelmoraDB(sys.argv[1], embedding_dim=8)
for k in range(20):
    db.record(f"acknowledged {k}", embedding=emb(k))
print("ready", flush=True)
sys.stdin.readline()
outcomes = []
for k in range(5):
    try:
        db.record(f"after the rename {k}", embedding=emb(k))
        outcomes.append("ok")
    except RuntimeError as exc:
        outcomes.append(str(exc))
print("outcomes", outcomes[0], "|", len(set(outcomes)), flush=True)
print("degraded", db.stats()["degraded"], flush=True)
print("close", db.close(), flush=True)
"""

OPEN_OLD_NAME = """
import sys
from velmoradb import VelmoraDB
try:
    VelmoraDB(sys.argv[1], embedding_dim=8)
    print("opened")
except RuntimeError as exc:
    print("refused", exc)
"""


@pytest.mark.parametrize("second_open", [False, True])
def test_a_store_renamed_while_open_refuses_writes_and_loses_none(tmp_path, second_open):
    old, new = tmp_path / "a.db", tmp_path / "b.db"
    holder = subprocess.Popen([sys.executable, "-c", RENAMED_HOLDER, str(old)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready", holder.stderr.read()[-3000:]
        os.rename(old, new)
        assert (tmp_path / "a.db-wal").exists(), "the holder's log stays under the old name"
        if second_open:
            other = subprocess.run([sys.executable, "-c", OPEN_OLD_NAME, str(old)], capture_output=True, text=True,
                                   timeout=120)
            assert other.stdout.startswith("refused "), other.stdout + other.stderr[-3000:]
            assert "renamed, moved or deleted while it was open" in other.stdout, other.stdout
            # The holder's checkpointer may empty the log at any moment; the refusal then names
            # the index the holder keeps in use instead of the log.
            assert "write-ahead log" in other.stdout or "shared-memory index" in other.stdout, other.stdout
            assert (tmp_path / "a.db-wal").exists(), "the refused open left the log in place"
        out, err = holder.communicate("go\n", timeout=120)
    finally:
        if holder.poll() is None:
            holder.kill()
    lines = out.splitlines()
    assert holder.returncode == 0, out + err[-3000:]
    assert lines[0].startswith("outcomes database error: the store file ") and lines[0].endswith("| 1"), lines
    assert "was renamed, moved, deleted or replaced while the store was open; writes are refused" in lines[0]
    assert lines[1].startswith("degraded store file moved: "), lines
    assert lines[2] == "close True", lines

    db = VelmoraDB(str(new), embedding_dim=DIM)
    texts = sorted(r["text"] for r in sql(db, "SELECT text FROM memories"))
    assert texts == sorted(f"acknowledged {k}" for k in range(20))
    assert sql(db, "PRAGMA integrity_check")[0]["integrity_check"] == "ok"
    assert db.stats()["degraded"] is None
    assert db.close() is True


# A store on a read-only file system: every open writes (the log and its index beside the file,
# the schema and meta), so it is refused with an error that says why, and the file is left as
# it was. Run in a mount namespace of its own, where the machine allows one.
READ_ONLY = """
import os, subprocess, sys
from velmoradb import VelmoraDB
root = sys.argv[1]
store = os.path.join(root, "kept.db")
db = VelmoraDB(store, embedding_dim=8)
db.record("written before the remount", embedding=[0.5] + [0.01] * 7)
db.close()
with open(store, "rb") as f:
    before = f.read()
subprocess.run(["mount", "-o", "remount,ro", root], check=True)
for open_it in (lambda: VelmoraDB(store, embedding_dim=8), lambda: VelmoraDB(os.path.join(root, "new.db"), embedding_dim=8)):
    try:
        open_it()
        print("opened")
    except RuntimeError as exc:
        print("refused", exc)
with open(store, "rb") as f:
    print("unchanged", f.read() == before)
"""


def test_a_store_on_a_read_only_file_system_is_refused_with_the_reason(tmp_path):
    mnt = tmp_path / "ro"
    mnt.mkdir()
    script = tmp_path / "read_only.py"
    script.write_text(READ_ONLY)
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "$1" && mount -o remount,ro "$1"',
                            "sh", str(mnt)], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private read-only mount here: {probe.stderr.strip()}")
    done = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "$1" && exec "$2" "$3" "$1"', "sh",
                           str(mnt), sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout + done.stderr[-3000:]
    for line in lines[:2]:
        assert line.startswith("refused database error: store "), lines
        assert "cannot be opened: it lies on a read-only file system" in line, lines
    assert lines[2] == "unchanged True"
