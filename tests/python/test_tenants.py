"""The tenant manager: one database file per tenant id inside one base directory, ids that can
never name anything outside it, in-memory registrations, and the listing of tenants on disk."""

import gc
import os

import pytest

from velmoradb import TenantManager, VelmoraDB

KEY = bytes(range(32))
KEY_LENGTH_ERROR = "encryption_key must be exactly 32 bytes"

VALID_IDS = ["a", "acme", "A-b_c.1", "a.db", "x" * 128, "conx", "consul", "com0", "com10", "lpt0", "nul_1", "9"]
INVALID_IDS = [
    "",
    "a/b",
    "a\\b",
    "..",
    ".",
    "../x",
    "x/../y",
    "x..y",
    "c:x",
    ".hidden",
    "a\x00b",
    "a b",
    "caf\u00e9",
    "tab\t",
    "x" * 129,
    "CON",
    "con",
    "Prn",
    "aux",
    "NUL",
    "COM1",
    "com9",
    "LPT1",
    "lpt9",
    "con.txt",
    "NUL.db",
    "com1.tar.gz",
]


def entries(path):
    """The database files of a directory; SQLite's -wal and -shm companions come and go with it
    (the store's lock is on the database file itself: no lock file is left beside it)."""
    return sorted(n for n in os.listdir(path) if not n.endswith(("-wal", "-shm")))


def count(db, sql):
    conn = db._conn
    n = conn.execute(sql).fetchone()["n"]
    del conn
    return n


class FakeEmbedder:
    def __init__(self, dim=384, **attrs):
        self.dim = dim
        self.calls = []
        for name, value in attrs.items():
            setattr(self, name, value)

    def encode(self, text):
        self.calls.append(text)
        return [0.5] * self.dim


@pytest.fixture
def base(tmp_path):
    return tmp_path / "tenants"


@pytest.fixture
def tm(base):
    return TenantManager(str(base))


class TestConstruction:
    def test_creates_missing_parents(self, tmp_path):
        base = tmp_path / "a" / "b" / "c"
        TenantManager(str(base))
        assert base.is_dir()

    def test_existing_directory_is_fine(self, tmp_path):
        TenantManager(str(tmp_path))
        TenantManager(str(tmp_path))

    def test_base_that_is_a_file(self, tmp_path):
        blocker = tmp_path / "file"
        blocker.write_text("x")
        with pytest.raises(OSError) as info:
            TenantManager(str(blocker))
        assert str(info.value).startswith("failed to create tenant base dir: ")

    def test_path_object_refused(self, tmp_path):
        with pytest.raises(TypeError, match="base_dir"):
            TenantManager(tmp_path)

    def test_register_argument_types(self, tmp_path):
        manager = TenantManager(str(tmp_path))
        with pytest.raises(TypeError, match="embedding_dim"):
            manager.register_tenant("t", embedding_dim="64")
        with pytest.raises(OverflowError):
            manager.register_tenant("t", embedding_dim=-1)
        with pytest.raises(TypeError, match="tenant_id"):
            manager.register_tenant(7)

    def test_dimension_argument(self, tmp_path):
        with pytest.raises(TypeError, match="embedding_dim"):
            TenantManager(str(tmp_path), embedding_dim="64")
        with pytest.raises(OverflowError):
            TenantManager(str(tmp_path), embedding_dim=-1)


class TestTenantIds:
    @pytest.mark.parametrize("tenant_id", INVALID_IDS, ids=[repr(i)[:20] for i in INVALID_IDS])
    def test_refused_without_creating_a_file(self, tm, base, tenant_id):
        with pytest.raises(ValueError) as info:
            tm.get(tenant_id)
        assert "tenant id" in str(info.value)
        assert entries(base) == []

    @pytest.mark.parametrize("tenant_id", VALID_IDS)
    def test_accepted(self, tm, base, tenant_id):
        db = tm.get(tenant_id)
        assert entries(base) == [tenant_id + ".db"]
        assert db.close() is True

    @pytest.mark.parametrize("tenant_id", [5, None, b"acme"], ids=["int", "none", "bytes"])
    def test_must_be_str(self, tm, tenant_id):
        with pytest.raises(TypeError, match="tenant_id"):
            tm.get(tenant_id)

    def test_register_accepts_any_str_but_get_still_refuses(self, tm, base):
        # Registrations live in memory only, so a bad id can never reach the disk through them.
        tm.register_tenant("../escape", embedding_dim=64)
        with pytest.raises(ValueError, match="tenant id"):
            tm.get("../escape")
        assert entries(base) == []
        assert not (base.parent / "escape.db").exists()


class TestGet:
    def test_unregistered_tenant_uses_the_manager_dimension(self, tmp_path):
        base = tmp_path / "t"
        at64 = TenantManager(str(base), embedding_dim=64)
        db = at64.get("alpha")
        assert isinstance(db, VelmoraDB)
        assert (base / "alpha.db").exists()
        assert db.has_embedder() is True
        assert len(db.embed("x")) == 64
        assert db.is_encrypted is False
        assert db.close() is True

        at384 = TenantManager(str(tmp_path / "u"))
        other = at384.get("beta")
        assert other.has_embedder() is False
        assert other.close() is True

    def test_registered_dimension_and_key(self, tm, base):
        assert tm.register_tenant("secure", encryption_key=KEY, embedding_dim=64) is None
        assert entries(base) == []  # registering opens nothing
        db = tm.get("secure")
        assert db.is_encrypted is True
        assert len(db.embed("x")) == 64
        db.record("tenant secret text")
        conn = db._conn
        stored = conn.execute("SELECT text FROM memories").fetchone()["text"]
        del conn
        assert "tenant secret text" not in stored
        assert db.close() is True

    @pytest.mark.parametrize(
        "key", [bytearray(KEY), list(KEY)], ids=["bytearray", "ints"]
    )
    def test_key_forms(self, tm, key):
        tm.register_tenant("k", encryption_key=key)
        db = tm.get("k")
        assert db.is_encrypted is True
        assert db.close() is True

    def test_registered_without_dimension_takes_the_manager_one(self, tmp_path):
        manager = TenantManager(str(tmp_path), embedding_dim=64)
        manager.register_tenant("d", embedding_dim=None)
        db = manager.get("d")
        assert db.has_embedder() is True
        assert db.close() is True

    @pytest.mark.parametrize("key", [b"k" * 31, b"k" * 33, bytearray(31), list(range(33))], ids=["31", "33", "ba31", "ints33"])
    def test_key_of_wrong_length_registers_nothing(self, tm, base, key):
        with pytest.raises(ValueError) as info:
            tm.register_tenant("t", encryption_key=key)
        assert str(info.value) == KEY_LENGTH_ERROR
        db = tm.get("t")
        assert db.is_encrypted is False
        assert db.close() is True

    def test_wrong_length_keeps_an_earlier_registration(self, tm):
        tm.register_tenant("t", encryption_key=KEY)
        with pytest.raises(ValueError):
            tm.register_tenant("t", encryption_key=b"short")
        db = tm.get("t")
        assert db.is_encrypted is True
        assert db.close() is True

    def test_str_key_refused(self, tm):
        with pytest.raises(TypeError, match="encryption_key"):
            tm.register_tenant("t", encryption_key="k" * 32)

    def test_reregistration_replaces_the_whole_entry(self, tm):
        tm.register_tenant("t", encryption_key=KEY, embedding_dim=64)
        tm.register_tenant("t")
        db = tm.get("t")
        assert db.is_encrypted is False
        assert db.has_embedder() is False  # back on the manager's 384
        assert db.close() is True

    def test_wrong_key_for_an_existing_tenant(self, tm):
        tm.register_tenant("t", encryption_key=KEY)
        db = tm.get("t")
        db._log_op("note", None, {"n": 1})
        assert db.close() is True
        del db
        gc.collect()
        tm.register_tenant("t", encryption_key=bytes(range(1, 33)))
        with pytest.raises(RuntimeError):
            tm.get("t")

    def test_open_failure_is_mapped(self, tm, base):
        (base / "blocked.db").mkdir()
        with pytest.raises(RuntimeError):
            tm.get("blocked")

    def test_file_survives_the_manager(self, base):
        manager = TenantManager(str(base), embedding_dim=64)
        db = manager.get("keep")
        db.record("outlives the manager")
        del manager
        assert db.stats()["active_memories"] == 1
        assert db.close() is True
        again = TenantManager(str(base), embedding_dim=64).get("keep")
        assert again.stats()["active_memories"] == 1
        assert again.close() is True


class TestSharedEngine:
    def test_two_gets_share_one_engine(self, base):
        manager = TenantManager(str(base), embedding_dim=64)
        first = manager.get("shared")
        second = manager.get("shared")
        assert first is not second
        first.record("written through the first")
        assert count(second, "SELECT COUNT(*) AS n FROM memories") == 1
        assert first.close() is False
        assert second.stats()["active_memories"] == 1
        second.record("written through the second")
        assert count(second, "SELECT COUNT(*) AS n FROM memories") == 2
        with pytest.raises(RuntimeError, match="^VelmoraDB is closed$"):
            first.stats()
        # The manager keeps nothing: the last holder really closes the engine.
        assert second.close() is True

    def test_last_holder_closes_while_the_siblings_threads_are_busy(self, tmp_path):
        # A sibling's close that returns False leaves the engine to the other holder; the
        # background work started for the sibling must not keep the engine from closing later.
        refused = 0
        for round_idx in range(25):
            manager = TenantManager(str(tmp_path / f"r{round_idx}"), embedding_dim=64)
            first, second = manager.get("busy"), manager.get("busy")
            for k in range(3):
                first.record(f"sibling write {k}")
            assert first.close() is False
            second.record("last holder write")
            if second.close() is not True:
                refused += 1
        assert refused == 0

    def test_same_registration_shares(self, base):
        manager = TenantManager(str(base))
        manager.register_tenant("t", encryption_key=KEY, embedding_dim=64)
        first = manager.get("t")
        second = manager.get("t")
        first._log_op("note", None, {})
        assert count(second, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'note'") == 1
        assert second.is_encrypted is True
        del first
        assert second.close() is True

    def test_released_tenant_reopens_with_a_new_registration(self, base):
        manager = TenantManager(str(base))
        manager.register_tenant("t", embedding_dim=64)
        db = manager.get("t")
        assert db.close() is True
        del db
        gc.collect()
        manager.register_tenant("t", embedding_dim=64, encryption_key=None)
        again = manager.get("t")
        assert again.has_embedder() is True
        assert again.close() is True

    @pytest.mark.parametrize(
        "second_registration",
        [{"embedding_dim": 384}, {"embedding_dim": 64, "encryption_key": KEY}],
        ids=["other-dimension", "other-key"],
    )
    def test_open_tenant_with_another_registration(self, base, second_registration):
        manager = TenantManager(str(base))
        manager.register_tenant("t", embedding_dim=64)
        db = manager.get("t")
        manager.register_tenant("t", **second_registration)
        with pytest.raises(ValueError):
            manager.get("t")
        assert db.stats()["active_memories"] == 0
        assert db.close() is True


class TestGetEmbedder:
    def record_identity(self, manager, tenant, digest):
        db = manager.get(tenant)
        conn = db._conn
        for key, value in (("embedder_digest", digest), ("embedder_dim", "384"), ("embedder_name", "model-t")):
            conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", (key, value))
        del conn
        assert db.close() is True
        del db
        gc.collect()

    def test_embedder_attached_without_probe(self, tm):
        emb = FakeEmbedder()
        db = tm.get("e", embedder=emb)
        assert emb.calls == []
        assert db.has_embedder() is True
        assert len(db.embed("hello")) == 384
        assert emb.calls == ["hello"]
        assert db.close() is True

    def test_embedder_released_with_the_store(self, tm):
        import weakref

        emb = FakeEmbedder()
        ref = weakref.ref(emb)
        db = tm.get("w", embedder=emb)
        del emb
        gc.collect()
        assert ref() is not None
        del db
        gc.collect()
        assert ref() is None

    def test_identity_checked_like_the_constructor(self, tm):
        self.record_identity(tm, "ident", "DT")
        with pytest.raises(RuntimeError) as info:
            tm.get("ident", embedder=FakeEmbedder())
        assert "this database's vectors were built by model-t (digest DT, dim 384)" in str(info.value)
        assert "declares no `fingerprint` or `digest`" in str(info.value)
        gc.collect()
        db = tm.get("ident", embedder=FakeEmbedder(fingerprint="DT"))
        assert db.has_embedder() is True
        assert db.close() is True


class TestBorrow:
    def test_register_is_exclusive(self, tm):
        seen = []

        class Key:
            """A sequence of ints whose reading calls back into the manager."""

            def __len__(self):
                return 32

            def __getitem__(self, idx):
                if idx >= 32:
                    raise IndexError(idx)
                if idx == 0:
                    try:
                        tm.discovered_tenants()
                    except RuntimeError as exc:
                        seen.append(exc)
                return idx

        tm.register_tenant("t", encryption_key=Key())
        assert len(seen) == 1 and "borrow" in str(seen[0])


class TestDiscovered:
    def test_listing(self, tm, base):
        for name in ["b.db", "a.db", "a.db-wal", "a.db-shm", "notes.txt", ".db", "con.db", "a.db.db", "x..y.db",
                     "bad name.db", "Z.db", "db"]:
            (base / name).write_text("")
        (base / "dir.db").mkdir()
        assert tm.discovered_tenants() == ["Z", "a", "a.db", "b", "dir"]

    def test_empty_and_registered_only(self, tm):
        tm.register_tenant("only-registered")
        assert tm.discovered_tenants() == []

    def test_get_makes_the_tenant_discoverable(self, tm):
        db = tm.get("fresh")
        assert tm.discovered_tenants() == ["fresh"]
        assert db.close() is True

    def test_every_listed_id_opens_its_own_file(self, tm, base):
        for name in ["a.db", "a.db.db"]:
            (base / name).write_text("")
        for tenant in tm.discovered_tenants():
            assert (base / (tenant + ".db")).exists()

    def test_name_that_is_not_utf8(self, tm, base):
        os.close(os.open(os.fsencode(str(base)) + b"/\xff.db", os.O_CREAT | os.O_WRONLY, 0o600))
        (base / "ok.db").write_text("")
        assert tm.discovered_tenants() == ["ok"]

    def test_unreadable_base(self, tmp_path):
        base = tmp_path / "gone"
        manager = TenantManager(str(base))
        base.rmdir()
        with pytest.raises(OSError) as info:
            manager.discovered_tenants()
        assert str(info.value).startswith("failed to read tenant dir: ")
