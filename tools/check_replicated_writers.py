#!/usr/bin/env python3
"""Checks that only the allowed files write the tables peers replicate, and names every other
file and line that does.

A change to a replicated table must go through the apply function of its op (src/engine/ops/),
which the local call and the replay of a received op share, so that no writer bypasses the
op-log by accident. A write that has to stay outside (migrations, the state each store derives
or keeps for itself, the local passes, the supersedes reselection the link apply functions
call) is listed in ALLOWED below with its reason. The list is held true both ways: a listed file that no longer writes a
replicated table is reported too, so that the list never grants more than is used.

A write is SQL text in the source naming a replicated table after INSERT ... INTO, REPLACE
INTO, UPDATE ... SET or DELETE FROM. Comment lines are skipped. The scan is lexical: SQL built
from pieces that split the verb from the table is not seen, so keep the verb and the table in
one literal.

Usage: check_replicated_writers.py [--root DIR]   (exit status 1 when a rule is broken)
       check_replicated_writers.py --self-test    (runs the checker on small trees of its own)
Python 3 standard library only, and nothing built is read: it runs before any build.
"""

import os
import re
import sys
import tempfile

import check_main

# The tables a peer's ops reproduce (docs/internals.md, "Replication: which tables replicate
# and which are derived"), with the derived tables that live beside them.
REPLICATED = (
    "memories", "memory_entities", "memory_mentions", "pending_mentions", "mention_names", "entities", "claims", "propositions", "record_links",
    "consolidation_members", "conflicts", "trigger_log", "trigger_source_rids", "patterns",
    "pattern_evidence", "pattern_entities", "tombstones",
)

# The apply layer: the one place allowed to write replicated tables without a reason of its own.
APPLY_LAYER = "src/engine/ops/"

# Every other file that writes a replicated table, and why it may.
ALLOWED = {
    "src/engine/store/migrations.cpp": "a migration rewrites stored rows once, alike on every store that upgrades",
    "src/engine/store/schema.cpp": "the memory_entities view's triggers and a memory row's own: storage of derived mentions",
    "src/engine/open/open.cpp": "open drops a re-embedding an interrupted cutover staged: vector columns, each store's own",
    "src/engine/background/state/reembed_state.cpp": "the re-embedding cutover writes vector columns, each store's own",
    "src/engine/background/maintenance_refresh.cpp": "a local pass: vectors and the updated_at it stamps are this store's",
    "src/engine/background/maintenance_repair.cpp": "a local pass derived by the same code on every store",
    "src/engine/background/maintenance_importance.cpp": "a local pass from this store's own access counts",
    "src/engine/lifecycle/storage.cpp": "tiers (archive, hydrate) are each store's own",
    "src/engine/recall/impressions.cpp": "reinforcement (access counts, last access, half-life) is each store's own",
    "src/engine/sessions/procedural.cpp": "procedural reinforcement is each store's own (a stored-only op)",
    "src/engine/packs/seal.cpp": "sealing writes the pack's own copy of the store, not the store",
    "src/engine/background/drain.cpp": "derived: the post-record extraction every store runs for a record",
    "src/engine/graph/extraction.cpp": "derived: entity extraction, run alike for a local and a received record",
    "src/engine/index/entity_links.cpp": "derived: a memory's entity mentions",
    "src/engine/graph/graph_ops.cpp": "derived: mention links, and auto_relate's co-occurrence relations from them",
    "src/knowledge/claims.cpp": "derived: extracted claims, their propositions and entities",
    "src/engine/conflicts/conflict_scan.cpp": "the claim scan's priority and validity marks stay local",
    "src/engine/conflicts/conflict_reclassify.cpp": "a reclassification is each store's own (a stored-only op)",
    "src/engine/memory_rows/link_rules.cpp": "the supersedes reselection, which the link and unlink apply functions call",
    "src/cognition/patterns.cpp": "stale-pattern expiry is each store's own, by time",
    "src/cognition/trigger_log.cpp": "trigger expiry and pruning are each store's own, by time",
}

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")
TABLES = "|".join(REPLICATED)
# UPDATE <table> must be followed by SET to be a write (an "UPDATE" word in prose is not).
UPDATE_RE = re.compile(r"\bUPDATE\s+(" + TABLES + r")\s+SET\b", re.IGNORECASE)
INTO_RE = re.compile(r"\b(?:INSERT|REPLACE)\b[^;]*?\bINTO\s+(" + TABLES + r")\b|^\s*\"?\s*INTO\s+(" + TABLES + r")\b",
                     re.IGNORECASE)
DELETE_RE = re.compile(r"\bDELETE\s+FROM\s+(" + TABLES + r")\b", re.IGNORECASE)


def rel(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


def writes(path):
    """(line number, table) of every write of a replicated table in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line_no, line in enumerate(f, start=1):
            if line.lstrip().startswith("//"):
                continue
            for pattern in (UPDATE_RE, INTO_RE, DELETE_RE):
                for m in pattern.finditer(line):
                    table = next(g for g in m.groups() if g)
                    yield line_no, table


def check(root):
    problems = []
    used = set()
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relpath = rel(path, root)
            for line_no, table in writes(path):
                if relpath.startswith(APPLY_LAYER):
                    continue
                if relpath in ALLOWED:
                    used.add(relpath)
                    continue
                problems.append(
                    f"{relpath}:{line_no}: writes the replicated table {table} outside its op's apply function "
                    f"({APPLY_LAYER}); go through the apply function, or list the file in ALLOWED with the reason")
    for relpath in sorted(set(ALLOWED) - used):
        problems.append(f"{relpath}: listed in ALLOWED but writes no replicated table any more; drop it from the list")
    return problems


def self_test():
    """The checker on fake trees: the allowed writers pass, and each kind of fault is found with
    its file and line. Returns the failures (empty when all is well)."""

    def build(tmp, files):
        for name, text in files.items():
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    allowed_files = {name: '  "UPDATE memories SET x = 1";\n' for name in ALLOWED}
    clean = dict(allowed_files)
    clean.update({
        "src/engine/ops/memory_ops.cpp": '  "UPDATE memories SET consolidation_status = 1";\n',
        "src/engine/recall/read.cpp": '  "SELECT rid FROM memories WHERE x";\n  "INSERT INTO memories_fts(x)";\n',
        "src/engine/store/notes.cpp": '  // "UPDATE memories SET x" in a comment\n  "UPDATE sessions SET y";\n',
    })
    # (fake file, its text, the line the checker must name, words the message must hold)
    faults = [
        ("src/engine/new_pass.cpp", '\n  "UPDATE memories SET importance = ?1";\n', 2, ["replicated table memories"]),
        ("src/cognition/x.cpp", '  "INSERT OR IGNORE INTO record_links (a) VALUES (1)";\n', 1, ["record_links"]),
        ("src/engine/y.cpp", '  " INTO conflicts (a, b) "\n', 1, ["conflicts"]),
        ("src/distributed/z.cpp", '  "DELETE FROM memory_entities WHERE a";\n', 1, ["memory_entities"]),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        build(tmp, clean)
        got = check(tmp)
        if got:
            failures.append(f"clean tree reported {got}")
    for name, text, line, words in faults:
        with tempfile.TemporaryDirectory() as tmp:
            build(tmp, clean)
            build(tmp, {name: text})
            got = check(tmp)
            hits = [p for p in got if p.startswith(f"{name}:{line}:") and all(w in p for w in words)]
            if len(got) != 1 or not hits:
                failures.append(f"{name}: expected one report at line {line} holding {words}, got {got}")
    with tempfile.TemporaryDirectory() as tmp:
        stale = dict(clean)
        stale["src/engine/memory_rows/link_rules.cpp"] = '  "SELECT 1 FROM memories";\n'
        build(tmp, stale)
        got = check(tmp)
        if not any("link_rules.cpp: listed in ALLOWED but writes no replicated table" in p for p in got):
            failures.append(f"a stale allowance was not reported: {got}")
    return failures


if __name__ == "__main__":
    sys.exit(check_main.run("check_replicated_writers", __doc__, lambda args: check(args.root), self_test))
