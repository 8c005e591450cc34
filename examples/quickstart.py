"""A first run of VelmoraDB: open a store on the built-in model, record memories, recall them."""

import pathlib
import tempfile

import velmoradb

with tempfile.TemporaryDirectory() as folder:
    path = str(pathlib.Path(folder) / "agent.db")
    # 64 dimensions: the built-in static model carried inside the module embeds the texts.
    db = velmoradb.VelmoraDB(path, embedding_dim=64)
    print("store:", path, "| engine embedder:", db.has_embedder())

    rid = db.record(
        "The user prefers green tea in the morning.",
        importance=0.8,
        metadata={"topic": "preferences"},
    )
    print("recorded", rid)

    rids = db.record_batch(
        [
            {"text": "Standup moved to 9:30 on Mondays.", "memory_type": "semantic"},
            {"text": "Alice is allergic to peanuts.", "importance": 0.9},
            {"text": "The staging server was migrated to the new region.", "domain": "work"},
        ]
    )
    print("recorded a batch of", len(rids))

    vector = db.embed("What does the user drink?")
    print("a query embeds to", len(vector), "floats")

    for question in ("What does the user drink in the morning?", "Which food allergy does Alice have?"):
        best = db.recall(question, top_k=3)[0]
        print(f"recall {question!r} -> {best['text']!r} (score {best['score']:.3f}, {', '.join(best['why_retrieved'])})")

    stats = db.stats()
    print("active memories:", stats["active_memories"], "| operations logged:", stats["operations"])
    print("closed:", db.close())
