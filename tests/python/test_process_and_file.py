"""A store and the process around it: fork, interpreter exit, the one-process lock through other
names of the file, non-regular files given as packs, the built-in model's files, and a full disk."""

import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from velmoradb import VelmoraDB

INHERITED = "store was opened in the parent process; open it again in the child"


def vec(dim, lead=0.5):
    return [lead] + [0.01] * (dim - 1)


def run_python(script, *args, env=None, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


# ---------------------------------------------------------------------------------------------
# fork(): the child's copies of the parent's objects refuse every call and are never released.
# The parent is a script of its own, so that each child ends with a real interpreter exit
# (finalization, then the static destructors: the exit that died of SIGSEGV).

FORK_COMMON = """
import multiprocessing, os, sys
from velmoradb import VelmoraDB
INHERITED = "store was opened in the parent process; open it again in the child"
path, tmp = sys.argv[1], sys.argv[2]

def child_report(db, conn, other_path):
    out = []
    calls = [
        ("record", lambda: db.record("from the child")),
        ("recall", lambda: db.recall("harbour", top_k=1)),
        ("stats", lambda: db.stats()),
        ("_conn", lambda: db._conn),
        ("proxy", lambda: conn.execute("SELECT 1")),
        ("close", lambda: db.close()),
    ]
    for name, call in calls:
        try:
            call()
            out.append(name + ":ran")
        except RuntimeError as exc:
            out.append(name + ":" + ("refused" if str(exc) == INHERITED else "other " + str(exc)))
    # The child's own stores work, the built-in model's work pool included.
    own = VelmoraDB(other_path, embedding_dim=64)
    own.record_batch([{"text": f"the child's batch note {k}"} for k in range(40)])
    rid = own.record("the child's own note about tides")
    found = own.recall("tides", top_k=1)
    out.append("own:" + ("ok" if found and found[0]["rid"] == rid else "missing"))
    own.close()
    try:
        VelmoraDB(path, embedding_dim=64)
        out.append("reopen:opened")
    except RuntimeError as exc:
        out.append("reopen:" + ("refused" if "is open in another process" in str(exc) else str(exc)))
    return out

# A store with its threads busy: texts embedded by the work pool, materialized in the background.
db = VelmoraDB(path, embedding_dim=64)
db.record_batch([{"text": f"parent note {k} about the harbour"} for k in range(40)])
conn = db._conn
"""

FORK_BY_OS = FORK_COMMON + """
statuses = []
for k in range(5):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        lines = child_report(db, conn, os.path.join(tmp, f"child{k}.db"))
        os.write(w, ",".join(lines).encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    with os.fdopen(r) as pipe:
        print("report", pipe.read())
    db.record(f"the parent writes between forks {k}")
    _, status = os.waitpid(pid, 0)
    statuses.append(status)
print("statuses", statuses)
print("parent", db.stats()["active_memories"])
"""

FORK_BY_MULTIPROCESSING = FORK_COMMON + """
def target(queue, k):
    queue.put(",".join(child_report(db, conn, os.path.join(tmp, f"mp{k}.db"))))

if __name__ == "__main__":
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    procs = [ctx.Process(target=target, args=(queue, k)) for k in range(3)]
    for p in procs:
        p.start()
    for _ in procs:
        print("report", queue.get(timeout=120))
    for p in procs:
        p.join(timeout=120)
    print("statuses", [p.exitcode for p in procs])
    print("parent", db.stats()["active_memories"])
"""

CHILD_REPORT = ("report record:refused,recall:refused,stats:refused,_conn:refused,proxy:refused,close:refused,"
                "own:ok,reopen:refused")


@pytest.mark.parametrize("script, children, writes", [(FORK_BY_OS, 5, 5), (FORK_BY_MULTIPROCESSING, 3, 0)],
                         ids=["os.fork", "multiprocessing"])
def test_forked_child_refuses_the_inherited_store_and_exits_cleanly(tmp_path, script, children, writes):
    done = run_python(script, tmp_path / "parent.db", tmp_path, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert done.stdout.splitlines() == [CHILD_REPORT] * children + [
        f"statuses {[0] * children}",
        f"parent {40 + writes}",
    ], done.stdout + done.stderr[-3000:]


# ---------------------------------------------------------------------------------------------
# Interpreter exit while a store is open and busy.

EXIT_RACE = """
import random, sys, threading, time
from velmoradb import Backpressure, VelmoraDB
def writer(db):  # its frame holds the store to the end: finalization never releases it
    k = 0
    while True:
        try:
            db.record(f"note {k} written while the interpreter exits")
        except Backpressure:  # nothing was written: wait for the engine to drain, then reissue
            time.sleep(0.01)
            continue
        k += 1
threading.Thread(target=writer, args=(VelmoraDB(sys.argv[1], embedding_dim=64),), daemon=True).start()
time.sleep(random.uniform(0.0, 0.15))
sys.exit(0)
"""


def test_exit_with_a_daemon_thread_writing_never_crashes(tmp_path):
    runs = 240

    def one(k):
        return run_python(EXIT_RACE, tmp_path / f"exit{k}.db", timeout=120)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        done = list(pool.map(one, range(runs)))
    failed = [(d.returncode, d.stderr[-800:]) for d in done if d.returncode != 0]
    assert not failed, f"{len(failed)} of {runs} exits failed; first: {failed[0]}"


# ---------------------------------------------------------------------------------------------
# The one-process lock follows the file.

HOLDER = """
import sys
from velmoradb import VelmoraDB
db = VelmoraDB(sys.argv[1], embedding_dim=16)
db.record("written by the holder", embedding=[0.5] + [0.01] * 15)
print("ready", flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def held_store(tmp_path):
    path = tmp_path / "held.db"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    assert line.strip() == "ready", child.stderr.read()[-2000:]
    yield path
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)


class TestLockFollowsTheFile:
    def test_hard_link_is_refused(self, held_store, tmp_path):
        link = tmp_path / "link.db"
        os.link(held_store, link)
        with pytest.raises(RuntimeError, match="is open in another process"):
            VelmoraDB(str(link), embedding_dim=16)
        assert not (tmp_path / "link.db-wal").exists(), "the refused open made a WAL of its own"

    def test_symbolic_link_is_refused(self, held_store, tmp_path):
        link = tmp_path / "soft.db"
        os.symlink(held_store, link)
        with pytest.raises(RuntimeError, match="is open in another process"):
            VelmoraDB(str(link), embedding_dim=16)

    def test_removing_side_files_lets_nobody_in(self, held_store, tmp_path):
        # No lock file exists to remove; a stale one from an older version changes nothing.
        for side in tmp_path.iterdir():
            if side.name.endswith(".lock"):
                side.unlink()
        with pytest.raises(RuntimeError, match="is open in another process"):
            VelmoraDB(str(held_store), embedding_dim=16)


# Copying an open store the way the README says: SQLite's online backup from another process,
# while the holder keeps writing. The copy is whole and opens as a store.

WRITING_HOLDER = """
import sys, threading, time
from velmoradb import Backpressure, VelmoraDB
db = VelmoraDB(sys.argv[1], embedding_dim=16)
def record(text, emb):
    while True:
        try:
            return db.record(text, embedding=emb)
        except Backpressure:  # nothing was written: wait for the engine to drain, then reissue
            time.sleep(0.01)
for k in range(300):
    record(f"before the backup {k}", [0.5] + [0.001 * k] * 15)
stop = threading.Event()
def more():
    k = 0
    while not stop.is_set():
        record(f"during the backup {k}", [0.4] + [0.001 * k] * 15)
        k += 1
t = threading.Thread(target=more)
t.start()
print("ready", flush=True)
sys.stdin.readline()
stop.set()
t.join()
"""

BACKUP = """
import sqlite3, sys
src = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
dst = sqlite3.connect(sys.argv[2])
src.backup(dst)
dst.close()
src.close()
"""


def test_online_backup_of_an_open_store_is_whole(tmp_path):
    path, copy = tmp_path / "live.db", tmp_path / "copy.db"
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITING_HOLDER), str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready", holder.stderr.read()[-2000:]
        done = run_python(BACKUP, path, copy)
        assert done.returncode == 0, done.stderr[-2000:]
    finally:
        holder.stdin.close()
        holder.wait(timeout=120)
    assert holder.returncode == 0
    import sqlite3
    check = sqlite3.connect(copy)
    assert check.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    check.close()
    db = VelmoraDB(str(copy), embedding_dim=16)
    texts = {r["text"] for r in db._conn.execute("SELECT text FROM memories").fetchall()}
    assert {f"before the backup {k}" for k in range(300)} <= texts


# ---------------------------------------------------------------------------------------------
# A FIFO given as a pack is refused before it is opened (an open would block forever, holding
# the interpreter lock): each call runs in a child with a deadline.

FIFO_CALLS = {
    "read_pack_manifest": "VelmoraDB.read_pack_manifest(fifo)",
    "mount_pack": "VelmoraDB(':memory:', embedding_dim=16).mount_pack(fifo)",
    "install_pack": "VelmoraDB(store, embedding_dim=16).install_pack(fifo)",
    "sign_pack": "VelmoraDB.sign_pack(fifo, '11' * 32)",
    "convert_pack": "VelmoraDB.convert_pack(fifo, store + '.out', 'potion-base-8M')",
}


@pytest.mark.parametrize("call", sorted(FIFO_CALLS))
def test_fifo_as_pack_is_refused(tmp_path, call):
    fifo = tmp_path / "pack.vmxpack"
    os.mkfifo(fifo)
    script = f"""
import sys
from velmoradb import VelmoraDB
fifo, store = sys.argv[1], sys.argv[2]
try:
    {FIFO_CALLS[call]}
    print("accepted")
except Exception as exc:
    print(type(exc).__name__, exc)
"""
    try:
        done = run_python(script, fifo, tmp_path / "s.db", timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} blocked on a FIFO")
    assert done.returncode == 0, done.stderr[-2000:]
    assert "not a regular file" in done.stdout, done.stdout


def test_folder_as_pack_is_refused(tmp_path):
    with pytest.raises(Exception, match="not a regular file"):
        VelmoraDB.read_pack_manifest(str(tmp_path))


# ---------------------------------------------------------------------------------------------
# The built-in model leaves no copies behind.

EMBEDS = """
import sys
from velmoradb import VelmoraDB
db = VelmoraDB(sys.argv[1], embedding_dim=64)
db.record("a note embedded by the built-in model")
assert db.recall("note", top_k=1)
db.close()
"""


def test_processes_that_embed_leave_at_most_one_model_copy(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    with ThreadPoolExecutor(max_workers=4) as pool:
        done = list(pool.map(lambda k: run_python(EMBEDS, tmp_path / f"e{k}.db", env=env), range(4)))
    for d in done:
        assert d.returncode == 0, d.stderr[-2000:]
    copies = [p for p in tmp.rglob("*") if p.name.startswith("potion-2M") or p.name == "model.safetensors"]
    assert len(copies) <= 1, copies


# ---------------------------------------------------------------------------------------------
# A full disk: a small file system of its own (tmpfs in a private mount namespace), filled up.

FULL_DISK = """
import os, sys
from velmoradb import VelmoraDB
root = sys.argv[1]
store = os.path.join(root, "full.db")
emb = lambda k: [0.5] + [0.01 * k] * 15
db = VelmoraDB(store, embedding_dim=16)
for k in range(40):
    db.record(f"written before the disk filled {k}", embedding=emb(k))
assert db.close() is True
filler = os.path.join(root, "filler")
with open(filler, "wb", buffering=0) as f:
    for size in (1 << 20, 1 << 16, 4096, 512, 1):
        try:
            while True:
                f.write(b"\\0" * size)
        except OSError:
            pass
with open(store, "rb") as f:
    before = f.read()

def code(call):
    try:
        call()
        return "ok"
    except RuntimeError as exc:
        return getattr(exc, "sqlite_errorname", None) or str(exc)

db = VelmoraDB(store, embedding_dim=16)  # needs no write
print("read", len(db.recall(query_embedding=emb(3), top_k=50)), db.stats()["active_memories"])
print("record", code(lambda: db.record("on a full disk", embedding=emb(1))))
print("degraded", "storage full: a write failed" in (db.stats()["degraded"] or ""))
print("recall_after", len(db.recall(query_embedding=emb(3), top_k=50)))
print("close", code(db.close))
with open(store, "rb") as f:
    print("unchanged", f.read() == before)
new = os.path.join(root, "new.db")
print("new", code(lambda: VelmoraDB(new, embedding_dim=16)))
print("new_size", os.path.getsize(new) if os.path.exists(new) else 0)
os.remove(filler)
db = VelmoraDB(store, embedding_dim=16)
db.record("after space came back", embedding=emb(2))
print("freed", db.stats()["active_memories"])
"""


def test_full_disk_open_reads_and_failed_writes_change_nothing(tmp_path):
    mnt = tmp_path / "small"
    mnt.mkdir()
    script = tmp_path / "full.py"
    script.write_text(FULL_DISK)
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=16m tmpfs "$1"', "sh", str(mnt)],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private tmpfs here: {probe.stderr.strip()}")
    done = subprocess.run(
        ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=16m tmpfs "$1" && exec "$2" "$3" "$1"', "sh",
         str(mnt), sys.executable, str(script)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "read 40 40",
        "record SQLITE_FULL",
        "degraded True",
        "recall_after 40",
        "close ok",
        "unchanged True",
        "new SQLITE_FULL",
        "new_size 0",
        "freed 41",
    ], done.stdout + done.stderr[-3000:]
