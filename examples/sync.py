"""Two stores, each written on its own, synced both ways until quiet, then recalled from either.

The host carries the batches (here: in process). Over a network the transport must
authenticate the peer: the store checks every op it is given, but not who sent it."""

import pathlib
import tempfile

import velmoradb


def pull(to: velmoradb.VelmoraDB, frm: velmoradb.VelmoraDB, batch: int = 100) -> int:
    """Applies to `to` what `frm` has that `to` lacks; returns the number of ops applied."""
    applied = 0
    while True:
        mark = to.get_peer_watermark(frm.actor_id)  # None before the first pull from `frm`
        ops = frm.extract_ops_since(since_hlc=mark["hlc"] if mark else None,
                                    since_op_id=mark["op_id"] if mark else None,
                                    exclude_actor=to.actor_id, limit=batch)
        if not ops:
            return applied
        # The store refuses a batch that would skip ops of `frm` and moves the watermark itself.
        applied += to.apply_ops(ops, peer=frm.actor_id, since=mark)["ops_applied"]


with tempfile.TemporaryDirectory() as folder:
    laptop = velmoradb.VelmoraDB(str(pathlib.Path(folder) / "laptop.db"), embedding_dim=64)
    server = velmoradb.VelmoraDB(str(pathlib.Path(folder) / "server.db"), embedding_dim=64)

    tea = laptop.record("The user prefers green tea in the morning.", importance=0.8)
    server.record("The staging server moved to the new region.", domain="work")
    server.relate("staging", "new region", "located_in")

    while pull(laptop, server) + pull(server, laptop):
        pass  # until a full round moves nothing

    for name, db in (("laptop", laptop), ("server", server)):
        texts = sorted(m["text"] for m in db.list_memories()["memories"])
        print(name, len(texts), "memories:", texts)
    copied = server.get_memory(tea)
    assert copied is not None
    print("server reads the laptop's memory:", copied["text"])
    # Each store embeds what it receives with its own model, so either recalls everything.
    print("laptop recalls:", laptop.recall("staging server region", top_k=1)[0]["text"])
    print("server recalls:", server.recall("green tea in the morning", top_k=1)[0]["text"])
    laptop.close()
    server.close()
