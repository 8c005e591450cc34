#include "engine/store/schema.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/store/schema_internal.hpp"

namespace velmoradb {
namespace schema_tables {

// Table definitions shared by the base schema and the migration that first creates the table,
// so that a migrated store and a fresh one get the same shape. A table that a later migration
// widens is created by its first migration in the narrower form of its time instead (see the
// migration texts; the claims rebuild is the exception, for the reason given there), and the
// base schema holds the widest form.

constexpr std::string_view kMeta = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Every index below costs each write of a row one more b-tree page, so each one serves a query
// that reads by it (docs/internals.md lists them with their plans). idx_memories_session leads
// with the namespace and so serves the namespace filters too; kind and drive_id are indexed
// only where set, which the equality filters on them imply.
constexpr std::string_view kMemories = R"sql(
CREATE TABLE IF NOT EXISTS memories (
  rid TEXT PRIMARY KEY,
  type TEXT NOT NULL DEFAULT 'episodic',
  text TEXT NOT NULL,
  embedding BLOB,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  importance REAL NOT NULL DEFAULT 0.5,
  half_life REAL NOT NULL DEFAULT 604800.0,
  last_access REAL NOT NULL,
  access_count INTEGER NOT NULL DEFAULT 0,
  valence REAL NOT NULL DEFAULT 0.0,
  consolidated_into TEXT,
  consolidation_status TEXT DEFAULT 'active',
  storage_tier TEXT NOT NULL DEFAULT 'hot',
  metadata TEXT DEFAULT '{}',
  namespace TEXT NOT NULL DEFAULT 'default',
  certainty REAL NOT NULL DEFAULT 0.8,
  domain TEXT NOT NULL DEFAULT 'general',
  source TEXT NOT NULL DEFAULT 'user',
  emotional_state TEXT,
  session_id TEXT,
  due_at REAL,
  temporal_kind TEXT,
  tombstone_reason TEXT,
  created_at_unix_micros INTEGER NOT NULL DEFAULT 0,
  embedding_model TEXT,
  prior_rid TEXT,
  resolution_kind TEXT,
  dismissal_reason TEXT,
  confidence_at_write REAL,
  embedding_new BLOB,
  embedding_new_model TEXT,
  embedding_generation INTEGER,
  confidence_basis TEXT,
  idempotency_key TEXT,
  origin_actor TEXT,
  kind TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL,
  drive_id TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency ON memories(origin_actor, namespace, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(type);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC);
CREATE INDEX IF NOT EXISTS idx_memories_consolidation ON memories(consolidation_status);
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind) WHERE kind IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id) WHERE drive_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
)sql";

// The full-text index holds whatever memories.text holds (the sealed text on an encrypted
// store). The delete trigger must run BEFORE the row goes: an external-content table needs the
// old text to remove its tokens, and a mismatch corrupts the index silently.
constexpr std::string_view kMemoriesFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid);
)sql";

// The insert trigger as the migration that first made the full-text index created it, before
// the hold below existed (that migration runs before the base schema makes the hold's table).
constexpr std::string_view kMemoriesFtsFirstInsertTrigger = R"sql(
CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
  INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

constexpr std::string_view kMemoriesFtsChangeTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS memories_fts_delete BEFORE DELETE ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF text ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

// A writer that inserts many memories in one transaction may hold their full-text rows back
// (store/full_text_hold.hpp): while memories_fts_hold has a row, the insert trigger writes
// nothing, and the holder writes the rows of everything inserted meanwhile in one statement
// before its commit. FTS5 flushes its pending terms at every later write statement of the
// transaction that opens a statement journal, so one row per insert statement makes one segment
// per memory (and the merges after them). The hold's row never commits: every other writer,
// this engine's own and any other program's, finds the table empty and the trigger as it always
// was.
constexpr std::string_view kMemoriesFtsHold = R"sql(
CREATE TABLE IF NOT EXISTS memories_fts_hold (holder INTEGER PRIMARY KEY);
)sql";

constexpr std::string_view kMemoriesFtsInsertTrigger = R"sql(
CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories WHEN NOT EXISTS (SELECT 1 FROM memories_fts_hold) BEGIN
  INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

constexpr std::string_view kMemoryChunks = R"sql(
CREATE TABLE IF NOT EXISTS memory_chunks (
  rid TEXT NOT NULL,
  chunk_idx INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY (rid, chunk_idx)
);
)sql";

constexpr std::string_view kReembedEvents = R"sql(
CREATE TABLE IF NOT EXISTS reembed_events (
  generation INTEGER NOT NULL,
  phase TEXT NOT NULL,
  timestamp REAL NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation);
)sql";

// The partial index on pending rows must exist on fresh stores too: the materializer polls
// "WHERE applied = 0 ORDER BY hlc, op_id" constantly, and without it each poll scans history.
// The rows live in oplog_rows; `oplog` is the view every reader reads them through (below).
// payload_form 1 marks a `record` payload stored without the keys that hold their default
// value and without its rid (the row's target_rid): the view puts them back. The indexes name the
// table quoted, as the rename of an older store's table leaves their text.
constexpr std::string_view kOplog = R"sql(
CREATE TABLE IF NOT EXISTS oplog_rows (
  op_id TEXT PRIMARY KEY,
  op_type TEXT NOT NULL,
  timestamp REAL NOT NULL,
  target_rid TEXT,
  payload TEXT NOT NULL DEFAULT '{}',
  actor_id TEXT DEFAULT 'local',
  hlc BLOB,
  embedding_hash BLOB,
  origin_actor TEXT NOT NULL DEFAULT 'local',
  applied INTEGER NOT NULL DEFAULT 1,
  embedding BLOB,
  embedding_model TEXT,
  applied_generation INTEGER,
  payload_form INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_oplog_target ON "oplog_rows"(target_rid);
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON "oplog_rows"(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON "oplog_rows"(hlc, op_id) WHERE applied = 0;
)sql";

constexpr std::string_view kIdempotencyClaims = R"sql(
CREATE TABLE IF NOT EXISTS idempotency_claims (
  origin_actor TEXT NOT NULL,
  namespace TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  rid TEXT NOT NULL,
  payload_digest BLOB NOT NULL,
  op_id TEXT NOT NULL,
  route TEXT NOT NULL,
  generation INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (origin_actor, namespace, idempotency_key)
);
)sql";

constexpr std::string_view kSyncPeers = R"sql(
CREATE TABLE IF NOT EXISTS sync_peers (
  peer_actor TEXT PRIMARY KEY,
  last_synced_hlc BLOB NOT NULL,
  last_synced_op_id TEXT NOT NULL,
  last_sync_time REAL NOT NULL
);
)sql";

constexpr std::string_view kReplicationApplyLog = R"sql(
CREATE TABLE IF NOT EXISTS replication_apply_log (
  rid TEXT PRIMARY KEY,
  op_type TEXT NOT NULL,
  source_actor TEXT NOT NULL,
  applied_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor ON replication_apply_log(source_actor, applied_at);
)sql";

constexpr std::string_view kRecallImpressions = R"sql(
CREATE TABLE IF NOT EXISTS recall_impressions (
  episode_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  rank INTEGER NOT NULL,
  f_similarity REAL NOT NULL,
  f_decay REAL NOT NULL,
  f_recency REAL NOT NULL,
  f_importance REAL NOT NULL,
  f_valence REAL NOT NULL,
  keyword_boosted INTEGER NOT NULL DEFAULT 0,
  score REAL NOT NULL,
  weight_generation INTEGER NOT NULL,
  namespace TEXT,
  query_hash TEXT,
  created_at REAL NOT NULL,
  PRIMARY KEY (episode_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_impressions_rid ON recall_impressions(rid, created_at);
CREATE INDEX IF NOT EXISTS idx_impressions_created ON recall_impressions(created_at);
)sql";

constexpr std::string_view kRankingLabels = R"sql(
CREATE TABLE IF NOT EXISTS ranking_labels (
  label_id TEXT PRIMARY KEY,
  episode_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('explicit', 'rejected_refine', 'caller_used')),
  polarity INTEGER NOT NULL CHECK (polarity IN (-1, 1)),
  weight REAL NOT NULL,
  created_at REAL NOT NULL,
  UNIQUE (episode_id, rid, source)
);
CREATE INDEX IF NOT EXISTS idx_ranking_labels_created ON ranking_labels(created_at);
)sql";

constexpr std::string_view kLabelRequests = R"sql(
CREATE TABLE IF NOT EXISTS label_requests (
  query_hash TEXT NOT NULL,
  rid TEXT NOT NULL,
  requested_at REAL NOT NULL,
  PRIMARY KEY (query_hash, rid)
);
)sql";

constexpr std::string_view kRecallDemand = R"sql(
CREATE TABLE IF NOT EXISTS recall_demand (
  namespace TEXT NOT NULL DEFAULT '',
  query_norm TEXT NOT NULL,
  sample_text TEXT NOT NULL,
  count INTEGER NOT NULL,
  sum_top_score REAL NOT NULL,
  sum_results INTEGER NOT NULL,
  last_seen REAL NOT NULL,
  PRIMARY KEY (namespace, query_norm)
);
CREATE INDEX IF NOT EXISTS idx_recall_demand_count ON recall_demand(count);
)sql";

constexpr std::string_view kRecallFeedback = R"sql(
CREATE TABLE IF NOT EXISTS recall_feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  query_text TEXT,
  query_embedding BLOB,
  rid TEXT NOT NULL,
  feedback TEXT NOT NULL,
  score_at_retrieval REAL,
  rank_at_retrieval INTEGER,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_created ON recall_feedback(created_at);
)sql";

constexpr std::string_view kLearnedWeights = R"sql(
CREATE TABLE IF NOT EXISTS learned_weights (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  w_sim REAL NOT NULL DEFAULT 0.50,
  w_decay REAL NOT NULL DEFAULT 0.20,
  w_recency REAL NOT NULL DEFAULT 0.30,
  gate_tau REAL NOT NULL DEFAULT 0.25,
  alpha_imp REAL NOT NULL DEFAULT 0.80,
  keyword_boost REAL NOT NULL DEFAULT 0.31,
  updated_at REAL,
  feedback_count INTEGER DEFAULT 0,
  generation INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO learned_weights (id) VALUES (1);
)sql";

constexpr std::string_view kLearnedWeightsHistory = R"sql(
CREATE TABLE IF NOT EXISTS learned_weights_history (
  generation INTEGER PRIMARY KEY,
  weights_json TEXT NOT NULL,
  fitted_at REAL NOT NULL,
  train_loss REAL,
  validation_loss REAL,
  champion_validation_loss REAL,
  label_counts_json TEXT,
  distinct_queries INTEGER,
  swap_reason TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'superseded', 'rolled_back', 'rejected')),
  evidence_watermark REAL NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kRecordRevisions = R"sql(
CREATE TABLE IF NOT EXISTS record_revisions (
  revision_id TEXT PRIMARY KEY,
  rid TEXT NOT NULL,
  revision_num INTEGER NOT NULL,
  prior_text TEXT NOT NULL,
  prior_metadata TEXT NOT NULL,
  prior_importance REAL NOT NULL,
  prior_valence REAL NOT NULL,
  reason TEXT NOT NULL,
  applied_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL,
  prior_embedding_model TEXT,
  prior_embedding_hash BLOB,
  UNIQUE (rid, revision_num)
);
CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);
)sql";

constexpr std::string_view kRecordLinks = R"sql(
CREATE TABLE IF NOT EXISTS record_links (
  link_id TEXT PRIMARY KEY,
  source_rid TEXT NOT NULL,
  target_rid TEXT NOT NULL,
  link_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  selection_state TEXT NOT NULL DEFAULT 'selected',
  created_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL,
  UNIQUE (source_rid, target_rid, link_type)
);
CREATE INDEX IF NOT EXISTS idx_record_links_source ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target ON record_links(target_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel ON record_links(target_rid, link_type, selection_state, status);
CREATE INDEX IF NOT EXISTS idx_record_links_supersedes_created ON record_links(created_at) WHERE link_type = 'supersedes';
)sql";

constexpr std::string_view kEntities = R"sql(
CREATE TABLE IF NOT EXISTS entities (
  name TEXT PRIMARY KEY,
  entity_type TEXT DEFAULT 'unknown',
  first_seen REAL NOT NULL,
  last_seen REAL NOT NULL,
  mention_count INTEGER NOT NULL DEFAULT 1,
  metadata TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type);
)sql";

constexpr std::string_view kEntityAliases = R"sql(
CREATE TABLE IF NOT EXISTS entity_aliases (
  alias TEXT NOT NULL,
  canonical_name TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT 'default',
  source TEXT NOT NULL DEFAULT 'explicit',
  created_at REAL NOT NULL,
  PRIMARY KEY (alias, namespace)
);
CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);
)sql";

// The mentions are stored by integer keys: the memory's rowid (stable: the full-text index is
// keyed by it too) and the id of the mentioned name in mention_names, a dictionary that holds each
// name once. A mention row is then a few bytes in the primary key's b-tree (no rowid) and as many
// again in the name index, where the text columns cost the rid and the name twice. A mention of
// a rid that has no memory row (an engine link made before the memory, or one kept after its row
// went) waits in pending_mentions under the rid's text, and moves to the keyed rows when a memory
// of that rid is inserted; a deleted memory row's mentions move back there, so a later memory
// given the freed rowid starts with none. A name whose last mention goes stays in the dictionary.
constexpr std::string_view kMemoryMentions = R"sql(
CREATE TABLE IF NOT EXISTS mention_names (
  name_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS memory_mentions (
  memory_id INTEGER NOT NULL,
  name_id INTEGER NOT NULL,
  PRIMARY KEY (memory_id, name_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pending_mentions (
  memory_rid TEXT NOT NULL,
  name_id INTEGER NOT NULL,
  PRIMARY KEY (memory_rid, name_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_pending_mentions_name ON pending_mentions(name_id);
CREATE TRIGGER IF NOT EXISTS memory_mentions_memory_added AFTER INSERT ON memories BEGIN
  INSERT OR IGNORE INTO memory_mentions (memory_id, name_id) SELECT new.rowid, name_id FROM pending_mentions WHERE memory_rid = new.rid;
  DELETE FROM pending_mentions WHERE memory_rid = new.rid;
END;
CREATE TRIGGER IF NOT EXISTS memory_mentions_memory_deleted AFTER DELETE ON memories BEGIN
  INSERT OR IGNORE INTO pending_mentions (memory_rid, name_id) SELECT old.rid, name_id FROM memory_mentions WHERE memory_id = old.rowid;
  DELETE FROM memory_mentions WHERE memory_id = old.rowid;
END;
)sql";

// The mentions by name. Apart from the tables above because the move of an older store's mentions
// builds it once after the copy: one sort of the keys, where an index kept during the copy takes
// a random b-tree insert per row.
constexpr std::string_view kMemoryMentionsNameIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_memory_mentions_name ON memory_mentions(name_id);
)sql";

// memory_entities (memory_rid, entity_name) as a view over the keyed mentions, writable: an insert
// adds the name to the dictionary and the row by keys, a delete removes the row, an update is
// both. A NULL is refused with the table's own message, and so is a rid no memory has (such a
// row would not read back); the conflict clause of the outer statement, INSERT OR IGNORE
// included, governs a duplicate. One join, no compound: the planner flattens it into the
// statements that read it, which keep their index searches. Pending mentions are not in it (no
// reader of the view joins a memory it could not find). The engine's own writers go to the
// tables directly (an insert through a view reports no changed row).
constexpr std::string_view kMemoryEntitiesView = R"sql(
CREATE VIEW IF NOT EXISTS memory_entities AS
  SELECT m.rid AS memory_rid, n.name AS entity_name
  FROM memory_mentions x JOIN memories m ON m.rowid = x.memory_id JOIN mention_names n ON n.name_id = x.name_id;
CREATE TRIGGER IF NOT EXISTS memory_entities_insert INSTEAD OF INSERT ON memory_entities BEGIN
  SELECT RAISE(ABORT, 'NOT NULL constraint failed: memory_entities.memory_rid') WHERE new.memory_rid IS NULL;
  SELECT RAISE(ABORT, 'NOT NULL constraint failed: memory_entities.entity_name') WHERE new.entity_name IS NULL;
  SELECT RAISE(ABORT, 'memory_entities: no memory has this memory_rid')
    WHERE NOT EXISTS (SELECT 1 FROM memories WHERE rid = new.memory_rid);
  INSERT OR IGNORE INTO mention_names (name) VALUES (new.entity_name);
  INSERT INTO memory_mentions (memory_id, name_id)
    SELECT m.rowid, n.name_id FROM memories m, mention_names n WHERE m.rid = new.memory_rid AND n.name = new.entity_name;
END;
CREATE TRIGGER IF NOT EXISTS memory_entities_delete INSTEAD OF DELETE ON memory_entities BEGIN
  DELETE FROM memory_mentions WHERE memory_id = (SELECT rowid FROM memories WHERE rid = old.memory_rid)
    AND name_id = (SELECT name_id FROM mention_names WHERE name = old.entity_name);
END;
CREATE TRIGGER IF NOT EXISTS memory_entities_update INSTEAD OF UPDATE ON memory_entities BEGIN
  SELECT RAISE(ABORT, 'NOT NULL constraint failed: memory_entities.memory_rid') WHERE new.memory_rid IS NULL;
  SELECT RAISE(ABORT, 'NOT NULL constraint failed: memory_entities.entity_name') WHERE new.entity_name IS NULL;
  SELECT RAISE(ABORT, 'memory_entities: no memory has this memory_rid')
    WHERE NOT EXISTS (SELECT 1 FROM memories WHERE rid = new.memory_rid);
  DELETE FROM memory_mentions WHERE memory_id = (SELECT rowid FROM memories WHERE rid = old.memory_rid)
    AND name_id = (SELECT name_id FROM mention_names WHERE name = old.entity_name);
  INSERT OR IGNORE INTO mention_names (name) VALUES (new.entity_name);
  INSERT INTO memory_mentions (memory_id, name_id)
    SELECT m.rowid, n.name_id FROM memories m, mention_names n WHERE m.rid = new.memory_rid AND n.name = new.entity_name;
END;
)sql";

constexpr std::string_view kPropositions = R"sql(
CREATE TABLE IF NOT EXISTS propositions (
  proposition_id TEXT PRIMARY KEY,
  src TEXT NOT NULL,
  rel_type TEXT NOT NULL,
  dst TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT 'default',
  created_at REAL NOT NULL,
  UNIQUE (src, rel_type, dst, namespace)
);
CREATE INDEX IF NOT EXISTS idx_propositions_src ON propositions(src);
CREATE INDEX IF NOT EXISTS idx_propositions_dst ON propositions(dst);
CREATE INDEX IF NOT EXISTS idx_propositions_rel ON propositions(rel_type);
)sql";

// The claim columns as one list, used by the base table and by the rebuild that replaces the
// relation table's old uniqueness rule.
#define VDB_CLAIMS_COLUMNS                                       \
  "  claim_id TEXT PRIMARY KEY,\n"                               \
  "  src TEXT NOT NULL,\n"                                       \
  "  dst TEXT NOT NULL,\n"                                       \
  "  rel_type TEXT NOT NULL,\n"                                  \
  "  weight REAL NOT NULL DEFAULT 1.0,\n"                        \
  "  created_at REAL NOT NULL,\n"                                \
  "  tombstoned INTEGER NOT NULL DEFAULT 0,\n"                   \
  "  polarity INTEGER NOT NULL DEFAULT 1,\n"                     \
  "  modality TEXT NOT NULL DEFAULT 'asserted',\n"               \
  "  valid_from REAL,\n"                                         \
  "  valid_to REAL,\n"                                           \
  "  extractor TEXT NOT NULL DEFAULT 'manual',\n"                \
  "  extractor_version TEXT,\n"                                  \
  "  confidence_band TEXT NOT NULL DEFAULT 'medium',\n"          \
  "  source_memory_rid TEXT,\n"                                  \
  "  span_start INTEGER,\n"                                      \
  "  span_end INTEGER,\n"                                        \
  "  namespace TEXT NOT NULL DEFAULT 'default',\n"               \
  "  proposition_id TEXT REFERENCES propositions(proposition_id),\n" \
  "  regime_tag TEXT NOT NULL DEFAULT 'default',\n"              \
  "  self_generated INTEGER NOT NULL DEFAULT 0,\n"               \
  "  source_lineage TEXT NOT NULL DEFAULT '[]',\n"               \
  "  modality_signal TEXT NOT NULL DEFAULT 'text',\n"            \
  "  UNIQUE (src, dst, rel_type, extractor, polarity, namespace)\n"

constexpr std::string_view kClaimsColumns = VDB_CLAIMS_COLUMNS;

constexpr std::string_view kClaims =
    "\nCREATE TABLE IF NOT EXISTS claims (\n" VDB_CLAIMS_COLUMNS ");\n"
    "CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);\n"
    "CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);\n"
    "CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);\n";

#undef VDB_CLAIMS_COLUMNS

// The older name of the claims table, kept as a read-only view for readers that still use it.
constexpr std::string_view kEdgesView = R"sql(
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
)sql";

constexpr std::string_view kMobilityState = R"sql(
CREATE TABLE IF NOT EXISTS mobility_state (
  proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
  regime TEXT NOT NULL DEFAULT 'default',
  snapshot_ts REAL NOT NULL,
  support_mass REAL,
  attack_mass REAL,
  source_diversity REAL,
  effective_independence REAL,
  temporal_coherence REAL,
  transportability REAL,
  mutability REAL,
  load_bearingness REAL,
  modality_consilience REAL,
  self_gen_local REAL,
  self_gen_ancestral REAL,
  contamination_risk REAL,
  novelty_isolation REAL,
  tier_write_components TEXT NOT NULL DEFAULT '[]',
  tier_read_components TEXT NOT NULL DEFAULT '[]',
  tier_bg_components TEXT NOT NULL DEFAULT '[]',
  formula_version INTEGER NOT NULL DEFAULT 1,
  content_hash TEXT NOT NULL DEFAULT '',
  live_claim_count INTEGER NOT NULL DEFAULT 0,
  state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
  computed_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);
)sql";

constexpr std::string_view kContestState = R"sql(
CREATE TABLE IF NOT EXISTS contest_state (
  proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
  regime TEXT NOT NULL DEFAULT 'default',
  support_mass REAL NOT NULL DEFAULT 0.0,
  attack_mass REAL NOT NULL DEFAULT 0.0,
  support_effective_independence REAL NOT NULL DEFAULT 0.0,
  attack_effective_independence REAL NOT NULL DEFAULT 0.0,
  support_distinct_source_count INTEGER NOT NULL DEFAULT 0,
  attack_distinct_source_count INTEGER NOT NULL DEFAULT 0,
  same_source_opposite_polarity_count INTEGER NOT NULL DEFAULT 0,
  same_artifact_extractor_polarity_conflict_count INTEGER NOT NULL DEFAULT 0,
  temporal_overlap_conflict_count INTEGER NOT NULL DEFAULT 0,
  temporal_separable_opposition_count INTEGER NOT NULL DEFAULT 0,
  referent_schema_heterogeneity_count INTEGER NOT NULL DEFAULT 0,
  heuristic_flags INTEGER NOT NULL DEFAULT 0,
  derivation_version INTEGER NOT NULL DEFAULT 1,
  content_hash TEXT NOT NULL DEFAULT '',
  live_claim_count INTEGER NOT NULL DEFAULT 0,
  state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
  computed_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (proposition_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_contest_flags ON contest_state(heuristic_flags);
CREATE INDEX IF NOT EXISTS idx_contest_status ON contest_state(state_status);
)sql";

// The proposition model. No operation of the engine reads or writes these; they keep the file
// layout of stores already in use.
constexpr std::string_view kPropositionModel = R"sql(
CREATE TABLE IF NOT EXISTS variables (
  variable_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT 'default',
  value_space TEXT NOT NULL,
  scope TEXT NOT NULL,
  context_dims TEXT NOT NULL DEFAULT '[]',
  manipulable INTEGER NOT NULL DEFAULT 0,
  actionability TEXT,
  created_at REAL NOT NULL,
  UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_variables_ns ON variables(namespace);
CREATE INDEX IF NOT EXISTS idx_variables_scope ON variables(scope);
CREATE TABLE IF NOT EXISTS state_assertions (
  state_id TEXT PRIMARY KEY,
  variable_id TEXT NOT NULL REFERENCES variables(variable_id),
  value TEXT NOT NULL,
  valid_from REAL NOT NULL,
  valid_to REAL,
  context_values TEXT NOT NULL DEFAULT '{}',
  confidence_band TEXT NOT NULL DEFAULT 'medium',
  source TEXT NOT NULL,
  source_memory_rid TEXT,
  namespace TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_state_var ON state_assertions(variable_id);
CREATE INDEX IF NOT EXISTS idx_state_valid ON state_assertions(valid_from, valid_to);
CREATE INDEX IF NOT EXISTS idx_state_ns ON state_assertions(namespace);
CREATE TABLE IF NOT EXISTS rule_edges (
  rule_id TEXT PRIMARY KEY,
  parent_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
  child_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
  edge_type TEXT NOT NULL CHECK (edge_type IN ('causal_promotes', 'causal_inhibits', 'requires')),
  direction_confidence TEXT NOT NULL,
  lag_min_seconds REAL,
  lag_max_seconds REAL,
  persistence TEXT NOT NULL,
  scope TEXT NOT NULL,
  context_qualifier TEXT,
  source TEXT NOT NULL,
  source_evidence_rids TEXT NOT NULL DEFAULT '[]',
  namespace TEXT NOT NULL,
  tombstoned INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rule_parent ON rule_edges(parent_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_child ON rule_edges(child_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_type ON rule_edges(edge_type);
CREATE TABLE IF NOT EXISTS scenario_specs (
  spec_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  namespace TEXT NOT NULL,
  assumptions TEXT NOT NULL,
  created_by TEXT,
  engine_version TEXT,
  created_at REAL NOT NULL,
  UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_scenario_ns ON scenario_specs(namespace);
)sql";

// The mobility model's side tables (mobility_state itself is above).
constexpr std::string_view kMobilityModel = R"sql(
CREATE TABLE IF NOT EXISTS actor_profile (
  actor_id TEXT NOT NULL,
  actor_type TEXT NOT NULL CHECK (actor_type IN ('source', 'extractor', 'summarizer', 'cognitive_move', 'self_mode', 'agent')),
  regime TEXT NOT NULL DEFAULT 'default',
  corroboration_rate REAL,
  contradiction_hazard REAL,
  independence_contribution REAL,
  latency_p50_ms REAL,
  latency_p99_ms REAL,
  repairability REAL,
  bias_signature TEXT,
  value_alignment_risk REAL,
  last_updated REAL NOT NULL,
  update_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (actor_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_actor_type ON actor_profile(actor_type);
CREATE INDEX IF NOT EXISTS idx_actor_updated ON actor_profile(last_updated);
CREATE TABLE IF NOT EXISTS compression_artifact (
  artifact_id TEXT PRIMARY KEY,
  source_span_json TEXT NOT NULL,
  abstraction_operator TEXT NOT NULL,
  operator_version TEXT,
  known_omissions TEXT NOT NULL DEFAULT '[]',
  uncertainty_distortion REAL,
  dependency_impact REAL,
  reversibility_pointer TEXT NOT NULL,
  compression_drift_score REAL NOT NULL DEFAULT 0.0,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'demoted', 'expired', 'rebuilding')),
  namespace TEXT NOT NULL,
  created_at REAL NOT NULL,
  last_drift_check_at REAL
);
CREATE INDEX IF NOT EXISTS idx_compression_ns ON compression_artifact(namespace);
CREATE INDEX IF NOT EXISTS idx_compression_status ON compression_artifact(status);
)sql";

// The move model: an append-only log of reasoning moves with its edge, correction, registry,
// composition and profile tables.
constexpr std::string_view kMoveModel = R"sql(
CREATE TABLE IF NOT EXISTS move_events (
  move_id TEXT PRIMARY KEY,
  move_type TEXT NOT NULL,
  operator_version TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  context_regime TEXT NOT NULL DEFAULT 'default',
  observability TEXT NOT NULL CHECK (observability IN ('observed', 'self_reported', 'inferred')),
  inference_confidence REAL,
  inference_basis_json TEXT,
  dependencies_json TEXT NOT NULL DEFAULT '[]',
  cost_tokens INTEGER,
  cost_latency_ms INTEGER,
  cost_memory_reads INTEGER,
  yield_json TEXT NOT NULL DEFAULT '{}',
  posthoc_outcome TEXT CHECK (posthoc_outcome IN ('corroborated', 'retracted', 'harmful_side_effect')),
  posthoc_recorded_at REAL,
  expected_evaluation_horizon_ms INTEGER,
  mobility_state_hash_at_move TEXT,
  contest_state_hash_at_move TEXT,
  created_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_move_type_time ON move_events(move_type, created_at);
CREATE INDEX IF NOT EXISTS idx_move_actor_time ON move_events(actor_id, created_at);
CREATE INDEX IF NOT EXISTS idx_move_regime_time ON move_events(context_regime, created_at);
CREATE TABLE IF NOT EXISTS move_input_edge (
  move_id TEXT NOT NULL REFERENCES move_events(move_id),
  claim_id TEXT NOT NULL,
  input_role TEXT NOT NULL DEFAULT 'input',
  ordinal INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (move_id, claim_id, input_role)
);
CREATE INDEX IF NOT EXISTS idx_move_input_claim ON move_input_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_output_edge (
  move_id TEXT NOT NULL REFERENCES move_events(move_id),
  claim_id TEXT NOT NULL,
  output_role TEXT NOT NULL DEFAULT 'output',
  ordinal INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (move_id, claim_id, output_role)
);
CREATE INDEX IF NOT EXISTS idx_move_output_claim ON move_output_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_side_effect_edge (
  move_id TEXT NOT NULL REFERENCES move_events(move_id),
  claim_id TEXT NOT NULL,
  effect_kind TEXT NOT NULL,
  PRIMARY KEY (move_id, claim_id, effect_kind)
);
CREATE INDEX IF NOT EXISTS idx_move_side_effect_claim ON move_side_effect_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_correction_event (
  correction_id TEXT PRIMARY KEY,
  original_move_id TEXT NOT NULL REFERENCES move_events(move_id),
  corrected_move_type TEXT,
  corrected_operator_version TEXT,
  corrected_context_regime TEXT,
  correction_reason TEXT NOT NULL,
  corrected_by_actor_id TEXT NOT NULL,
  corrected_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_correction_original ON move_correction_event(original_move_id);
CREATE TABLE IF NOT EXISTS move_adversarial_instance (
  instance_id TEXT PRIMARY KEY,
  move_id TEXT NOT NULL REFERENCES move_events(move_id),
  status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'rejected')),
  discovered_via TEXT NOT NULL CHECK (discovered_via IN ('contradiction', 'retraction', 'calibration_signal', 'human_audit')),
  traced_root_cause TEXT,
  generalized_lesson TEXT,
  lesson_scope_json TEXT,
  curation_actor_id TEXT,
  discovered_at REAL NOT NULL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_adv_move ON move_adversarial_instance(move_id);
CREATE INDEX IF NOT EXISTS idx_adv_status ON move_adversarial_instance(status);
CREATE INDEX IF NOT EXISTS idx_adv_discovered_via ON move_adversarial_instance(discovered_via);
CREATE TABLE IF NOT EXISTS move_type_registry (
  move_type TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')),
  description TEXT,
  introduced_at REAL NOT NULL,
  deprecated_at REAL,
  default_expected_evaluation_horizon_ms INTEGER
);
CREATE TABLE IF NOT EXISTS inference_basis_registry (
  basis_type TEXT PRIMARY KEY,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated'))
);
CREATE TABLE IF NOT EXISTS move_composition_rule (
  rule_id TEXT PRIMARY KEY,
  left_move_type TEXT NOT NULL,
  right_move_type TEXT NOT NULL,
  left_operator_version TEXT,
  right_operator_version TEXT,
  context_regime TEXT,
  rule_kind TEXT NOT NULL CHECK (rule_kind IN ('commutative', 'non_commutative', 'idempotent', 'precondition_violation', 'approx_identity')),
  precondition_json TEXT,
  evidence_basis_json TEXT,
  provenance TEXT NOT NULL CHECK (provenance IN ('empirical', 'user_declared', 'inferred')),
  confidence REAL NOT NULL DEFAULT 0.5,
  created_at REAL NOT NULL,
  superseded_at REAL
);
CREATE INDEX IF NOT EXISTS idx_comp_rule_types ON move_composition_rule(left_move_type, right_move_type);
CREATE INDEX IF NOT EXISTS idx_comp_rule_regime ON move_composition_rule(context_regime);
CREATE TABLE IF NOT EXISTS move_type_profile (
  move_type TEXT NOT NULL,
  operator_version TEXT NOT NULL,
  context_regime TEXT NOT NULL,
  uses_count INTEGER NOT NULL DEFAULT 0,
  resolved_count INTEGER NOT NULL DEFAULT 0,
  corroborated_count INTEGER NOT NULL DEFAULT 0,
  retracted_count INTEGER NOT NULL DEFAULT 0,
  harmful_side_effect_count INTEGER NOT NULL DEFAULT 0,
  contradiction_introduction_rate REAL,
  avg_mobility_shift REAL,
  predictive_gain_avg REAL,
  calibration_gain_avg REAL,
  last_updated REAL NOT NULL DEFAULT 0.0,
  PRIMARY KEY (move_type, operator_version, context_regime)
);
)sql";

constexpr std::string_view kRelationPolicies = R"sql(
CREATE TABLE IF NOT EXISTS relation_policies (
  relation_type TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT '*',
  uniqueness_scope TEXT NOT NULL DEFAULT '["dst"]',
  overlap_allowed INTEGER NOT NULL DEFAULT 0,
  temporal_required INTEGER NOT NULL DEFAULT 0,
  missing_time_severity TEXT NOT NULL DEFAULT 'medium',
  qualifier_exceptions TEXT,
  PRIMARY KEY (relation_type, namespace)
);
)sql";

// A compact cognitive state graph; no operation of the engine uses it.
constexpr std::string_view kCognitiveGraph = R"sql(
CREATE TABLE IF NOT EXISTS cognitive_nodes (
  node_id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.5,
  activation REAL NOT NULL DEFAULT 0.0,
  salience REAL NOT NULL DEFAULT 0.5,
  persistence REAL NOT NULL DEFAULT 0.5,
  valence REAL NOT NULL DEFAULT 0.0,
  urgency REAL NOT NULL DEFAULT 0.0,
  novelty REAL NOT NULL DEFAULT 1.0,
  volatility REAL NOT NULL DEFAULT 0.1,
  provenance TEXT NOT NULL DEFAULT 'observed',
  evidence_count INTEGER NOT NULL DEFAULT 1,
  last_updated_ms INTEGER NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL,
  tombstoned INTEGER NOT NULL DEFAULT 0,
  hlc BLOB,
  origin_actor TEXT
);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_kind ON cognitive_nodes(kind);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_activation ON cognitive_nodes(activation);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_urgency ON cognitive_nodes(urgency);
CREATE TABLE IF NOT EXISTS cognitive_edges (
  src_id INTEGER NOT NULL,
  dst_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 0.5,
  confidence REAL NOT NULL DEFAULT 0.5,
  observation_count INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  last_confirmed_ms INTEGER NOT NULL,
  tombstoned INTEGER NOT NULL DEFAULT 0,
  hlc BLOB,
  origin_actor TEXT,
  PRIMARY KEY (src_id, dst_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_dst ON cognitive_edges(dst_id);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_kind ON cognitive_edges(kind);
CREATE TABLE IF NOT EXISTS cognitive_node_hwm (
  kind TEXT PRIMARY KEY,
  high_water_mark INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kConflicts = R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
  conflict_id TEXT PRIMARY KEY,
  conflict_type TEXT NOT NULL,
  priority TEXT NOT NULL DEFAULT 'medium',
  status TEXT NOT NULL DEFAULT 'open',
  memory_a TEXT NOT NULL,
  memory_b TEXT NOT NULL,
  entity TEXT,
  rel_type TEXT,
  detected_at REAL NOT NULL,
  detected_by TEXT NOT NULL,
  detection_reason TEXT NOT NULL,
  resolved_at REAL,
  resolved_by TEXT,
  strategy TEXT,
  winner_rid TEXT,
  resolution_note TEXT,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
CREATE INDEX IF NOT EXISTS idx_conflicts_type ON conflicts(conflict_type);
CREATE INDEX IF NOT EXISTS idx_conflicts_priority ON conflicts(priority);
CREATE INDEX IF NOT EXISTS idx_conflicts_entity ON conflicts(entity);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_a ON conflicts(memory_a);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_b ON conflicts(memory_b);
)sql";

constexpr std::string_view kSubstitution = R"sql(
CREATE TABLE IF NOT EXISTS substitution_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  conflict_mode TEXT NOT NULL DEFAULT 'exclusive',
  status TEXT NOT NULL DEFAULT 'active',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name);
CREATE TABLE IF NOT EXISTS substitution_members (
  id TEXT PRIMARY KEY,
  category_id TEXT NOT NULL REFERENCES substitution_categories(id),
  token_normalized TEXT NOT NULL,
  token_display TEXT NOT NULL,
  confidence REAL NOT NULL CHECK (confidence >= 0.0 AND confidence <= 1.0),
  source TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  context_hint TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL,
  UNIQUE (category_id, token_normalized)
);
CREATE INDEX IF NOT EXISTS idx_sub_members_token ON substitution_members(token_normalized);
CREATE INDEX IF NOT EXISTS idx_sub_members_category ON substitution_members(category_id);
CREATE INDEX IF NOT EXISTS idx_sub_members_source_status ON substitution_members(source, status);
)sql";

constexpr std::string_view kTriggerLog = R"sql(
CREATE TABLE IF NOT EXISTS trigger_log (
  trigger_id TEXT PRIMARY KEY,
  trigger_type TEXT NOT NULL,
  urgency REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT NOT NULL,
  suggested_action TEXT NOT NULL,
  source_rids TEXT NOT NULL DEFAULT '[]',
  context TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL,
  delivered_at REAL,
  acknowledged_at REAL,
  acted_at REAL,
  expires_at REAL,
  cooldown_key TEXT,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trigger_log_status ON trigger_log(status);
CREATE INDEX IF NOT EXISTS idx_trigger_log_type ON trigger_log(trigger_type);
CREATE INDEX IF NOT EXISTS idx_trigger_log_created ON trigger_log(created_at);
CREATE INDEX IF NOT EXISTS idx_trigger_log_cooldown ON trigger_log(cooldown_key);
CREATE INDEX IF NOT EXISTS idx_trigger_log_urgency ON trigger_log(urgency DESC);
)sql";

constexpr std::string_view kPatterns = R"sql(
CREATE TABLE IF NOT EXISTS patterns (
  pattern_id TEXT PRIMARY KEY,
  pattern_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  confidence REAL NOT NULL,
  description TEXT NOT NULL,
  evidence_rids TEXT NOT NULL DEFAULT '[]',
  entity_names TEXT NOT NULL DEFAULT '[]',
  context TEXT NOT NULL DEFAULT '{}',
  first_seen REAL NOT NULL,
  last_confirmed REAL NOT NULL,
  occurrence_count INTEGER NOT NULL DEFAULT 1,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_status ON patterns(status);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence DESC);
)sql";

// Normalized join tables for the JSON arrays trigger_log.source_rids, patterns.evidence_rids
// and patterns.entity_names, so that SQL can find triggers and patterns by memory or entity.
constexpr std::string_view kJoinTables = R"sql(
CREATE TABLE IF NOT EXISTS trigger_source_rids (
  trigger_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  PRIMARY KEY (trigger_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid);
CREATE TABLE IF NOT EXISTS pattern_evidence (
  pattern_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  PRIMARY KEY (pattern_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_pattern_evidence_rid ON pattern_evidence(rid);
CREATE TABLE IF NOT EXISTS pattern_entities (
  pattern_id TEXT NOT NULL,
  entity_name TEXT NOT NULL,
  PRIMARY KEY (pattern_id, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_pattern_entities_entity ON pattern_entities(entity_name);
)sql";

constexpr std::string_view kPersonalityTraits = R"sql(
CREATE TABLE IF NOT EXISTS personality_traits (
  trait_name TEXT PRIMARY KEY,
  score REAL NOT NULL DEFAULT 0.5,
  confidence REAL NOT NULL DEFAULT 0.0,
  sample_count INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0.0
);
INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at) VALUES ('warmth', 0.5, 0.0, 0, 0.0), ('depth', 0.5, 0.0, 0, 0.0), ('energy', 0.5, 0.0, 0, 0.0), ('attentiveness', 0.5, 0.0, 0, 0.0);
)sql";

// A set-union CRDT: rows are only ever added, and two consolidations of one source both stay.
constexpr std::string_view kConsolidationMembers = R"sql(
CREATE TABLE IF NOT EXISTS consolidation_members (
  consolidation_rid TEXT NOT NULL,
  source_rid TEXT NOT NULL,
  hlc BLOB NOT NULL,
  actor_id TEXT NOT NULL,
  PRIMARY KEY (consolidation_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);
)sql";

// Mounting a pack leaves the host file byte-identical; installing is the durable form, so that
// open can mount it again. Only the file name is stored, never a path: the pack lives in the
// folder beside the database, and the two can be moved together without rewriting rows.
constexpr std::string_view kPacks = R"sql(
CREATE TABLE IF NOT EXISTS pack_mounts (
  pack_id TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  name TEXT,
  version TEXT,
  content_digest TEXT,
  installed_at REAL NOT NULL,
  publisher_pubkey TEXT,
  signer_recorded INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS trusted_publishers (
  pubkey TEXT PRIMARY KEY,
  label TEXT,
  added_at REAL NOT NULL
);
)sql";

constexpr std::string_view kNamespaceImportanceStats = R"sql(
CREATE TABLE IF NOT EXISTS namespace_importance_stats (
  namespace TEXT PRIMARY KEY,
  ewma REAL NOT NULL,
  count INTEGER NOT NULL,
  updated_at REAL NOT NULL
);
)sql";

// The links image of the cold vector graph (vec_image.hpp): its bytes in parts, in part
// order. Never a vector.
constexpr std::string_view kVecGraphImage = R"sql(
CREATE TABLE IF NOT EXISTS vec_graph_image (
  part INTEGER PRIMARY KEY,
  body BLOB NOT NULL
);
)sql";

// The watch over what the vector graph image stands for: every change of a row that a graph
// build reads (a memory's key, vector, status or tier; a chunk row) and of the image itself
// adds one to meta vec_rows_changes, in the changing statement's own transaction, whoever runs
// it (the engine, caller SQL through _conn, another program). An image stamped with the count
// it was proven against is current while the count has not moved (vec_image.hpp).
struct WatchTrigger {
  std::string_view name;
  std::string_view event;  // what fires it, ON table
};
constexpr WatchTrigger kVecRowsWatchTriggers[] = {
    {"vec_rows_watch_memory_added", "INSERT ON memories"},
    {"vec_rows_watch_memory_deleted", "DELETE ON memories"},
    {"vec_rows_watch_memory_changed", "UPDATE OF rid, embedding, consolidation_status, storage_tier ON memories"},
    {"vec_rows_watch_chunk_added", "INSERT ON memory_chunks"},
    {"vec_rows_watch_chunk_deleted", "DELETE ON memory_chunks"},
    {"vec_rows_watch_chunk_changed", "UPDATE ON memory_chunks"},
    {"vec_rows_watch_image_added", "INSERT ON vec_graph_image"},
    {"vec_rows_watch_image_deleted", "DELETE ON vec_graph_image"},
    {"vec_rows_watch_image_changed", "UPDATE ON vec_graph_image"},
};

const std::string& vec_rows_watch() {
  static const std::string text = [] {
    std::string out;
    for (const WatchTrigger& t : kVecRowsWatchTriggers) {
      out.append("CREATE TRIGGER IF NOT EXISTS ").append(t.name).append(" AFTER ").append(t.event).append(
          " BEGIN\n"
          "  INSERT INTO meta (key, value) VALUES ('vec_rows_changes', '1')\n"
          "    ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1;\n"
          "END;\n");
    }
    return out;
  }();
  return text;
}

constexpr std::string_view kSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL DEFAULT 'default',
  client_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  started_at REAL NOT NULL,
  ended_at REAL,
  summary TEXT,
  avg_valence REAL,
  memory_count INTEGER NOT NULL DEFAULT 0,
  topics TEXT NOT NULL DEFAULT '[]',
  metadata TEXT NOT NULL DEFAULT '{}',
  hlc BLOB,
  origin_actor TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active ON sessions(namespace, client_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_sessions_client_started ON sessions(namespace, client_id, started_at DESC);
)sql";

constexpr std::string_view kTurnsTasksSkills = R"sql(
CREATE TABLE IF NOT EXISTS conversation_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  namespace TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_ns ON conversation_turns(namespace, id);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  priority TEXT NOT NULL DEFAULT 'medium',
  parent_id TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_ns_status ON tasks(namespace, status);
CREATE TABLE IF NOT EXISTS skill_outcomes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dedup_key TEXT NOT NULL,
  outcome TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skill_outcomes_key ON skill_outcomes(dedup_key);
)sql";

// A fresh store trains on every impression it ever logged; an upgraded one gets the upgrade
// time from the weight reset of migration 40, which this IGNORE keeps.
constexpr std::string_view kBaseSeeds = R"sql(
INSERT OR IGNORE INTO meta (key, value) VALUES ('ranking_feature_epoch', '0');
)sql";

}  // namespace schema_tables

std::string join_sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string_view record_payload_defaults() {
  return R"({"certainty":0.8,"created_at":0,"domain":"general","emotional_state":null,"half_life":604800.0,)"
         R"("idempotency_key":null,"importance":0.5,"metadata":{},"namespace":"default","origin_actor":null,)"
         R"("rid":"","source":"user","text":"","type":"episodic","updated_at":0,"valence":0.0})";
}

const std::string& oplog_payload_sql() {
  static const std::string text = std::string("CASE WHEN payload_form = 1 THEN json_patch(json_set('") +
                                  std::string(record_payload_defaults()) +
                                  "', '$.rid', target_rid), payload) ELSE payload END";
  return text;
}

namespace schema_tables {

// `oplog` as its readers have always seen it: the columns in their order, every payload in full,
// and the row's rowid last (a view has none of its own; reads in receipt order sort by it).
// Writable, for SQL run on the store by hand: an insert takes the columns' defaults for those it
// leaves out (an explicit NULL in one of them too) and stores the payload as given; an update
// keeps a compact payload it does not change; a delete removes the row. The engine's writers go
// to oplog_rows directly (a write through a view reports no changed row).
const std::string& oplog_view() {
  static const std::string text = std::string(R"sql(
CREATE VIEW IF NOT EXISTS oplog AS
  SELECT op_id, op_type, timestamp, target_rid, )sql") + oplog_payload_sql() + R"sql( AS payload, actor_id, hlc,
    embedding_hash, origin_actor, applied, embedding, embedding_model, applied_generation, rowid AS rowid
  FROM oplog_rows;
CREATE TRIGGER IF NOT EXISTS oplog_insert INSTEAD OF INSERT ON oplog BEGIN
  INSERT INTO oplog_rows (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, origin_actor,
                          applied, embedding, embedding_model, applied_generation, payload_form)
    VALUES (new.op_id, new.op_type, new.timestamp, new.target_rid, coalesce(new.payload, '{}'),
            coalesce(new.actor_id, 'local'), new.hlc, new.embedding_hash, coalesce(new.origin_actor, 'local'),
            coalesce(new.applied, 1), new.embedding, new.embedding_model, new.applied_generation, 0);
END;
CREATE TRIGGER IF NOT EXISTS oplog_update INSTEAD OF UPDATE ON oplog BEGIN
  UPDATE oplog_rows SET op_id = new.op_id, op_type = new.op_type, timestamp = new.timestamp,
    target_rid = new.target_rid, actor_id = new.actor_id, hlc = new.hlc, embedding_hash = new.embedding_hash,
    origin_actor = new.origin_actor, applied = new.applied, embedding = new.embedding,
    embedding_model = new.embedding_model, applied_generation = new.applied_generation,
    payload = CASE WHEN new.payload IS old.payload AND new.target_rid IS old.target_rid THEN payload ELSE new.payload END,
    payload_form = CASE WHEN new.payload IS old.payload AND new.target_rid IS old.target_rid THEN payload_form ELSE 0 END
  WHERE op_id = old.op_id;
END;
CREATE TRIGGER IF NOT EXISTS oplog_delete INSTEAD OF DELETE ON oplog BEGIN
  DELETE FROM oplog_rows WHERE op_id = old.op_id;
END;
)sql";
  return text;
}

}  // namespace schema_tables

const std::string& base_schema() {
  using namespace schema_tables;
  static const std::string text =
      join_sql({kMeta, kMemories, kMemoriesFts, kMemoriesFtsHold, kMemoriesFtsInsertTrigger, kMemoriesFtsChangeTriggers, kMemoryChunks, kReembedEvents, kOplog,
                oplog_view(), kIdempotencyClaims, kSyncPeers, kReplicationApplyLog, kRecallImpressions, kRankingLabels,
                kLabelRequests, kRecallDemand, kRecallFeedback, kLearnedWeights, kLearnedWeightsHistory,
                kRecordRevisions, kRecordLinks, kEntities, kEntityAliases, kMemoryMentions, kMemoryMentionsNameIndex,
                kMemoryEntitiesView, kPropositions, kClaims,
                kEdgesView, kMobilityState, kContestState, kPropositionModel, kMobilityModel, kMoveModel,
                kRelationPolicies, kCognitiveGraph, kConflicts, kSubstitution, kTriggerLog, kJoinTables,
                kPersonalityTraits, kPatterns, kConsolidationMembers, kPacks, kNamespaceImportanceStats, kSessions,
                kVecGraphImage, vec_rows_watch(),
                kTurnsTasksSkills, kBaseSeeds});
  return text;
}

Status put_full_text_hold_in_place(Connection& conn) {
  {
    auto st = conn.prepare_uncached("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'memories_fts_insert'");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // A store without the trigger (its full-text index dropped on purpose) is left so.
    if (!*row || st->is_null(0) || st->text_view(0).find("memories_fts_hold") != std::string_view::npos) return {};
  }
  auto sp = SavepointGuard::begin(conn, "velmoradb_full_text_trigger");
  if (!sp) return fail(sp.error());
  if (auto s = conn.exec("DROP TRIGGER memories_fts_insert"); !s) return fail(s.error());
  if (auto s = conn.exec(schema_tables::kMemoriesFtsInsertTrigger); !s) return fail(s.error());
  return sp->release();
}

bool vec_rows_watch_in_place(Connection& conn) {
  auto stmt = conn.prepare_uncached("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'vec_rows_watch_%'");
  if (!stmt) return false;
  std::size_t found = 0;
  Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
    const std::string name = row.text(0);
    for (const auto& want : schema_tables::kVecRowsWatchTriggers)
      if (name == want.name) ++found;
    return {};
  });
  return walked && found == std::size(schema_tables::kVecRowsWatchTriggers);
}

}  // namespace velmoradb
