"""What a store refuses because it could not keep it: a reopen at another width, a file another
process holds open, a path that cannot hold a file name, another program's database, widths
and integers out of range; and the one namespace rule that writers and readers share."""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from velmoradb import TenantManager, VelmoraDB


def vec(dim, x=0.5):
    return [x] + [0.01] * (dim - 1)


def make_store(path, dim, texts=("the first memory",)):
    """A file store of width `dim` holding one memory per text, closed again."""
    db = VelmoraDB(str(path), embedding_dim=dim)
    for k, text in enumerate(texts):
        db.record(text, embedding=vec(dim, 0.5 + 0.1 * k))
    assert db.close() is True


def file_state(path):
    """The bytes of a file and which of SQLite's companion files exist beside it."""
    with open(path, "rb") as f:
        data = f.read()
    return data, [os.path.exists(f"{path}{suffix}") for suffix in ("-wal", "-shm", "-journal")]


# ---------------------------------------------------------------------------------------------
# The width a store was created at.


class TestWidth:
    @pytest.mark.parametrize(
        "made, reopened",
        [(16, 64), (16, 384), (64, 384), (384, 64), (64, 16)],
        ids=lambda v: str(v),
    )
    def test_reopen_at_another_width_is_refused_naming_both(self, tmp_path, made, reopened):
        path = tmp_path / "s.db"
        make_store(path, made)
        with pytest.raises(RuntimeError) as info:
            VelmoraDB(str(path), embedding_dim=reopened)
        msg = str(info.value)
        assert f"holds {made}-dimension vectors" in msg
        assert f"embedding_dim={reopened}" in msg and f"embedding_dim={made}" in msg
        assert str(path) in msg
        # Refused before anything was written: the store still opens at its width, and the
        # vector lane finds the memory it held.
        again = VelmoraDB(str(path), embedding_dim=made)
        found = again.recall(query_embedding=vec(made), top_k=5)
        assert [r["text"] for r in found] == ["the first memory"]

    def test_default_width_refusal_comes_before_no_embedder(self, tmp_path):
        path = tmp_path / "builtin.db"
        db = VelmoraDB(str(path), embedding_dim=64)  # the built-in model embeds the text
        db.record("a memory embedded by the built-in model")
        db.close()
        with pytest.raises(RuntimeError, match="holds 64-dimension vectors") as info:
            VelmoraDB(str(path))  # embedding_dim defaults to 384
        assert "No embedder configured" not in str(info.value)

    def test_with_default_reads_the_width_from_the_store(self, tmp_path):
        path = tmp_path / "s.db"
        make_store(path, 16)
        db = VelmoraDB.with_default(str(path))
        assert [r["text"] for r in db.recall(query_embedding=vec(16), top_k=3)] == ["the first memory"]

    def test_store_without_vectors_reopens_at_any_width(self, tmp_path):
        # Nothing stored, nothing an index of another width could miss.
        path = tmp_path / "s.db"
        VelmoraDB(str(path), embedding_dim=16).close()
        db = VelmoraDB(str(path), embedding_dim=32)
        db.record("now at 32", embedding=vec(32))
        assert db.close() is True
        with pytest.raises(RuntimeError, match="holds 32-dimension vectors"):
            VelmoraDB(str(path), embedding_dim=16)

    def test_tenant_reopened_at_another_width_is_refused(self, tmp_path):
        first = TenantManager(str(tmp_path), embedding_dim=16)
        db = first.get("acme")
        db.record("tenant memory", embedding=vec(16))
        db.close()
        del db
        with pytest.raises(RuntimeError, match="holds 16-dimension vectors"):
            TenantManager(str(tmp_path), embedding_dim=384).get("acme")

    def test_encrypted_store_width_is_read_through_its_key(self, tmp_path):
        key = bytes(range(32))
        path = tmp_path / "sealed.db"
        db = VelmoraDB(str(path), embedding_dim=16, encryption_key=key)
        db.record("sealed memory", embedding=vec(16))
        db.close()
        with pytest.raises(RuntimeError, match="holds 16-dimension vectors"):
            VelmoraDB(str(path), embedding_dim=24, encryption_key=key)
        assert VelmoraDB(str(path), embedding_dim=16, encryption_key=key).stats()["active_memories"] == 1


class FingerprintedEmbedder:
    def __init__(self, fingerprint):
        self.fingerprint = fingerprint

    def encode(self, text):
        return vec(64)


class TestEmbedderIdentity:
    """What is checked of a user embedder: its declared fingerprint against the identity the
    store recorded when an engine-side model embedded into it. A store whose vectors only ever
    came from the caller records no identity, so there is nothing to check against."""

    @pytest.fixture
    def builtin_store(self, tmp_path):
        path = tmp_path / "builtin.db"
        db = VelmoraDB(str(path), embedding_dim=64)
        db.record("embedded by the built-in model")
        digest = db._conn.execute("SELECT value FROM meta WHERE key = 'embedder_digest'").fetchone()["value"]
        db.close()
        return path, digest

    def test_other_fingerprint_is_refused(self, builtin_store):
        path, digest = builtin_store
        with pytest.raises(RuntimeError, match="this database's vectors were built by") as info:
            VelmoraDB(str(path), embedding_dim=64, embedder=FingerprintedEmbedder("some-other-model"))
        assert digest in str(info.value)

    @pytest.mark.parametrize("allow", [False, True], ids=["matching", "allow-unverified"])
    def test_matching_or_waived_is_accepted(self, builtin_store, allow):
        path, digest = builtin_store
        fingerprint = "some-other-model" if allow else digest
        db = VelmoraDB(str(path), embedding_dim=64, embedder=FingerprintedEmbedder(fingerprint),
                       allow_unverified_embedder=allow)
        assert db.has_embedder()

    def test_caller_vectors_record_no_identity(self, tmp_path):
        path = tmp_path / "s.db"
        make_store(path, 64)
        db = VelmoraDB(str(path), embedding_dim=64, embedder=FingerprintedEmbedder("anything"))
        assert db._conn.execute("SELECT COUNT(*) AS n FROM meta WHERE key = 'embedder_digest'").fetchone()["n"] == 0


# ---------------------------------------------------------------------------------------------
# One process per store file.

HOLDER = textwrap.dedent(
    """
    import sys
    from velmoradb import VelmoraDB
    db = VelmoraDB(sys.argv[1], embedding_dim=16)
    db.record("written by the holder", embedding=[0.5] + [0.01] * 15)
    print("ready", flush=True)
    sys.stdin.readline()
    db.close()
    print("closed", flush=True)
    """
)


def start_holder(path):
    child = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = child.stdout.readline()
    assert line.strip() == "ready", child.stderr.read()[-2000:]
    return child


class TestOneProcessPerStore:
    def test_second_process_is_refused_until_the_first_closes(self, tmp_path):
        path = tmp_path / "shared.db"
        child = start_holder(path)
        try:
            with pytest.raises(RuntimeError, match="is open in another process") as info:
                VelmoraDB(str(path), embedding_dim=16)
            assert str(path) in str(info.value)
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "closed"
        finally:
            child.stdin.close()
            child.wait(timeout=60)
        assert child.returncode == 0
        db = VelmoraDB(str(path), embedding_dim=16)
        found = db.recall(query_embedding=vec(16), top_k=3)
        assert [r["text"] for r in found] == ["written by the holder"]

    def test_lock_goes_with_a_killed_process(self, tmp_path):
        path = tmp_path / "shared.db"
        child = start_holder(path)
        try:
            with pytest.raises(RuntimeError, match="is open in another process"):
                VelmoraDB(str(path), embedding_dim=16)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
        db = VelmoraDB(str(path), embedding_dim=16)
        assert db.stats()["active_memories"] == 1

    def test_forked_child_neither_shares_nor_keeps_the_parents_lock(self, tmp_path):
        path = str(tmp_path / "forked.db")
        db = VelmoraDB(path, embedding_dim=16)
        db.record("the parent's", embedding=vec(16))
        to_parent_r, to_parent_w = os.pipe()
        to_child_r, to_child_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: report what its own open did, then wait to be let go
            try:
                VelmoraDB(path, embedding_dim=16)
                outcome = b"opened"
            except RuntimeError as exc:
                outcome = b"refused" if "is open in another process" in str(exc) else b"other"
            os.write(to_parent_w, outcome)
            os.read(to_child_r, 1)
            os._exit(0)
        try:
            assert os.read(to_parent_r, 16) == b"refused"
            # Closed by the parent, the store is free again although the child lives on.
            assert db.close() is True
            again = VelmoraDB(path, embedding_dim=16)
            assert again.stats()["active_memories"] == 1
        finally:
            os.write(to_child_w, b"x")
            os.waitpid(pid, 0)

    def test_tenant_held_by_another_process_is_refused(self, tmp_path):
        child = start_holder(tmp_path / "acme.db")
        try:
            with pytest.raises(RuntimeError, match="is open in another process"):
                TenantManager(str(tmp_path), embedding_dim=16).get("acme")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)

    def test_one_process_opening_a_file_twice_shares_one_engine(self, tmp_path, monkeypatch):
        path = tmp_path / "twice.db"
        first = VelmoraDB(str(path), embedding_dim=16)
        monkeypatch.chdir(tmp_path)
        second = VelmoraDB("./twice.db", embedding_dim=16)  # another spelling of the same file
        first.record("through the first", embedding=vec(16, 0.9))
        second.record("through the second", embedding=vec(16, 0.8))
        for db in (first, second):
            found = {r["text"] for r in db.recall(query_embedding=vec(16, 0.85), top_k=5)}
            assert found == {"through the first", "through the second"}
        assert second.close() is False  # the first still holds the engine
        assert first.close() is True
        # Both handles let go: another process may now take the file.
        probe = subprocess.run(
            [sys.executable, "-c", "import sys; from velmoradb import VelmoraDB; "
             "print(VelmoraDB(sys.argv[1], embedding_dim=16).stats()['active_memories'])", str(path)],
            capture_output=True, text=True, timeout=120,
        )
        assert probe.returncode == 0, probe.stderr[-2000:]
        assert probe.stdout.strip() == "2"

    @pytest.mark.parametrize(
        "second, message",
        [
            (dict(embedding_dim=32), "already open in this process at embedding_dim=16"),
            (dict(embedding_dim=16, encryption_key=bytes(range(32))), "already open in this process without an"),
        ],
        ids=["other-width", "with-a-key"],
    )
    def test_second_open_in_process_must_match_the_first(self, tmp_path, second, message):
        path = str(tmp_path / "empty.db")
        first = VelmoraDB(path, embedding_dim=16)  # no vector yet: only the open engine says the width
        with pytest.raises(RuntimeError, match=message):
            VelmoraDB(path, **second)
        assert first._conn.execute("SELECT COUNT(*) AS n FROM meta WHERE key = 'encrypted_dek'").fetchone()["n"] == 0

    def test_in_memory_stores_take_no_lock(self, tmp_path):
        a, b = VelmoraDB(":memory:", embedding_dim=16), VelmoraDB(":memory:", embedding_dim=16)
        a.record("only in a", embedding=vec(16))
        assert b.stats()["active_memories"] == 0
        assert not list(tmp_path.iterdir())


# ---------------------------------------------------------------------------------------------
# Paths.


class TestPaths:
    @pytest.mark.parametrize(
        "open_it",
        [
            lambda p: VelmoraDB(p, embedding_dim=16),
            lambda p: VelmoraDB.with_default(p),
            lambda p: TenantManager(p),
        ],
        ids=["constructor", "with_default", "tenant_base_dir"],
    )
    def test_nul_byte_is_refused_and_nothing_is_created(self, tmp_path, open_it):
        cut = tmp_path / "store"
        with pytest.raises(ValueError, match="NUL byte"):
            open_it(str(cut) + "\0.db")
        assert not list(tmp_path.iterdir())

    def test_unable_to_open_names_the_path(self, tmp_path):
        path = tmp_path / "no_such_dir" / "s.db"
        with pytest.raises(RuntimeError, match="unable to open database file") as info:
            VelmoraDB(str(path), embedding_dim=16)
        assert str(path) in str(info.value)

    @pytest.mark.parametrize("path", ["", ":memory:", "file:kept_nowhere.db?mode=memory"])
    def test_paths_that_name_no_file_keep_nothing(self, tmp_path, monkeypatch, path):
        # Documented behaviour: these are in-memory (or private temporary) stores.
        monkeypatch.chdir(tmp_path)
        db = VelmoraDB(path, embedding_dim=16)
        db.record("gone at close", embedding=vec(16))
        assert db.close() is True
        assert VelmoraDB(path, embedding_dim=16).stats()["active_memories"] == 0
        assert not list(tmp_path.iterdir())


# ---------------------------------------------------------------------------------------------
# Another program's database.


def foreign_with_memories(path):
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE memories (id INTEGER PRIMARY KEY, content TEXT)")
    c.execute("INSERT INTO memories (content) VALUES ('theirs')")
    c.commit()
    c.close()


def foreign_without_memories(path):
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE notes (body TEXT)")
    c.execute("CREATE TABLE meta (key TEXT, value TEXT)")
    c.commit()
    c.close()


def not_a_database(path):
    with open(path, "wb") as f:
        f.write(b"plain text, not a database\n" * 200)


class TestForeignFiles:
    @pytest.mark.parametrize(
        "make, message",
        [
            (foreign_with_memories, "is not a VelmoraDB store"),
            (foreign_without_memories, "is not a VelmoraDB store"),
            (not_a_database, "file is not a database"),
        ],
        ids=["own-memories-table", "own-tables", "not-sqlite"],
    )
    def test_refused_and_left_untouched(self, tmp_path, make, message):
        path = str(tmp_path / "theirs.db")
        make(path)
        before = file_state(path)
        with pytest.raises(RuntimeError, match=message) as info:
            VelmoraDB(path, embedding_dim=16)
        assert path in str(info.value)
        assert file_state(path) == before

    def test_foreign_file_keeps_its_journal_mode_and_tables(self, tmp_path):
        path = str(tmp_path / "theirs.db")
        foreign_with_memories(path)
        with pytest.raises(RuntimeError, match="is not a VelmoraDB store"):
            VelmoraDB(path, embedding_dim=16)
        c = sqlite3.connect(path)
        assert c.execute("PRAGMA journal_mode").fetchone()[0] == "delete"
        assert [r[0] for r in c.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")] == ["memories"]

    @pytest.mark.parametrize("empty_file", [False, True], ids=["new-path", "empty-file"])
    def test_new_path_or_empty_file_is_a_new_store(self, tmp_path, empty_file):
        path = tmp_path / "new.db"
        if empty_file:
            path.write_bytes(b"")
        db = VelmoraDB(str(path), embedding_dim=16)
        db.record("first", embedding=vec(16))
        db.close()
        assert VelmoraDB(str(path), embedding_dim=16).stats()["active_memories"] == 1


# ---------------------------------------------------------------------------------------------
# The namespace rule.


class TestBlankNamespace:
    @pytest.mark.parametrize("ns", ["", "   "], ids=["empty", "blank"])
    def test_readers_find_what_writers_stored(self, ns):
        db = VelmoraDB(":memory:", embedding_dim=16)
        rid = db.record("filed under the default namespace", embedding=vec(16), namespace=ns)
        db.record("another namespace", embedding=vec(16, 0.4), namespace="work")
        assert [r["rid"] for r in db.recall(query_embedding=vec(16), namespace=ns)] == [rid]
        assert [r["rid"] for r in db.query(embedding=vec(16), namespace=ns)] == [rid]
        assert [r["rid"] for r in db.list_records(namespace=ns)["records"]] == [rid]
        assert [m["rid"] for m in db.list_memories(namespace=ns)["memories"]] == [rid]
        assert db.stats(namespace=ns)["active_memories"] == 1
        assert db.stats(namespace="work")["active_memories"] == 1


# ---------------------------------------------------------------------------------------------
# Numbers out of range.


class TestNumbers:
    @pytest.mark.parametrize("dim", [0, 65537, 2**40], ids=["zero", "cap+1", "2**40"])
    @pytest.mark.parametrize(
        "open_it",
        [
            lambda p, d: VelmoraDB(p, embedding_dim=d),
            lambda p, d: TenantManager(p, embedding_dim=d),
            lambda p, d: TenantManager(p).register_tenant("t", embedding_dim=d),
        ],
        ids=["constructor", "tenant_manager", "register_tenant"],
    )
    def test_width_out_of_range_is_refused(self, tmp_path, dim, open_it):
        with pytest.raises(ValueError, match=rf"'embedding_dim' must be between 1 and 65536, got {dim}"):
            open_it(str(tmp_path / "store"), dim)
        assert not [p for p in tmp_path.rglob("*") if p.is_file()]  # no database file made

    def test_widest_width_is_accepted(self):
        db = VelmoraDB(":memory:", embedding_dim=65536)
        db.record("wide", embedding=[0.001] * 65536)
        assert db.stats()["active_memories"] == 1

    @pytest.mark.parametrize(
        "call, name",
        [
            (lambda: VelmoraDB(":memory:", embedding_dim=-1), "embedding_dim"),
            (lambda: VelmoraDB(":memory:", embedding_dim=16).recall(query_embedding=vec(16), top_k=-3), "top_k"),
            (lambda: VelmoraDB(":memory:", embedding_dim=16).list_records(limit=-1), "limit"),
            (lambda: VelmoraDB(":memory:", embedding_dim=16).knowledge_gaps(min_count=2**70), "min_count"),
        ],
        ids=["embedding_dim", "top_k", "limit", "signed-overflow"],
    )
    def test_integer_out_of_range_names_the_argument(self, call, name):
        with pytest.raises(OverflowError, match=rf"argument '{name}' is out of range"):
            call()

    def test_record_scalars_are_stored_as_given_and_scored_clamped(self):
        # The write path range-checks no scalar (only non-finite ones are refused); scoring
        # clamps importance to [0, 1] and valence to [-1, 1] where it uses them.
        db = VelmoraDB(":memory:", embedding_dim=16)
        rid = db.record("outsized", embedding=vec(16), importance=1e308, valence=-7.0, certainty=3.0)
        stored = db.get_memory(rid)
        assert (stored["importance"], stored["valence"]) == (1e308, -7.0)
        (hit,) = db.recall(query_embedding=vec(16), top_k=1)
        assert hit["rid"] == rid and hit["score"] < 10
