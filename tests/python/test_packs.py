"""Memory packs from Python: sealing, signing, trusting, mounting, installing and recalling from a
pack, the manifest dict, the key toolkit, and the errors each method raises."""

import pytest

from velmoradb import PackAlreadyMounted, PackEmbedderMismatch, PackSignatureInvalid, VelmoraDB

DIM = 64  # the built-in model: record_text and recall_text work without a download
FAQ = "The refund window is 30 days from delivery."

MANIFEST_KEYS = [
    "path", "pack_id", "name", "version", "origin", "description", "namespace", "content_digest",
    "corpus_rows", "constitution", "coverage", "recommended_top_k", "recommended_min_similarity",
    "publisher_pubkey", "signed", "signature_status", "signature_error", "reembedded_from", "embedder",
]


@pytest.fixture
def publisher(tmp_path):
    db = VelmoraDB(str(tmp_path / "publisher.db"), embedding_dim=DIM)
    db.record_text(FAQ, namespace="faq", importance=0.9)
    db.record_text("My own private note.", namespace="private")
    yield db
    db.close()


def sealed(publisher, tmp_path, name="faq", **kwargs):
    path = str(tmp_path / f"{name}.vmxpack")
    return path, publisher.seal_pack(path, name, "1", "acme", namespace="faq", **kwargs)


def test_seal_sign_trust_install_and_recall(publisher, tmp_path):
    path, manifest = sealed(publisher, tmp_path, coverage=["refunds"])
    assert list(manifest) == MANIFEST_KEYS
    assert manifest["path"] == path and manifest["pack_id"] == "acme@1"
    assert manifest["namespace"] == "faq" and manifest["corpus_rows"] == 1
    assert manifest["content_digest"].startswith("blake3:") and len(manifest["content_digest"]) == 71
    assert manifest["signed"] is False and manifest["publisher_pubkey"] is None
    assert manifest["embedder"] == publisher.embedder_identity()

    secret, public = VelmoraDB.generate_pack_keypair()
    assert VelmoraDB.sign_pack(path, secret) == public
    read = VelmoraDB.read_pack_manifest(path)
    assert read["signed"] is True and read["publisher_pubkey"] == VelmoraDB.pubkey_of(secret)

    host = VelmoraDB(str(tmp_path / "agent.db"), embedding_dim=DIM)
    host.trust_publisher(public, label="acme")
    assert host.install_pack(path) == "acme@1"
    [mounted] = host.mounted_packs()
    assert mounted["trust"] == "signed" and mounted["tier_multiplier"] == 0.85 and mounted["rows"] == 1
    assert mounted["path"] == str(tmp_path / "agent.packs" / "faq-1.vmxpack")
    hits = host.recall_text("how long is the refund window?", top_k=3)
    assert hits[0]["text"] == FAQ
    assert hits[0]["why_retrieved"][-1] == "pack:faq"
    assert "My own private note." not in [h["text"] for h in hits]
    host.close()

    again = VelmoraDB(str(tmp_path / "agent.db"), embedding_dim=DIM)
    assert [p["pack_id"] for p in again.mounted_packs()] == ["acme@1"]
    assert again.remount_installed() == [{"pack_id": "acme@1", "mounted": True, "reason": None}]
    [row] = again.installed_packs()
    assert list(row) == ["pack_id", "file_name", "name", "version", "content_digest", "installed_at"]
    assert row["file_name"] == "faq-1.vmxpack"
    assert again.uninstall_pack("acme@1") is True
    assert again.mounted_packs() == [] and again.installed_packs() == []
    assert again.uninstall_pack("acme@1") is False
    again.close()


def test_mount_errors_and_unverified_tier(publisher, tmp_path):
    path, _ = sealed(publisher, tmp_path)
    host = VelmoraDB(":memory:", embedding_dim=DIM)
    assert host.mount_pack(path) == "acme@1"
    with pytest.raises(PackAlreadyMounted, match="is already mounted"):
        host.mount_pack(path)
    assert len(host.mounted_packs()) == 1
    assert host.unmount_pack("acme@1") is True and host.unmount_pack("acme@1") is False
    assert host.unmount_all_packs() == 0

    # A store filled with caller vectors records no identity: compatibility stays unproven.
    vectors = VelmoraDB(":memory:", embedding_dim=DIM)
    vectors.record("caller vector", embedding=[0.1] * DIM)
    with pytest.raises(PackEmbedderMismatch, match="no recorded embedder identity"):
        vectors.mount_pack(path)
    vectors.mount_pack(path, allow_unverified_embedder=True)
    [p] = vectors.mounted_packs()
    assert (p["trust"], p["tier_multiplier"]) == ("unverified", 0.6)

    half = str(tmp_path / "forged.vmxpack")
    publisher.seal_pack(half, "forged", "1", "mallory")
    secret, _ = VelmoraDB.generate_pack_keypair()
    VelmoraDB.sign_pack(half, secret)
    other = VelmoraDB(":memory:", embedding_dim=DIM)
    other.mount_pack(half)  # a valid signature by a key nobody trusts
    assert other.mounted_packs()[0]["trust"] == "unsigned"
    other.unmount_all_packs()


def test_forged_manifest_is_refused(publisher, tmp_path):
    import sqlite3

    path, _ = sealed(publisher, tmp_path)
    secret, _ = VelmoraDB.generate_pack_keypair()
    VelmoraDB.sign_pack(path, secret)
    with sqlite3.connect(path) as conn:
        conn.execute("UPDATE meta SET value = replace(value, '\"coverage\":[]', '\"coverage\":[\"forged\"]') "
                     "WHERE key = 'pack_manifest'")
    host = VelmoraDB(":memory:", embedding_dim=DIM)
    with pytest.raises(PackSignatureInvalid, match="Ed25519 verification failed"):
        host.mount_pack(path, allow_unverified_embedder=True, skip_content_digest=True)
    assert host.mounted_packs() == []


def test_seal_pack_arguments(publisher, tmp_path):
    _, m = sealed(publisher, tmp_path, constitution=("be kind",), recommended_top_k=4294967295)
    assert m["constitution"] == ["be kind"] and m["coverage"] == [] and m["recommended_top_k"] == 4294967295
    with pytest.raises(TypeError, match="argument 'constitution': Can't extract `str` to `Vec`"):
        publisher.seal_pack(str(tmp_path / "x.vmxpack"), "x", "1", "o", constitution="a rule")
    for bad in (4294967296, -1, 2**64):
        with pytest.raises(OverflowError, match=rf"argument 'recommended_top_k' is out of range: {bad} \(expected an "
                                                r"int in 0\.\.2\*\*32-1\)$"):
            publisher.seal_pack(str(tmp_path / "x.vmxpack"), "x", "1", "o", recommended_top_k=bad)
    with pytest.raises(RuntimeError, match="the file already exists"):
        sealed(publisher, tmp_path)
    plain = VelmoraDB(":memory:", embedding_dim=32)
    with pytest.raises(ValueError, match="argument 'embedder_dim' must be the store's embedding width 32, not 7"):
        plain.seal_pack(str(tmp_path / "plain.vmxpack"), "p", "1", "o", embedder_dim=7)
    m = plain.seal_pack(str(tmp_path / "plain.vmxpack"), "p", "1", "o", embedder_dim=32)
    assert m["embedder"] == {"name": None, "digest": None, "dim": 32}


def test_key_toolkit():
    secret, public = VelmoraDB.generate_pack_keypair()
    assert len(secret) == len(public) == 64 and secret != public and secret == secret.lower()
    assert VelmoraDB.pubkey_of(secret.upper()) == public
    sig = VelmoraDB.sign_bytes(secret, b"")
    assert len(sig) == 128 and VelmoraDB.verify_bytes(public, b"", sig) is True
    assert VelmoraDB.verify_bytes(public, b"x", sig) is False
    for bad in (secret[:63], secret + "00", "z" * 64):
        with pytest.raises(RuntimeError, match=r"^invalid input: secret key must be 64 hex chars \(32 bytes\)$"):
            VelmoraDB.pubkey_of(bad)
    with pytest.raises(RuntimeError, match=r"signature must be 128 hex chars \(64 bytes\)"):
        VelmoraDB.verify_bytes(public, b"", sig[:127])
    with pytest.raises(RuntimeError, match="invalid Ed25519 key: small-order point"):
        VelmoraDB.verify_bytes("01" + "00" * 31, b"", sig)
    with pytest.raises(TypeError):
        VelmoraDB.sign_bytes(secret, bytearray(b"x"))


def test_trust_prompt_block_and_identity(publisher, tmp_path):
    host = VelmoraDB(":memory:", embedding_dim=DIM)
    assert host.pack_dir() is None and host.remount_installed() == []
    with pytest.raises(RuntimeError, match="an in-memory database cannot install packs"):
        host.install_pack("anything.vmxpack")
    _, public = VelmoraDB.generate_pack_keypair()
    host.trust_publisher(public)
    assert host.trusted_publishers() == [{"pubkey": public, "label": None}]
    with pytest.raises(RuntimeError, match=r"publisher key must be 64 hex chars \(32 bytes\)"):
        host.trust_publisher(public[:63])
    assert host.untrust_publisher(public) is True and host.untrust_publisher(public) is False

    assert host.pack_context() is None
    path, _ = sealed(publisher, tmp_path, coverage=["refunds"], constitution=["## Cite the policy"])
    host.mount_pack(path)
    block = host.pack_context()
    assert block.startswith("## Third-party knowledge pack: faq (acme@1)\nTopics it covers: refunds.\n")
    assert "\n- Cite the policy\n" in block and block.endswith("continue normally.\n")

    assert host.embedder_identity() is None
    digest = host.adopt_embedder_identity()
    assert host.adopt_embedder_identity() == digest
    assert host.embedder_identity()["digest"] == digest
    assert host.embedder_identity()["dim"] == DIM


def test_convert_refusals(publisher, tmp_path):
    path, _ = sealed(publisher, tmp_path)
    with pytest.raises(RuntimeError, match='unknown embedder name "potion-base-2M"'):
        VelmoraDB.convert_pack(path, str(tmp_path / "out.vmxpack"), "potion-base-2M")
    with pytest.raises(RuntimeError, match="the file already exists"):
        VelmoraDB.convert_pack(path, path, "potion-base-8M")
    assert not (tmp_path / "out.vmxpack").exists()


def test_a_rid_two_packs_hold_is_one_result_with_its_own_packs_text(publisher, tmp_path):
    # The same record sealed twice, its text corrected in between: both packs hold its rid.
    first = str(tmp_path / "faq-1.vmxpack")
    publisher.seal_pack(first, "faq", "1", "acme", namespace="faq")
    [rid] = [r["rid"] for r in publisher._conn.execute("SELECT rid FROM memories WHERE namespace = 'faq'").fetchall()]
    newer = "The refund window is 45 days from delivery, extended this year."
    publisher.correct(rid, "policy changed", new_text=newer)
    second = str(tmp_path / "faq-2.vmxpack")
    publisher.seal_pack(second, "faq-two", "2", "acme", namespace="faq")
    texts = {"pack:faq": FAQ, "pack:faq-two": newer}

    host = VelmoraDB(str(tmp_path / "agent.db"), embedding_dim=DIM)
    host.mount_pack(first)
    host.mount_pack(second)
    for query in ("how long is the refund window?", "refund window extended this year 45 days"):
        hits = [h for h in host.recall_text(query, top_k=5) if h["rid"] == rid]
        assert len(hits) == 1
        pack = [w for w in hits[0]["why_retrieved"] if w.startswith("pack:")]
        assert len(pack) == 1 and hits[0]["text"] == texts[pack[0]]
    host.close()



def test_a_store_filled_by_replication_mounts_a_pack_of_its_embedder(publisher, tmp_path):
    path, _ = sealed(publisher, tmp_path)
    peer = VelmoraDB(":memory:", embedding_dim=DIM)
    peer.record_text("A note the peer wrote.", namespace="notes")
    host = VelmoraDB(":memory:", embedding_dim=DIM)
    assert host.embedder_identity() is None
    host.apply_ops(peer.extract_ops_since())
    # The host encoded the received text with its own embedder, as it encodes its own writes:
    # that is the space of its vectors, recorded before any recall of its own.
    assert host.embedder_identity() == publisher.embedder_identity()
    pack_id = host.mount_pack(path)
    assert [(p["pack_id"], p["trust"]) for p in host.mounted_packs()] == [(pack_id, "unsigned")]
    host.close()
    peer.close()


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for byte in text.encode():
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_staging_copies_an_interrupted_install_left_are_removed(publisher, tmp_path):
    # What a process killed inside install_pack leaves: a whole staging copy of the pack (and
    # the side files of a conversion's database), named for the store it was installing into.
    # The pack folder agent.packs is shared with agent.sqlite, whose staging files stay.
    path, _ = sealed(publisher, tmp_path)
    packs = tmp_path / "agent.packs"
    packs.mkdir()
    ours = f".staging-s{fnv1a64('agent.db'):016x}-"
    theirs = f".staging-s{fnv1a64('agent.sqlite'):016x}-"
    left = [ours + "0123456789abcdef-faq-1.vmxpack", ours + "0123456789abcdef-faq-1.vmxpack-wal",
            ".staging-fedcba9876543210-faq-1.vmxpack"]  # the last one: a version without the tag
    kept = [theirs + "0123456789abcdef-faq-1.vmxpack", "notes.txt"]
    for name in left + kept:
        (packs / name).write_bytes(b"\0" * 4096)

    host = VelmoraDB(str(tmp_path / "agent.db"), embedding_dim=DIM)
    assert sorted(p.name for p in packs.iterdir()) == sorted(kept)
    (packs / (ours + "00000000000000aa-faq-1.vmxpack")).write_bytes(b"\0" * 4096)  # a kill after the open
    assert host.install_pack(path) == "acme@1"
    assert sorted(p.name for p in packs.iterdir()) == sorted(kept + ["faq-1.vmxpack"])
    assert host.close() is True
