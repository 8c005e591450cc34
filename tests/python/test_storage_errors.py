"""A store whose disk fails under it. The write that meets the failure raises RuntimeError with
SQLite's code (`sqlite_errorname`), and `stats()["degraded"]` says what happened: a full disk
until a write commits again, an I/O error and a corrupt file until the store is reopened. A
corrupt file takes no further writes; reads go on."""

import os
import subprocess
import sys

import pytest

from velmoradb import VelmoraDB

from store_support import sql, sqlite_error_name

DIM = 8


def emb(k):
    return [0.5] + [0.01 * (k + 1)] * (DIM - 1)


def test_a_full_disk_shows_in_stats_until_a_write_commits_again(tmp_path):
    db = VelmoraDB(str(tmp_path / "full.db"), embedding_dim=DIM)
    db.record("written while there was room", embedding=emb(0))
    pages = sql(db, "PRAGMA page_count")[0]["page_count"]
    sql(db, f"PRAGMA max_page_count = {pages}")  # the file may not grow: a disk that is full
    names = [sqlite_error_name(lambda k=k: db.record(f"note {k} " * 40, embedding=emb(k))) for k in range(1, 80)]
    assert "SQLITE_FULL" in names, names
    assert db.stats()["degraded"].startswith("storage full: a write failed (database or disk is full)")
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
