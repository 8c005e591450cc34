/*
 * Holds the Python interface as rows of class, name, kind, signature and docstring, and derives
 * from them what the interpreter and the call entries need. The signature text of a row does
 * double duty: parsed, it gives the parameter spec that arguments are matched against and that
 * picks the calling convention; unparsed, it heads the docstring for introspection. build_methods
 * and build_getsets pair rows with native entry functions by class and name and return the arrays
 * the interpreter reads. At call time the entry templates ask for the same rows again through
 * params_of and, where there is a receiver, borrow_mode_of. Parsed specs and docstrings are built
 * on first use under one mutex and stay for the process, because references and C strings into
 * them are handed out. A method entry or a parameter lookup that finds no row stops the process.
 */
#include "py_engine/py_table.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"

namespace velmoradb::py {
namespace {

// Every row, in the order of the interface: module functions, then each class.
constexpr MethodRow kRows[] = {
    {"module", "check_decay_triggers", RowKind::Function, "check_decay_triggers(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=10)", ""},
    {"module", "check_consolidation_triggers", RowKind::Function, "check_consolidation_triggers(db, min_active_memories=10)", ""},
    {"module", "check_all_triggers", RowKind::Function, "check_all_triggers(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=10)", ""},
    {"module", "consolidate", RowKind::Function, "consolidate(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100, dry_run=False)", "Run the full consolidation pipeline."},
    {"module", "find_consolidation_candidates", RowKind::Function, "find_consolidation_candidates(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100)", "Find consolidation candidates."},
    {"module", "consolidate_cluster", RowKind::Function, "consolidate_cluster(db, source_rids, text, embedding=None)", ""},
    {"module", "summarize_cluster", RowKind::Function, "summarize_cluster(db, source_rids, text, embedding=None)", "Consolidate an explicit cluster with text supplied by the caller.\n\nThe default `consolidate` writes an extractive join of the cluster's texts, which costs accuracy through\nembedding dilution: no content is lost, but many precise vectors collapse into one that matches no query\nwell. This function lets the caller supply a real synthesis, for example from a small local model, whose\nvector describes the text actually written.\n\n`embedding`: omit it to let the engine embed `text` (which needs an engine-side embedder); callers whose\nembedder is Python-side must pass the vector they computed for `text`.\n\nReturns the same dict shape as the elements of `consolidate`, with `embedded_from_text` reporting which\npath produced the vector. The synthesis is stored beside its sources and every source stays live, which is\nthe whole difference from `consolidate_cluster`: that one retires its sources (status consolidated, which\nthe default recall filter excludes, and their importance cut to 0.3 times); this one does not, so that an\nabstraction can be added over a cluster without losing the verbatim detail underneath."},
    {"module", "_cosine_similarity", RowKind::Function, "_cosine_similarity(a, b)", "Compute cosine similarity between two vectors."},
    {"module", "tuning_fingerprint", RowKind::Function, "tuning_fingerprint()", "The retrieval tuning actually in force in THIS process, as one line.\n\nA parameter sweep cannot otherwise tell a parameter that had no effect from one that never\nreached the engine: four parameters were once reported \"inert\" across an entire sweep because\nthey were never wired to recall. Stamp this line into result metadata beside the scores."},
    {"module", "_extractive_summary", RowKind::Function, "_extractive_summary(memories)", "Generate an extractive summary from a list of memory dicts."},
    {"module", "_find_clusters", RowKind::Function, "_find_clusters(memories, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, max_cluster_size=10)", "Find clusters of related memories."},
    {"VelmoraDB", "VelmoraDB", RowKind::Constructor, "VelmoraDB(db_path=\":memory:\", embedding_dim=384, embedder=None, encryption_key=None, model_dir=None, allow_unverified_embedder=False)", "Python wrapper for the VelmoraDB engine."},
    {"VelmoraDB", "with_default", RowKind::Static, "with_default(db_path)", "Open a store with an engine-side embedder already attached, so that record and recall work from\ntext alone.\n\nA new file-backed store opens at 256 dimensions on the catalog model \"potion-base-8M\" (downloaded\nonce, SHA-256 pinned, cached in the user's cache folder). When that model cannot be fetched, the\nstore is created on the built-in 64-dimension model \"potion-base-2M\" and a warning is logged; that\nchoice is permanent for the store, since a database's dimension is fixed at creation. An existing\nstore reopens at the dimension it already holds. In-memory stores stay on the built-in model."},
    {"VelmoraDB", "is_encrypted", RowKind::Getter, "", "Whether this instance has encryption enabled.\n\nOn older releases this alone was not a sufficient check: op-log payloads could sit in plaintext.\nPair it with `oplog_plaintext_rows()`."},
    {"VelmoraDB", "oplog_plaintext_rows", RowKind::Method, "oplog_plaintext_rows($self)", "The number of op-log rows whose payload is not sealed: a count, not a judgement.\n\nOn an encrypted database it must be 0 after open, because the open-time migration seals older\nrows; on an unencrypted database it counts every row, since nothing is sealed there. Read it\ntogether with `is_encrypted`."},
    {"VelmoraDB", "has_embedder", RowKind::Method, "has_embedder($self)", "Whether any embedder is configured, engine-side or Python-side.\n\nTrue when either side has one, which is the same as asking whether `embed_text` can succeed:\n`embed_text` tries the engine's embedder first and falls back to the Python object."},
    {"VelmoraDB", "set_embedder", RowKind::Method, "set_embedder($self, embedder, allow_unverified_embedder=False)", "Attach a Python-callable embedder implementing `encode(text: str) -> list[float] | numpy.ndarray`.\n\nThe embedder is probed once, now, with a sentinel string; anything that does not return a numeric\nvector is refused with a clear error here instead of failing later deep inside a record or recall\ncall. The typical mistake is a str passed by accident: its own `encode` method takes a\ncharacter-set name."},
    {"VelmoraDB", "set_embedder_named", RowKind::Method, "set_embedder_named($self, name)", "Replace the engine's embedder with a downloadable catalog model.\n\nKnown names: \"potion-base-8M\" (256 dimensions) and \"potion-base-32M\" (512 dimensions). The first\ncall downloads the model, verifies its SHA-256 and unpacks it into the user's cache folder under\n\"velmoradb\" then \"models\"; later calls, from any process using the same cache folder, find it\nthere. The engine's `embedding_dim` must equal the model's output dimension, so a store can only\never swap in a model of the dimension it already has; to use another model, construct the store at\nthat dimension first. Raises RuntimeError when exclusive access to the engine is not available,\nfor example while a `_conn` proxy is still alive."},
    {"VelmoraDB", "_conn", RowKind::Getter, "", "The _conn property — returns a ConnectionProxy for test compatibility."},
    {"VelmoraDB", "actor_id", RowKind::Getter, "", "The actor_id of this VelmoraDB instance (read-only)."},
    {"VelmoraDB", "stats", RowKind::Method, "stats($self, namespace=None)", ""},
    {"VelmoraDB", "status_read_policy", RowKind::Method, "status_read_policy($self)", "Whether the status-led read path is active: whether superseded records are excluded from recall\neligibility. True by default on fresh databases; False on migrated databases until opted in with\n`set_status_read_policy(True)`."},
    {"VelmoraDB", "set_status_read_policy", RowKind::Method, "set_status_read_policy($self, exclude_superseded)", "Durably set the status read policy (meta `status_read_policy`).\n\nThe opt-in path for an older database: review `stats()[\"superseded_served_since_boot\"]`, then call\n`set_status_read_policy(True)`. False returns to the legacy include-everything policy."},
    {"VelmoraDB", "provenance_gate_mode", RowKind::Method, "provenance_gate_mode($self)", "The active provenance gate mode: \"off\", \"warn\" or \"enforce\".\n\nFresh databases default to enforce. Migrated databases default to warn, where the gate counts\nviolations into `stats()[\"provenance_flagged_since_boot\"]` but never refuses, so that an upgrade\ncannot break existing callers."},
    {"VelmoraDB", "set_provenance_gate_mode", RowKind::Method, "set_provenance_gate_mode($self, mode)", "Durably opt in to a provenance gate mode.\n\nThe path for a migrated database: review `stats()[\"provenance_flagged_since_boot\"]`, fix the flagged\ncallers, then set \"enforce\". Accepts \"off\", \"warn\" and \"enforce\"; a malformed value is a loud\nerror, never a silent disable."},
    {"VelmoraDB", "_log_op", RowKind::Method, "_log_op($self, op_type, target_rid, payload)", "Exposed for Python consolidate.py compatibility."},
    {"VelmoraDB", "close", RowKind::Method, "close($self)", "Close the engine.\n\nReturns True when this call performed the exclusive close, and False when other live references\n(for example a `_conn` proxy still held) kept the database open, in which case it closes when the\nlast reference goes. Either way this object is closed afterwards."},
    {"VelmoraDB", "record", RowKind::Method, "record($self, text, memory_type=\"episodic\", importance=0.5, valence=0.0, half_life=604800.0, metadata=None, embedding=None, namespace=\"default\", certainty=0.8, domain=\"general\", source=\"user\", emotional_state=None, idempotency_key=None, created_at=None)", "`idempotency_key` (v0.10, 4a.6c): dedups caller retries durably. Same\nkey + same payload returns the ORIGINAL rid with nothing re-written;\nsame key + different payload raises an idempotency-conflict error. The\ntrailing kwarg default keeps every existing Python caller unchanged.\n\n`created_at` (0.14): caller-supplied event time in epoch seconds, for\nhistorical import — a bulk-loaded corpus keeps its real timeline, so\ndecay/recency, `time_window`, and `recall_as_of` are meaningful instead\nof collapsing onto the ingest wall-clock. `None` stamps now(), the\nprior behavior byte-for-byte. Lands in created_at, updated_at, AND\nlast_access (decay runs from the event, not the import), and joins the\nidempotency digest — a re-dated retry is a different write."},
    {"VelmoraDB", "recall", RowKind::Method, "recall($self, query=None, query_embedding=None, top_k=10, time_window=None, memory_type=None, include_consolidated=False, expand_entities=False, skip_reinforce=False, namespace=None, domain=None, source=None, certainty_min=None, order=None, include_superseded=False, snippets=False, min_score_ratio=None)", ""},
    {"VelmoraDB", "detect_embedder_window", RowKind::Method, "detect_embedder_window($self)", "Empirically detect the attached embedder's input window, in\ncharacters. Returns None if no truncation was found.\n\nText longer than this is stored intact but embedded only from\nits head, so its tail cannot be retrieved. Run once after\nattaching an embedder; `stats()` then reports the window and a\ncount of writes that exceeded it."},
    {"VelmoraDB", "rechunk_long_records", RowKind::Method, "rechunk_long_records($self)", "Backfill chunk (window) vectors for records written before the\nembedder window was known — the deployment step for an existing\ncorpus: `detect_embedder_window()` once, then this once.\n\nEvery active hot record whose text overflows the window and has\nno chunk vectors yet gets them (embedded window-by-window,\ncommitted per record, live after one index rebuild at the end).\nIdempotent — an interrupted run continues where it stopped.\nReturns `(records_chunked, chunk_vectors_written)`."},
    {"VelmoraDB", "recall_as_of", RowKind::Method, "recall_as_of($self, as_of, query=None, query_embedding=None, top_k=10, namespace=None, memory_type=None)", "Bitemporal recall \u2014 what did this database believe at `as_of`\n(epoch seconds)? Records created later are excluded, supersede\nedges created later do not suppress, and corrected records roll\nback to their as-of state via the revision ledger. Ranking is\npresent-day (see the module docs on `recall_as_of` in core)."},
    {"VelmoraDB", "record_text", RowKind::Method, "record_text($self, text, memory_type=\"episodic\", importance=0.5, valence=0.0, half_life=604800.0, metadata=None, namespace=\"default\", certainty=0.8, domain=\"general\", source=\"user\", emotional_state=None, created_at=None)", "Record a memory whose text is embedded by the configured embedder.\n\nRaises RuntimeError when no embedder is configured. Callers who passed a Python embedder object at\nconstruction should prefer `record(text=..., embedding=None)`; with an embedder attached this\nbehaves like that call."},
    {"VelmoraDB", "recall_text", RowKind::Method, "recall_text($self, query, top_k=10, *, namespace=None, domain=None, source=None, skip_reinforce=False, explain=False)", "Recall memories by text query; the query is embedded with the engine's configured embedder.\n\nUnfiltered calls use no time window, no memory_type filter and skip_reinforce=False.\n\nThe keyword-only `namespace`, `domain` and `source` filters isolate retrieval to one subspace\nwithout the full `recall()` surface. Skills, for example, are stored by convention as records in\nnamespace \"skill_substrate\" with `metadata.record_type` \"skill\"; to search only them:\n\n```python\nhits = db.recall_text(\"how do I rotate the deploy keys?\", top_k=5, namespace=\"skill_substrate\")\n```\n\nRicher filtering (memory_type, time window, include_consolidated and the rest) stays with\n`recall(query=...)`. The three filters are keyword-only so that `recall_text(query, 5)` keeps its\nmeaning.\n\n`skip_reinforce=True` lets a gate or probe observe the store without changing `access_count`, so\nrepeated identical queries do not see a store changed by their predecessors.\n\n`explain=True` returns `{\"results\": [...], \"explain\": {...}}`: explain carries the candidate pool\n(after boosts and reserve, before the diversification cut: the set that enters final selection),\nper-row lane-admission sets and stable rids, per-lane ran or never-ran provenance, and the bm25\ndegeneracy ratio."},
    {"VelmoraDB", "recall_with_response", RowKind::Method, "recall_with_response($self, query=None, query_embedding=None, top_k=10, time_window=None, memory_type=None, include_consolidated=False, expand_entities=False, skip_reinforce=False, namespace=None, domain=None, source=None)", "Recall with response including confidence scoring and refinement hints."},
    {"VelmoraDB", "recall_refine", RowKind::Method, "recall_refine($self, original_query_embedding, refinement_text=None, refinement_embedding=None, original_rids=..., top_k=10, namespace=None, domain=None, source=None)", "Refine a previous recall using a follow-up query."},
    {"VelmoraDB", "query", RowKind::Method, "query($self, query=None, embedding=None, top_k=10, memory_type=None, namespace=None, time_window=None, expand_entities=False, include_consolidated=False, skip_reinforce=False, domain=None, source=None)", "Query builder API: composable recall with keyword arguments.\n\n```python\nresults = db.query(\n    embedding=emb,\n    top_k=10,\n    memory_type=\"episodic\",\n    namespace=\"work\",\n)\n```"},
    {"VelmoraDB", "get", RowKind::Method, "get($self, rid)", ""},
    {"VelmoraDB", "forget", RowKind::Method, "forget($self, rid)", ""},
    {"VelmoraDB", "get_memory", RowKind::Method, "get_memory($self, rid)", "Fetch one memory by rid, or None.\n\nThe binding had no rid point-read: `list_memories` pages and\n`recall` is semantic, so a caller holding a rid — which is what\n`get_conflicts`, `get_edges` and the consolidation APIs all return —\nhad to page a namespace to resolve it. Returns the memory whatever\nits consolidation_status: naming a rid asks for THAT record."},
    {"VelmoraDB", "list_memories", RowKind::Method, "list_memories($self, limit=50, offset=0, domain=None, memory_type=None, namespace=None, sort_by=\"created_at\")", ""},
    {"VelmoraDB", "list_records", RowKind::Method, "list_records($self, namespace=None, kind=None, drive_id=None, memory_type=None, domain=None, since_rid=None, limit=50, order=\"asc\")", "**v0.7.24 — structural query path.** Typed enumeration by indexed\nmetadata fields (`kind`, `drive_id`) with a keyset cursor over the\nUUIDv7 `rid` — the relational counterpart to similarity `recall`. All\nfilters optional + AND-composed. Returns\n`{ \"records\": [...], \"next_cursor\": <last_rid|None>, \"limit\": N }`;\npass `next_cursor` back as `since_rid` to page. `order` is\n`\"asc\"` (oldest-first, default) or `\"desc\"` (newest-first)."},
    {"VelmoraDB", "chain_head", RowKind::Method, "chain_head($self, namespace)", "Return the head (most recent entry) of a chain-shaped namespace, or\nNone if empty (task 36). Exact and O(log n) — for identity / narrative\nchains where `recall` cannot guarantee the latest entry."},
    {"VelmoraDB", "decay", RowKind::Method, "decay($self, threshold=0.01)", ""},
    {"VelmoraDB", "correct", RowKind::Method, "correct($self, rid, reason, new_text=None, metadata_merge=None, new_importance=None, new_valence=None)", "Issue #47 (v0.7.20): in-place correct() with revision history.\n**Breaking change vs v0.7.19:**\n- `reason` is now REQUIRED and must be non-empty\n- `embedding` / `correction_note` params REMOVED\n- `new_text` is now Optional (was required); pass None to keep\n- `metadata_merge` added (Optional dict to merge into existing\n  metadata; None = keep existing)\n- `corrected_rid` in result == `rid` (in-place mutation)\n- `original_tombstoned` always False\n- new `revision_num` field on result (1-indexed)"},
    {"VelmoraDB", "history", RowKind::Method, "history($self, rid)", "Issue #47: query the revision history for a record.\nReturns a list of dicts, oldest-first."},
    {"VelmoraDB", "record_with_links", RowKind::Method, "record_with_links($self, text, links, memory_type=\"episodic\", importance=0.5, valence=0.0, half_life=604800.0, metadata=None, embedding=None, namespace=\"default\", certainty=0.8, domain=\"general\", source=\"user\", emotional_state=None)", "Record a memory and attach record-to-record links to it.\n`links` is a list of dicts: [{\"target_rid\": rid, \"link_type\": \"supersedes\"}, ...]\nlink_type: advances | supersedes | contradicts | supports | questions |\nderived_from | custom:<name>. The record is committed before its links are made."},
    {"VelmoraDB", "link", RowKind::Method, "link($self, source_rid, target_rid, link_type)", "Add a single record-to-record link. Returns the link_id."},
    {"VelmoraDB", "unlink", RowKind::Method, "unlink($self, source_rid, target_rid, link_type)", "Remove a single link. Returns True if a row was deleted."},
    {"VelmoraDB", "linked_records", RowKind::Method, "linked_records($self, rid, direction=\"both\", link_type=None)", "Traverse links from `rid`. `direction` is \"outbound\" | \"inbound\" |\n\"both\"; `link_type` filters to one type (None = all). Returns a list\nof dicts {rid, link_type, created_at, direction}."},
    {"VelmoraDB", "recall_with_links", RowKind::Method, "recall_with_links($self, query=None, query_embedding=None, top_k=10, expand_links=1, time_window=None, memory_type=None, include_consolidated=False, expand_entities=False, skip_reinforce=False, namespace=None, domain=None, source=None, certainty_min=None, order=None)", "Recall with record-link expansion. `expand_links` is the hop budget\n(0 = identical to recall()). Mirrors `recall()` args otherwise."},
    {"VelmoraDB", "reify_supersedes_links", RowKind::Method, "reify_supersedes_links($self)", "One-shot reification of legacy `metadata.supersedes` strings into\nSupersedes links. Returns the count created. Idempotent."},
    {"VelmoraDB", "record_with_links_partial", RowKind::Method, "record_with_links_partial($self, text, links, memory_type=\"episodic\", importance=0.5, valence=0.0, half_life=604800.0, metadata=None, embedding=None, namespace=\"default\", certainty=0.8, domain=\"general\", source=\"user\", emotional_state=None)", "Like `record_with_links` but returns `(rid, [per_link_result])` instead of\nfailing fast. Each result dict has `result` (\"inserted\" | \"already_exists\" |\n\"failed\"), `target_rid`, `link_type` and, for a failed link, `error`.\nThe record commits even if a link fails."},
    {"VelmoraDB", "audit_leak_candidates", RowKind::Method, "audit_leak_candidates($self, max_rids=100)", "Windowed leak-candidate audit (issue #48 follow-up). Returns a dict\n{window_floor, candidate_count, candidate_rids}. Replaces the\ncompaction-confused \"orphan\" metric — only flags in-window memories\nthat genuinely lack oplog + replication provenance."},
    {"VelmoraDB", "record_batch", RowKind::Method, "record_batch($self, inputs)", ""},
    {"VelmoraDB", "recall_feedback", RowKind::Method, "recall_feedback($self, rid, feedback, query_text=None, query_embedding=None, score_at_retrieval=None, rank_at_retrieval=None)", "Record feedback on a recall result for adaptive learning."},
    {"VelmoraDB", "reject_recalled", RowKind::Method, "reject_recalled($self, rids)", "v0.10 Item 2 — explicitly reject served results as IRRELEVANT to\nthe query they were served for. Only genuine irrelevance belongs\nhere (redundant / already-known / wrong-granularity exclusions\nmust be filtered out by the caller — they are not negatives).\nRid-addressed: the engine binds each rejection to the rid's most\nrecent impression within the horizon; rids the ranker never\nserved bind nothing. Returns how many labels were recorded."},
    {"VelmoraDB", "run_learning", RowKind::Method, "run_learning($self)", "Run the ranking-weight learning loop once, on the calling thread, and return its report\nas a JSON text with the keys outcome (\"insufficient_evidence\", \"rejected\", \"swapped\" or\n\"rolled_back\"), detail, distinct_episodes, label_counts, generation, train_loss,\nvalidation_loss, champion_validation_loss, semantic_anchor_drop_rate,\nengine_resurface_positive_count and expired_unlabeled_impressions.\n\nEach think() pass also runs it; a host that schedules learning itself calls it here. Too\nlittle feedback is the outcome \"insufficient_evidence\", a report and not an error. last_learning_report() returns\nthe latest report again."},
    {"VelmoraDB", "last_learning_report", RowKind::Method, "last_learning_report($self)", "v0.10 Item 2 — the most recent learning report (JSON), or None\nif the loop has never run. Interim surface until Item 5's typed\ndiagnostics()."},
    {"VelmoraDB", "learned_weights", RowKind::Method, "learned_weights($self)", "Get the current learned scoring weights."},
    {"VelmoraDB", "embed", RowKind::Method, "embed($self, text)", "Embed text using the configured embedder. Returns a list of floats.\n\n```python\nembedding = db.embed(\"The user prefers green tea in the morning.\")\n```"},
    {"VelmoraDB", "archive", RowKind::Method, "archive($self, rid)", ""},
    {"VelmoraDB", "hydrate", RowKind::Method, "hydrate($self, rid)", ""},
    {"VelmoraDB", "evict", RowKind::Method, "evict($self, max_active)", ""},
    {"VelmoraDB", "extract_ops_since", RowKind::Method, "extract_ops_since($self, since_hlc=None, since_op_id=None, exclude_actor=None, limit=1000)", "The op-log entries a peer has not seen yet, as a list of op dicts, in the order this store\nreceived them.\n\nPass the watermark of that peer (`since_hlc` and `since_op_id` from `get_peer_watermark`) to\nresume after the last op taken; `exclude_actor` leaves out ops that arose at that actor. A\npayload that cannot be opened or parsed raises instead of being shipped empty. The store does\nnot authenticate peers: the host's transport must."},
    {"VelmoraDB", "apply_ops", RowKind::Method, "apply_ops($self, ops)", "Apply a batch of op dicts from a peer; returns {\"ops_applied\", \"ops_skipped\"}.\n\nEvery op is held to the rules the local call keeps (keys and types, a 16-byte hlc within the\nclock-skew bound, payload keys and values, embedding against its hash, the single-writer\norigin, link and consolidation endpoints). A bad op raises an error naming it; the ops before\nit are applied, it and the ops after it are not. An op of a type the store doesn't replay\n(or doesn't know) is stored and passed on with no effect. An op already held is skipped, so\na batch may be sent again. Apply one peer's batches in the order you pulled them. Received\nrecords are embedded by the store's embedder (a Python embedder too) and extracted like local\nones. The store cannot tell who sent a batch: the host's transport must authenticate the peer."},
    {"VelmoraDB", "get_peer_watermark", RowKind::Method, "get_peer_watermark($self, peer_actor)", "The stored watermark of a peer as {\"hlc\", \"op_id\"}, or None."},
    {"VelmoraDB", "set_peer_watermark", RowKind::Method, "set_peer_watermark($self, peer_actor, hlc, op_id)", "Store the watermark of a peer: the hlc and op_id of the last op taken from it."},
    {"VelmoraDB", "rebuild_vec_index", RowKind::Method, "rebuild_vec_index($self)", ""},
    {"VelmoraDB", "rebuild_graph_index", RowKind::Method, "rebuild_graph_index($self)", ""},
    {"VelmoraDB", "repair_tool_call_artifacts", RowKind::Method, "repair_tool_call_artifacts($self, dry_run=True)", "Repair memories whose stored text carries a leaked tool-call serialization artifact (a closing\ntext tag followed by invoke or parameter markup, or a short function-call block at the end).\n\nCall with `dry_run=True` first to see the scope, then `dry_run=False` to apply: the text is cut\nbefore the artifact, re-embedded with the engine's embedder and written back. Returns a report dict."},
    {"VelmoraDB", "refresh_embeddings", RowKind::Method, "refresh_embeddings($self, namespace=None, dry_run=True)", "Re-encode records whose stored vectors are missing or unusable, with the embedder already active.\n\nThis is not a re-embed: it changes no model, fingerprint, dimension or generation, so none of the\ncutover machinery applies. The case that matters most is replication, whose follower insert leaves\nthe vector columns empty, so that replicated rows are active yet invisible to semantic recall.\n`namespace=None` sweeps the whole store. Call with `dry_run=True` first, which reports without\nwriting. Returns a report dict."},
    {"VelmoraDB", "recalibrate_unused_importance", RowKind::Method, "recalibrate_unused_importance($self, dry_run=True)", "Revert stale, unused, high-importance memories toward baseline (use it or lose it).\n\nBackground maintenance: call with `dry_run=True` first. Returns a report dict."},
    {"VelmoraDB", "split_oversized_episodes", RowKind::Method, "split_oversized_episodes($self, dry_run=True, min_chars=1500)", "Split oversized episodic memories into atomic semantic facts linked back to the source episode.\n\nBackground maintenance: call with `dry_run=True` first. `min_chars` is the plaintext length (in\ncharacters) at which an episode becomes a candidate. Returns a report dict."},
    {"VelmoraDB", "auto_resolve_conflicts", RowKind::Method, "auto_resolve_conflicts($self, dry_run=True)", "burns down open conflicts: auto-resolves the unambiguous ones (newer supersedes) and leaves ambiguous or high-stakes ones for an operator; dry-run first; returns a report dict"},
    {"VelmoraDB", "prune_triggers", RowKind::Method, "prune_triggers($self, dry_run=True, max_pending=64)", "Bound the pending-trigger backlog: expire overdue triggers and evict the lowest-urgency excess\nover `max_pending`. Dry-run first."},
    {"VelmoraDB", "skill_outcome_count", RowKind::Method, "skill_outcome_count($self)", "Total skill outcomes recorded in the durable timeline (task 28)."},
    {"VelmoraDB", "run_maintenance_cycle", RowKind::Method, "run_maintenance_cycle($self, run_think=True, burn_down_conflicts=True, prune_triggers=True, max_pending_triggers=64, recalibrate_importance=True, backfill_entities=True, auto_relate=True, max_auto_relate_edges=500, split_oversized=False, split_min_chars=1500, repair_artifacts=False, dry_run=False)", "Run one maintenance cycle, \"the sleep cycle\": drive the enabled hygiene passes once and return a\nJSON summary string.\n\nThe heavier corpus-rewriting passes (split, repair) are opt-in. The engine owns no timer: a host\nschedules this itself, for example from `maintenance_debt()`."},
    {"VelmoraDB", "last_maintenance_cycle", RowKind::Method, "last_maintenance_cycle($self)", "The last persisted maintenance-cycle summary (JSON), or None."},
    {"VelmoraDB", "maintenance_debt", RowKind::Method, "maintenance_debt($self)", "The maintenance-debt ledger: how overdue is cognition?\n\nA dict with exactly the keys `writes_since_think` (memory writes committed since cognition last\ncompleted a pass), `last_think_at` (epoch float, None if cognition has never run), `open_conflicts`\nand `pending_triggers`. Read-only and cheap. A reactive host surfaces it to the calling language\nmodel, which acts as the scheduler that the passive engine does not own."},
    {"VelmoraDB", "session_digest", RowKind::Method, "session_digest($self, narrative_namespace=None, max_decisions=8, max_conflicts=5, max_triggers=5, snippet_chars=240, namespace=None, include_superseded=False)", "Materialize the session-start digest: narrative chain head, top live decisions, open conflicts,\npending triggers and the last maintenance summary, in one call that a host injects at boot.\n\nReturns a JSON string."},
    {"VelmoraDB", "what_changed_since", RowKind::Method, "what_changed_since($self, since, namespace=None, snippet_chars=240)", "What changed since `since` (epoch seconds): records created and status transitions\n(supersessions) committed after that instant, optionally scoped to a namespace.\n\nReturns a JSON string with `new_records` and `status_transitions`."},
    {"VelmoraDB", "draft_memories_from_summary", RowKind::Method, "draft_memories_from_summary($self, summary, namespace=\"default\", domain=\"general\")", "End-of-session auto-capture: atomize an agent-provided session summary into provisional\ncandidate memories.\n\nReturns new rids."},
    {"VelmoraDB", "auto_relate", RowKind::Method, "auto_relate($self, dry_run=True, max_edges=500)", "Auto-relate co-occurring entities to raise graph density. Dry-run first; returns a report dict."},
    {"VelmoraDB", "record_turn", RowKind::Method, "record_turn($self, namespace, role, content, max_turns=10)", "Append a raw conversation turn to the namespace's working-memory ring buffer, pruned to the last\n`max_turns` turns (0 keeps every turn). Verbatim, not embedded. Returns the turn id."},
    {"VelmoraDB", "recent_turns", RowKind::Method, "recent_turns($self, namespace, limit=10)", "The last `limit` turns of a namespace, oldest-first, ready to prepend to a prompt as recent\ncontext."},
    {"VelmoraDB", "clear_turns", RowKind::Method, "clear_turns($self, namespace)", "Clear a namespace's conversation buffer. Returns the number of rows removed."},
    {"VelmoraDB", "knowledge_gaps", RowKind::Method, "knowledge_gaps($self, min_count=3, max_avg_top_score=0.4, limit=20, namespace=None)", ""},
    {"VelmoraDB", "task_add", RowKind::Method, "task_add($self, namespace, title, priority=\"medium\", parent_id=None)", "Create a task/chore in a namespace. Returns the new task id. (v0.9.0)"},
    {"VelmoraDB", "task_update", RowKind::Method, "task_update($self, id, status=None, priority=None)", "Update a task's status and/or priority. Returns whether it existed."},
    {"VelmoraDB", "task_list", RowKind::Method, "task_list($self, namespace, status=None)", "List tasks in a namespace, optionally filtered by status, priority-ordered."},
    {"VelmoraDB", "task_get", RowKind::Method, "task_get($self, id)", "Get one task by id, or None."},
    {"VelmoraDB", "task_delete", RowKind::Method, "task_delete($self, id)", "Delete a task. Returns whether a row was removed."},
    {"VelmoraDB", "session_start", RowKind::Method, "session_start($self, namespace=\"default\", client_id=\"default\", metadata=None)", ""},
    {"VelmoraDB", "session_end", RowKind::Method, "session_end($self, session_id, summary=None)", ""},
    {"VelmoraDB", "active_session", RowKind::Method, "active_session($self, namespace=\"default\", client_id=\"default\")", ""},
    {"VelmoraDB", "session_history", RowKind::Method, "session_history($self, namespace=\"default\", client_id=\"default\", limit=10)", ""},
    {"VelmoraDB", "session_abandon_stale", RowKind::Method, "session_abandon_stale($self, max_age_hours=24.0)", ""},
    {"VelmoraDB", "stale", RowKind::Method, "stale($self, days=30.0, limit=50, namespace=None)", ""},
    {"VelmoraDB", "upcoming", RowKind::Method, "upcoming($self, days=7.0, limit=50, namespace=None)", ""},
    {"VelmoraDB", "entity_profile", RowKind::Method, "entity_profile($self, entity, days=90.0, namespace=None)", ""},
    {"VelmoraDB", "relationship_depth", RowKind::Method, "relationship_depth($self, entity, namespace=None)", ""},
    {"VelmoraDB", "surface_procedural", RowKind::Method, "surface_procedural($self, query_embedding, query_text=None, domain=None, top_k=5, namespace=None)", ""},
    {"VelmoraDB", "record_procedural", RowKind::Method, "record_procedural($self, text, embedding=None, domain=\"general\", task_context=\"\", effectiveness=0.5, namespace=\"default\")", ""},
    {"VelmoraDB", "reinforce_procedural", RowKind::Method, "reinforce_procedural($self, rid, outcome)", ""},
    {"VelmoraDB", "procedural_stats", RowKind::Method, "procedural_stats($self, namespace=None)", ""},
    {"VelmoraDB", "reclassify_conflict", RowKind::Method, "reclassify_conflict($self, conflict_id, new_type)", ""},
    {"VelmoraDB", "substitution_categories", RowKind::Method, "substitution_categories($self)", ""},
    {"VelmoraDB", "substitution_members", RowKind::Method, "substitution_members($self, category_name)", ""},
    {"VelmoraDB", "learn_category_members", RowKind::Method, "learn_category_members($self, category_name, members, source=\"llm_suggested\")", ""},
    {"VelmoraDB", "reset_category_to_seed", RowKind::Method, "reset_category_to_seed($self, category_name)", ""},
    {"VelmoraDB", "relate", RowKind::Method, "relate($self, src, dst, rel_type=\"related_to\", weight=1.0)", ""},
    {"VelmoraDB", "get_edges", RowKind::Method, "get_edges($self, entity)", ""},
    {"VelmoraDB", "search_entities", RowKind::Method, "search_entities($self, pattern=None, entity_type=None, limit=20)", ""},
    {"VelmoraDB", "link_memory_entity", RowKind::Method, "link_memory_entity($self, memory_rid, entity_name)", ""},
    {"VelmoraDB", "backfill_memory_entities", RowKind::Method, "backfill_memory_entities($self)", ""},
    {"VelmoraDB", "seal_pack", RowKind::Method, "seal_pack($self, dest_path, name, version, origin, namespace=None, description=None, embedder_name=None, embedder_digest=None, embedder_dim=None, constitution=None, coverage=None, recommended_top_k=None, recommended_min_similarity=None)", "Write a sealed, mountable pack from this database.\n\n`namespace` scopes the export (None seals every namespace, private ones included).\n`embedder_digest` must identify the embedder whose vectors the pack carries and defaults to this\ndatabase's own recorded identity; a pack without a digest can be mounted only with\nallow_unverified_embedder=True. Returns the sealed manifest, with the content digest and row count\ncomputed at seal time."},
    {"VelmoraDB", "mount_pack", RowKind::Method, "mount_pack($self, path, allow_unverified_embedder=False, skip_content_digest=False)", "Mount a sealed pack read-only and return its pack id.\n\nRaises PackEmbedderMismatch when the pack's vectors are not provably in this database's embedding\nspace: a refusal to produce silently wrong results. allow_unverified_embedder covers unproven\ncompatibility, never a proven mismatch. Mounting never writes to the database."},
    {"VelmoraDB", "unmount_pack", RowKind::Method, "unmount_pack($self, pack_id)", "Unmount the pack with that id; False when none was mounted. The database is not modified."},
    {"VelmoraDB", "unmount_all_packs", RowKind::Method, "unmount_all_packs($self)", "Unmount every pack and return how many there were."},
    {"VelmoraDB", "mounted_packs", RowKind::Method, "mounted_packs($self)", "The mounted packs, in mount order, with their trust tier and row count."},
    {"VelmoraDB", "install_pack", RowKind::Method, "install_pack($self, path)", "Copy the pack beside the database, mount it and record it, so that it is mounted again at\nevery later open: the durable counterpart of `mount_pack`."},
    {"VelmoraDB", "uninstall_pack", RowKind::Method, "uninstall_pack($self, pack_id)", "Unmount the pack, forget it and delete its copy in the pack directory; False when no installed\npack has that id."},
    {"VelmoraDB", "installed_packs", RowKind::Method, "installed_packs($self)", "The packs recorded as installed, oldest install first, whether or not they mounted in this\nsession."},
    {"VelmoraDB", "pack_dir", RowKind::Method, "pack_dir($self)", "The directory where installed packs live (the database file's stem followed by \".packs\"), or\nNone for an in-memory database."},
    {"VelmoraDB", "remount_installed", RowKind::Method, "remount_installed($self)", "Mount every installed pack again and report what happened to each; the same runs at every open."},
    {"VelmoraDB", "read_pack_manifest", RowKind::Static, "read_pack_manifest(path)", "Read a pack file's manifest without mounting it."},
    {"VelmoraDB", "convert_pack", RowKind::Static, "convert_pack(src, dest, embedder_name)", "Re-embed a pack into a catalog model's space and write the converted copy at `dest`.\n\nRows keep their ids and text, so the content digest still verifies; any publisher signature is\ndropped, and the embedder digest the pack had before is recorded in `reembedded_from`."},
    {"VelmoraDB", "generate_pack_keypair", RowKind::Static, "generate_pack_keypair()", "Make a publisher keypair (secret_hex, public_hex); the secret key is the publisher identity and\nthe engine never stores it."},
    {"VelmoraDB", "sign_pack", RowKind::Static, "sign_pack(path, secret_key_hex)", "Sign a sealed pack in place and return the public key; the signature covers identity, content\ndigest, embedder identity, constitution and coverage: everything except the description."},
    {"VelmoraDB", "sign_bytes", RowKind::Static, "sign_bytes(secret_key_hex, data)", "Sign arbitrary bytes (for example evaluation certificates) and return the signature."},
    {"VelmoraDB", "verify_bytes", RowKind::Static, "verify_bytes(pubkey_hex, data, signature_hex)", "Whether the signature verifies over data. Raises only when a key or signature text is malformed\n(a 32-byte key that is not a usable Ed25519 point counts as malformed)."},
    {"VelmoraDB", "pubkey_of", RowKind::Static, "pubkey_of(secret_key_hex)", "The public key that belongs to a secret key."},
    {"VelmoraDB", "trust_publisher", RowKind::Method, "trust_publisher($self, pubkey_hex, label=None)", "Make packs validly signed by this key mount at the signed tier from now on."},
    {"VelmoraDB", "untrust_publisher", RowKind::Method, "untrust_publisher($self, pubkey_hex)", "Stop trusting a key; packs already mounted keep their tier until they are mounted again."},
    {"VelmoraDB", "trusted_publishers", RowKind::Method, "trusted_publishers($self)", "The trusted publisher keys, oldest trust first."},
    {"VelmoraDB", "pack_context", RowKind::Method, "pack_context($self)", "The prompt block of the mounted packs (each pack's topics and requested rules, labelled as\npack-supplied data), or None when no mounted pack declares coverage or a constitution."},
    {"VelmoraDB", "adopt_embedder_identity", RowKind::Method, "adopt_embedder_identity($self)", "Record the attached engine embedder as the identity of this database's existing vectors, for a\nstore filled with vectors computed elsewhere. An assertion, not a measurement: nothing checks it."},
    {"VelmoraDB", "embedder_identity", RowKind::Method, "embedder_identity($self)", "The embedder identity recorded on disk ({name, digest, dim}), or None."},
    {"VelmoraDB", "think", RowKind::Method, "think($self, config=None)", ""},
    {"VelmoraDB", "deliver_trigger", RowKind::Method, "deliver_trigger($self, trigger_id)", ""},
    {"VelmoraDB", "acknowledge_trigger", RowKind::Method, "acknowledge_trigger($self, trigger_id)", ""},
    {"VelmoraDB", "act_on_trigger", RowKind::Method, "act_on_trigger($self, trigger_id)", ""},
    {"VelmoraDB", "dismiss_trigger", RowKind::Method, "dismiss_trigger($self, trigger_id)", ""},
    {"VelmoraDB", "get_pending_triggers", RowKind::Method, "get_pending_triggers($self, limit=10)", ""},
    {"VelmoraDB", "get_trigger_history", RowKind::Method, "get_trigger_history($self, trigger_type=None, limit=50)", ""},
    {"VelmoraDB", "get_patterns", RowKind::Method, "get_patterns($self, pattern_type=None, status=None, limit=50)", ""},
    {"VelmoraDB", "get_personality", RowKind::Method, "get_personality($self)", ""},
    {"VelmoraDB", "derive_personality", RowKind::Method, "derive_personality($self)", ""},
    {"VelmoraDB", "set_personality_trait", RowKind::Method, "set_personality_trait($self, name, score)", ""},
    {"VelmoraDB", "get_conflicts", RowKind::Method, "get_conflicts($self, status=None, conflict_type=None, entity=None, priority=None, namespace=None, limit=50)", ""},
    {"VelmoraDB", "get_conflict", RowKind::Method, "get_conflict($self, conflict_id)", ""},
    {"VelmoraDB", "resolve_conflict", RowKind::Method, "resolve_conflict($self, conflict_id, strategy, winner_rid=None, new_text=None, resolution_note=None)", ""},
    {"VelmoraDB", "dismiss_conflict", RowKind::Method, "dismiss_conflict($self, conflict_id, note=None)", ""},
    {"VelmoraDB", "scan_conflicts", RowKind::Method, "scan_conflicts($self)", ""},
    {"TenantManager", "TenantManager", RowKind::Constructor, "TenantManager(base_dir, embedding_dim=384)", "Python multi-tenant manager. Creates isolated PyVelmoraDB instances per tenant.\n\nEach tenant gets a separate SQLite database file under `base_dir/`.\nOptional per-tenant encryption keys provide defense-in-depth.\n\nUsage:\n    mgr = TenantManager(\"/data/tenants\", embedding_dim=384)\n    mgr.register_tenant(\"acme\", encryption_key=os.urandom(32))\n    db = mgr.get(\"acme\", embedder=my_embedder)\n    db.record(...)"},
    {"TenantManager", "register_tenant", RowKind::Method, "register_tenant($self, tenant_id, encryption_key=None, embedding_dim=None)", "Register a tenant with optional encryption key and embedding dimension."},
    {"TenantManager", "get", RowKind::Method, "get($self, tenant_id, embedder=None)", "Get a VelmoraDB object for a tenant.\n\nWhile an object returned for the tenant is still open, the next call shares its engine (one\nset of connections, caches and background threads per tenant file); otherwise the call opens\nthe tenant's DB file, creating it when missing. If the tenant has a registered encryption key,\nthe DB is opened encrypted; a registration changed while objects are open raises ValueError.\nAn embedder given is checked against the embedder identity the database records."},
    {"TenantManager", "discovered_tenants", RowKind::Method, "discovered_tenants($self)", "List all tenant DB files discovered in the base directory."},
    {"Trigger", "trigger_type", RowKind::Getter, "", ""},
    {"Trigger", "reason", RowKind::Getter, "", ""},
    {"Trigger", "urgency", RowKind::Getter, "", ""},
    {"Trigger", "source_rids", RowKind::Getter, "", ""},
    {"Trigger", "suggested_action", RowKind::Getter, "", ""},
    {"Trigger", "context", RowKind::Getter, "", ""},
    {"ConnectionProxy", "execute", RowKind::Method, "execute($self, sql, params=None)", ""},
    {"ConnectionProxy", "executescript", RowKind::Method, "executescript($self, sql)", ""},
    {"ConnectionProxy", "commit", RowKind::Method, "commit($self)", ""},
    {"CursorProxy", "fetchall", RowKind::Method, "fetchall($self)", ""},
    {"CursorProxy", "fetchone", RowKind::Method, "fetchone($self)", ""},
    {"CursorProxy", "rowcount", RowKind::Getter, "", ""},
};

// Not recursive: docstring_of and params_of both take it, so neither may be called while it is
// held. find_row takes no lock, which is why params_of can call it from inside its own locked
// section. The lock covers the two pointers as well as the maps behind them, since the maps are
// created on first use.
std::mutex g_cache_mu;  // guards g_params and g_docs (first use can come from any thread)
// Keyed by owned copies of class and name, so a lookup may pass views of short-lived strings. The
// class is part of the key because names repeat: "get" is a method of both VelmoraDB and
// TenantManager, with different parameters. A plain pointer starts as null without any start-up
// code and has no destructor at exit, so a spec that an entry refers to isn't torn down while
// calls can still arrive.
std::map<std::pair<std::string, std::string>, ParamSpec>* g_params = nullptr;
// Keyed by the address of the row, which identifies it because kRows is a static array that never
// moves. The strings are owned here, and method and attribute definitions point straight into
// them, so an entry must not be erased or changed once it is in the map.
std::map<const MethodRow*, std::string>* g_docs = nullptr;

}  // namespace

// The span views static storage, so it and the rows in it stay valid for the whole process and may
// be kept by the caller. Row addresses taken from it are the ones docstring_of uses as keys.
std::span<const MethodRow> method_table() { return kRows; }

// Scans the table from the top and compares class and name in full, so "record" does not match the
// row of "record_text". The first match wins, so a second row with the same class and name would
// never be found here; keep the pair unique. The scan is linear, which is acceptable because
// params_of caches what it derives from the result.
const MethodRow* find_row(std::string_view cls, std::string_view name) {
  for (const MethodRow& row : kRows) {
    // Both parts have to match. A constructor row carries the class name in both fields, so
    // ("VelmoraDB", "VelmoraDB") finds the constructor, while ("module", "VelmoraDB") finds
    // nothing.
    if (cls == row.cls && name == row.name) return &row;
  }
  // No error is reported and no Python exception is set here. The caller decides what a missing
  // row means; params_of and row_or_die both treat it as fatal.
  return nullptr;
}

// Builds the text on the first request for a row and returns a pointer into the cached string
// afterwards. The pointer stays valid for the process, which the definition arrays rely on, since
// they store it without a copy. Pass a row of kRows itself and not a copy of one: the cache goes
// by address, so a copy would get an entry of its own, and a later object at the same address
// would be given that old text.
const char* docstring_of(const MethodRow& row) {
  // Held until the function returns, so two threads asking for the same row can't both build its
  // text, and no thread sees the map halfway through an insertion.
  std::lock_guard lock(g_cache_mu);
  if (g_docs == nullptr) g_docs = new std::map<const MethodRow*, std::string>();  // lives for the process
  auto it = g_docs->find(&row);
  // An empty docstring is cached like a longer one, so a row without text is also worked out just
  // once.
  if (it == g_docs->end()) {
    std::string doc;
    // Attributes have no call signature to show, so a getter gets its plain text. The second test
    // covers a row of another kind whose signature is empty: without it the text would begin with
    // the separator and have no signature in front of it.
    if (row.kind == RowKind::Getter || row.signature[0] == '\0') {
      doc = row.doc;
    } else {
      // CPython splits a docstring of the form "name(...)", newline, "--", blank line, text: the
      // first part becomes __text_signature__, which inspect.signature() reads, and the rest
      // becomes __doc__. For "embed" the string starts with "embed($self, text)", then the
      // separator, then "Embed text using the configured embedder." The separator has to match to
      // the character, and the signature has to begin with the method's own name, or the whole
      // string is shown as ordinary documentation. A row with an empty doc, such as "stats", still
      // publishes its signature this way.
      doc = std::string(row.signature) + "\n--\n\n" + row.doc;
    }
    // The lookup just above missed and the lock is still held, so this insertion can't meet an
    // existing key. The string is moved into the map node, and map nodes keep their place when
    // others are added, so pointers handed out earlier stay good.
    it = g_docs->emplace(&row, std::move(doc)).first;
  }
  // Null is how a definition says that it has no documentation. The attributes of Trigger take
  // this path, having neither signature nor doc, and Python then shows None for their __doc__
  // instead of an empty string. The C string belongs to the cache and must not be freed.
  return it->second.empty() ? nullptr : it->second.c_str();
}

// Parses the signature of a row once and returns the cached spec from then on. The reference
// outlives the lock and the call: map nodes don't move and no entry is removed here, so
// method_entry and its siblings can bind a static reference to it and skip the lock and the lookup
// on later calls. Treat the spec as read-only, because calls on different threads share it.
const ParamSpec& params_of(std::string_view cls, std::string_view name) {
  // Covers the search, the parse and the insertion together, so a signature is not parsed twice by
  // threads that make the first call at the same time. parse_signature therefore runs with the
  // lock held and must not come back into params_of or docstring_of, which would wait for this
  // same lock.
  std::lock_guard lock(g_cache_mu);
  if (g_params == nullptr) g_params = new std::map<std::pair<std::string, std::string>, ParamSpec>();
  // The views are copied into owned strings because the key may stay in the map long after the
  // caller's text is gone. The copies also serve the error line and the qualified name further
  // down.
  auto key = std::make_pair(std::string(cls), std::string(name));
  auto it = g_params->find(key);
  // The table is consulted just on a miss. If parsing throws, nothing has been inserted and the
  // guard releases the mutex, so the next call for this name starts over instead of finding a
  // half-made entry.
  if (it == g_params->end()) {
    const MethodRow* row = find_row(cls, name);
    // The function returns a reference, so it has no value that could mean "not found", and it
    // sets no Python error. An entry whose class or name doesn't match its row exactly ends up
    // here: for a method when its definition is built, for an attribute when it is first read.
    if (row == nullptr) {
      // A binding entry without its table row is a build fault; stop at once, saying which.
      diag::stderr_line(fmt::format("velmoradb: no method-table row for {}.{}", key.first, key.second));
      std::abort();
    }
    // Follows Python's own naming: functions of a module and classes go by their bare name,
    // members by class and name. ("module", "consolidate") gives "consolidate", ("VelmoraDB",
    // "recall") gives "VelmoraDB.recall", and the constructor gives "VelmoraDB", where the general
    // rule would have made it "VelmoraDB.VelmoraDB".
    const std::string qual =
        (cls == "module" || row->kind == RowKind::Constructor) ? std::string(name) : key.first + "." + key.second;
    // Getter rows come through here too, because getter_entry runs noargs_entry, which asks for a
    // spec before it does anything else. parse_signature therefore has to accept the empty
    // signature those rows carry and return a spec without parameters.
    it = g_params->emplace(key, parse_signature(qual, row->signature)).first;
  }
  // The lock is released on return, after the reference has been formed. Reading the spec without
  // the lock is sound because an entry isn't written again once it is in the map.
  return it->second;
}

// Decides how an entry borrows its receiver for the length of a call. The mode is not a column of
// the table but is chosen here by name, and a name that isn't listed falls through to Shared
// without any check against kRows. So a method that replaces or gives up state which other calls
// on the same object may be using has to be added here, and renaming a listed method means
// changing its string here too. The entry templates keep the answer in a static, so it must depend
// on nothing but the two names.
BorrowMode borrow_mode_of(std::string_view cls, std::string_view name) {
  // These three replace the embedder or close the engine under the object, so they can't overlap
  // another call on the same object. For example, "close" gives Exclusive while "embed" gives
  // Shared, which lets several embed calls run side by side but not during a close. The class is
  // compared as well, so a "close" on some other class would not be caught by this line.
  if (cls == "VelmoraDB" && (name == "set_embedder" || name == "set_embedder_named" || name == "close"))
    return BorrowMode::Exclusive;
  // Registration changes what the manager holds about its tenants, while "get" and
  // "discovered_tenants" stay shared. A register_tenant call therefore can't run in the middle of
  // a "get" on the same manager.
  if (cls == "TenantManager" && name == "register_tenant") return BorrowMode::Exclusive;
  // Static methods and module functions never ask: their entries pass Shared as a filler, and
  // run_bound takes no borrow when there is no receiver.
  return BorrowMode::Shared;
}

namespace {

// For callers that can't go on without the row. It does the same lookup as find_row, but turns a
// miss into a message and an abort, so the reference it returns always points into kRows. It needs
// no lock and caches nothing.
const MethodRow& row_or_die(std::string_view cls, std::string_view name) {
  const MethodRow* row = find_row(cls, name);
  // The message names class and entry, for instance "velmoradb: entry VelmoraDB.foo has no
  // method-table row" for an entry called "foo". It goes out before the abort, since nothing after
  // that call can still report which binding was at fault.
  if (row == nullptr) {
    diag::stderr_line(fmt::format("velmoradb: entry {}.{} has no method-table row", cls, name));
    std::abort();
  }
  // Refers to the static table and not to a local copy, so the result can be kept, or passed to
  // docstring_of, whose cache goes by address.
  return *row;
}

}  // namespace

// Joins the rows of one class, or of "module", with the entry functions bound for it and returns
// the array that the interpreter reads up to its null terminator. Names, flags and documentation
// come from the row; just the function pointer comes from the entry. A row without an entry
// produces no definition, whereas an entry without a row aborts. Looking up the parameters here
// also means that the signatures of the bound methods are parsed while the array is built and not
// on their first call.
PyMethodDef* build_methods(std::string_view cls, std::span<const MethodEntry> entries) {
  // CPython's method objects keep a pointer to their PyMethodDef and don't copy it, so the array
  // has to outlive the methods made from it. A local vector would be destroyed on return and leave
  // those pointers dangling.
  auto* defs = new std::vector<PyMethodDef>();  // lives for the process, like the type
  // Table order, so that dir() and help() list methods as the interface does.
  for (const MethodRow& row : kRows) {
    // Constructors and getters are left out: a constructor is not a method of its class, and
    // getters are collected by build_getsets into an array of another type. The three kinds that
    // remain can share one test because the class has already separated them: Function rows appear
    // under "module", Method and Static rows under the classes.
    if (cls != row.cls || (row.kind != RowKind::Method && row.kind != RowKind::Static && row.kind != RowKind::Function))
      continue;
    // The scan goes on after a match, so a name given twice in `entries` would yield two
    // definitions. Keep the names in one list unique.
    for (const MethodEntry& e : entries) {
      // Compares the characters and not the pointers, since the two names are separate literals.
      // Both must be null-terminated and neither may be null.
      if (std::strcmp(e.name, row.name) != 0) continue;
      int flags = 0;
      // Takes the cache lock and releases it again before returning. docstring_of takes the same
      // lock further down, so the two calls have to stay one after the other and can't be nested.
      const ParamSpec& params = params_of(cls, row.name);
      // The flags tell the interpreter which argument list to call the entry with, so they have to
      // agree with the template behind e.fn. "tuning_fingerprint()" has no parameters and gets
      // METH_NOARGS, which calls a function of two arguments such as function_noargs_entry.
      // "consolidate(db, ...)" gets fast call with keywords, which passes four: receiver, argument
      // array, count and keyword names. Giving a row its first parameter, or taking away its last,
      // therefore means binding the other template as well. Nothing at compile time ties the two
      // together.
      flags = params.names.empty() ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS);
      // METH_STATIC is a modifier and not a calling convention, so it is added to whichever one
      // was chosen: "generate_pack_keypair()" ends up as METH_NOARGS with METH_STATIC, "sign_pack"
      // as fast call with keywords and METH_STATIC. CPython accepts the flag on methods of a type
      // but rejects it on functions of a module, so Function rows must not get it.
      if (row.kind == RowKind::Static) flags |= METH_STATIC;
      // The cast puts entries of different signatures into one field, and the interpreter casts
      // back according to the flags before it calls. The name is a literal of the table and the
      // documentation belongs to the docstring cache, so both pointers last as long as the array
      // does.
      defs->push_back(PyMethodDef{row.name, reinterpret_cast<PyCFunction>(e.fn), flags, docstring_of(row)});
    }
  }
  // Goes through the entries this time, because the loop above starts from the rows and would pass
  // over an entry that matches none of them. A misspelt name, say "recal" for "recall", would
  // otherwise leave the class without that method and give no sign of it.
  for (const MethodEntry& e : entries) (void)row_or_die(cls, e.name);
  // The interpreter walks the array until it meets a null name, so this has to be the last
  // element. With no entries the array is this element alone, which is a valid empty table.
  defs->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  // Taken after the last push_back, since growth may move the elements and would leave an earlier
  // pointer dangling. From here on the vector is reachable just through this array, so it can't be
  // extended any more, and the caller must not free it.
  return defs->data();
}

// The counterpart of build_methods for attributes, with the same pairing by class and name, the
// same table order and the same lifetime rules for the result. It doesn't look up parameters, so
// the spec of a getter is made when the attribute is first read, through noargs_entry.
PyGetSetDef* build_getsets(std::string_view cls, std::span<const MethodEntry> entries) {
  // Never freed, because the attribute descriptors CPython creates point back at their PyGetSetDef
  // for as long as the type exists.
  auto* defs = new std::vector<PyGetSetDef>();
  for (const MethodRow& row : kRows) {
    // Getter rows of this class and nothing else. For CursorProxy that leaves "rowcount";
    // "fetchall" and "fetchone" are methods and go through build_methods.
    if (cls != row.cls || row.kind != RowKind::Getter) continue;
    for (const MethodEntry& e : entries) {
      // As with methods, matching is by the text of the name and doesn't stop at the first hit, so
      // a name belongs in `entries` once.
      if (std::strcmp(e.name, row.name) != 0) continue;
      // The null setter is what makes the attribute read-only: Python raises AttributeError on
      // assignment or deletion. The last field is the closure that CPython passes back to the
      // getter; it is null because getter_entry ignores it and gets its binding from the template
      // argument. An entry used here needs that (self, closure) form and not the form of a method
      // entry.
      defs->push_back(PyGetSetDef{row.name, reinterpret_cast<getter>(e.fn), nullptr, docstring_of(row), nullptr});
    }
  }
  // An all-null element ends the array, as the null name does for methods, so it has to come after
  // the last attribute. A class without getters gets this element alone.
  defs->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  // As in build_methods, the pointer is read once the vector has stopped growing, and the array
  // behind it stays with the process.
  return defs->data();
}

}  // namespace velmoradb::py
