"""What an encrypted store seals beyond memory text: a memory's emotional state, a turn's role, a
trusted publisher's label, and learned substitution categories (their names and members, words of
memory text). Checked on a real store file: its bytes (and its WAL's) hold none of them, every
public call still returns them, values stored in the clear before sealing still read, and
replication carries the clear value to peers."""

import time

import pytest

from velmoradb import VelmoraDB

from store_support import sql

DIM = 64  # the built-in model
KEY = b"s" * 32
STATE = "Xylophonicmood"
ROLE = "Quillbertrole"
LABEL = "Zanzibaristalabel"
CATEGORY = "Vorpalcategory"
MEMBER = "Frumiousmember"  # stored lower-cased as its lookup form too
SECRETS = (STATE, ROLE, LABEL, CATEGORY, MEMBER)


def terms(*names):
    return [(name, 0.9) for name in names]


def raw_bytes(path):
    """The store file's bytes and its WAL's, lower-cased, as anyone holding the files reads them."""
    out = b""
    for suffix in ("", "-wal"):
        try:
            with open(str(path) + suffix, "rb") as f:
                out += f.read()
        except FileNotFoundError:
            pass
    return out.lower()


def leaked(path):
    data = raw_bytes(path)
    return [s for s in SECRETS if s.lower().encode() in data]


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "sealed.db"
    db = VelmoraDB(str(path), embedding_dim=DIM, encryption_key=KEY)
    yield db, path
    db.close()


def write_everything(db):
    rid = db.record_text("The zebra danced at noon.", emotional_state=STATE, namespace="work")
    db.record_turn("work", ROLE, "hello there")
    public = VelmoraDB.generate_pack_keypair()[1]
    db.trust_publisher(public, LABEL)
    # Three confirmed members: enough for think's vocabulary-expansion trigger on the category.
    assert db.learn_category_members(CATEGORY, terms(MEMBER, MEMBER + "b", MEMBER + "c"), source="user_confirmed") == 3
    # A learned member of a built-in category is sealed as well.
    assert db.learn_category_members("databases", terms(MEMBER + "db"), source="user_confirmed") == 1
    return rid, public


def reads_back(db, rid, public):
    assert db.get(rid)["emotional_state"] == STATE
    [hit] = db.recall("zebra dancing", top_k=1, skip_reinforce=True)
    assert (hit["rid"], hit["emotional_state"]) == (rid, STATE)
    assert [m["emotional_state"] for m in db.list_memories(namespace="work")["memories"]] == [STATE]
    assert [(t["role"], t["content"]) for t in db.recent_turns("work")] == [(ROLE, "hello there")]
    assert db.trusted_publishers() == [{"pubkey": public, "label": LABEL}]
    names = [c["name"] for c in db.substitution_categories()]
    assert CATEGORY in names and names == sorted(names)
    members = db.substitution_members(CATEGORY)
    assert [(m["category_name"], m["token_normalized"], m["token_display"]) for m in members] == [
        (CATEGORY, (MEMBER + x).lower(), MEMBER + x) for x in ("", "b", "c")]
    learned_db = [m for m in db.substitution_members("databases") if m["source"] == "user_confirmed"]
    assert [m["token_display"] for m in learned_db] == [MEMBER + "db"]


class TestAnEncryptedStoreFile:
    def test_holds_none_of_the_fields_and_every_call_reads_them(self, store):
        db, path = store
        rid, public = write_everything(db)
        assert leaked(path) == []
        reads_back(db, rid, public)
        # The sealed lookup forms still find what was learned: the same terms again add nothing,
        # and the category is found by its name.
        assert db.learn_category_members(CATEGORY, terms(MEMBER.upper()), source="user_confirmed") == 0
        assert db.learn_category_members("databases", terms("PostgreSQL"), source="user_confirmed") == 0
        # Think's trigger on the learned category (its reason, context and pause key) leaves no
        # trace of the name either.
        fired = db.think({"run_consolidation": False})["triggers"]
        assert any(t["trigger_type"] == "gossip_expand_category" and t["context"]["category_name"] == CATEGORY
                   for t in fired)
        assert leaked(path) == []
        db.close()
        assert leaked(path) == []
        again = VelmoraDB(str(path), embedding_dim=DIM, encryption_key=KEY)
        reads_back(again, rid, public)
        assert again.reset_category_to_seed(CATEGORY) == 3
        assert again.substitution_members(CATEGORY) == []
        again.close()

    def test_stored_forms_are_sealed_and_a_clear_row_written_before_still_reads(self, store):
        db, _ = store
        rid, public = write_everything(db)
        [row] = sql(db, "SELECT emotional_state FROM memories WHERE rid = ?", [rid])
        assert row["emotional_state"].startswith("ENCv1:")
        assert sql(db, "SELECT role FROM conversation_turns")[0]["role"].startswith("ENCv1:")
        assert sql(db, "SELECT label FROM trusted_publishers")[0]["label"].startswith("ENCv1:")
        [cat] = sql(db, "SELECT id, name FROM substitution_categories WHERE origin_actor != 'seed'")
        assert cat["name"].startswith("ENCv1:")
        stored = sql(db, "SELECT token_normalized, token_display FROM substitution_members WHERE category_id = ?",
                     [cat["id"]])
        assert len(stored) == 3 and all(m["token_normalized"].startswith("ENCv1:") and
                                        m["token_display"].startswith("ENCv1:") for m in stored)

        # Rows as a store wrote them before these fields were sealed.
        sql(db, "UPDATE memories SET emotional_state = 'calm' WHERE rid = ?", [rid])
        sql(db, "UPDATE conversation_turns SET role = 'user'")
        sql(db, "UPDATE trusted_publishers SET label = 'old label'")
        sql(db, "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, origin_actor) "
                "VALUES ('old-cat', 'oldcategory', 1.0, 1.0, zeroblob(16), 'me')")
        sql(db, "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, "
                "source, created_at, updated_at, hlc, origin_actor) VALUES ('old-m', 'old-cat', 'oldterm', "
                "'OldTerm', 0.9, 'user_confirmed', 1.0, 1.0, zeroblob(16), 'me')")
        assert db.get(rid)["emotional_state"] == "calm"
        assert db.recent_turns("work")[0]["role"] == "user"
        assert db.trusted_publishers()[0]["label"] == "old label"
        assert [m["token_display"] for m in db.substitution_members("oldcategory")] == ["OldTerm"]
        # Learning into the clear category reuses it and its clear member; a new term is sealed.
        assert db.learn_category_members("oldcategory", terms("OLDTERM", "newterm"), source="user_confirmed") == 1
        assert sorted(m["token_normalized"] for m in db.substitution_members("oldcategory")) == ["newterm", "oldterm"]
        assert len(sql(db, "SELECT id FROM substitution_categories WHERE origin_actor != 'seed'")) == 2

    def test_the_entity_profile_reads_the_sealed_state(self, store):
        db, _ = store
        rid = db.record_text("Ada wrote the notes.", emotional_state=STATE)
        now = time.time()
        sql(db, "INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Ada', 'person', "
                "?1, ?1)", [now])
        sql(db, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, 'Ada')", [rid])
        assert db.entity_profile("Ada")["dominant_emotion"] == STATE


class TestReplication:
    def test_ops_carry_the_clear_state_and_each_store_seals_its_own(self, tmp_path):
        sender = VelmoraDB(str(tmp_path / "sender.db"), embedding_dim=DIM, encryption_key=KEY)
        rid = sender.record_text("The zebra danced at noon.", emotional_state=STATE)
        ops = sender.extract_ops_since()
        assert next(op for op in ops if op["op_type"] == "record")["payload"]["emotional_state"] == STATE
        plain = VelmoraDB(":memory:", embedding_dim=DIM)
        plain.apply_ops(ops)
        assert plain.get(rid)["emotional_state"] == STATE
        assert sql(plain, "SELECT emotional_state FROM memories")[0]["emotional_state"] == STATE
        sealed_path = tmp_path / "receiver.db"
        sealed = VelmoraDB(str(sealed_path), embedding_dim=DIM, encryption_key=b"r" * 32)
        sealed.apply_ops(ops)
        assert sealed.get(rid)["emotional_state"] == STATE
        assert sql(sealed, "SELECT emotional_state FROM memories")[0]["emotional_state"].startswith("ENCv1:")
        assert STATE.lower().encode() not in raw_bytes(sealed_path)
        for db in (sender, plain, sealed):
            db.close()


def test_an_unencrypted_store_keeps_the_fields_as_written(tmp_path):
    db = VelmoraDB(str(tmp_path / "plain.db"), embedding_dim=DIM)
    rid, public = write_everything(db)
    assert sql(db, "SELECT emotional_state FROM memories WHERE rid = ?", [rid])[0]["emotional_state"] == STATE
    assert sql(db, "SELECT role FROM conversation_turns")[0]["role"] == ROLE
    assert sql(db, "SELECT label FROM trusted_publishers")[0]["label"] == LABEL
    assert sql(db, "SELECT COUNT(*) AS n FROM substitution_categories WHERE name = ?", [CATEGORY])[0]["n"] == 1
    reads_back(db, rid, public)
    db.close()
