#include "engine/store/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "engine/store/schema_internal.hpp"
#include "engine/store/schema_probe.hpp"

namespace velmoradb {
namespace {

using namespace schema_tables;
using namespace schema_text;

// ---------------------------------------------------------------------------------------------
// Migration texts. Each statement must be safe to run again on a store that already has its
// effect: it either fails in a way the schema shows to be already applied
// (migration_statement_in_effect) or changes nothing that later migrations or writers rely on.
// The destructive ones are said so where they stand.

constexpr std::string_view kMigration1Oplog = R"sql(
ALTER TABLE oplog ADD COLUMN hlc BLOB;
ALTER TABLE oplog ADD COLUMN embedding_hash BLOB;
ALTER TABLE oplog ADD COLUMN origin_actor TEXT NOT NULL DEFAULT 'local';
ALTER TABLE oplog ADD COLUMN applied INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);
)sql";

constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE memories ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'hot';
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
)sql";

// The join-table fill reads JSON written by older versions and by hand; a text that is not
// valid JSON is treated as an empty array rather than failing the whole upgrade.
constexpr std::string_view kMigration6Fill = R"sql(
INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');
INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid)
  SELECT t.trigger_id, j.value FROM trigger_log t,
    json_each(CASE WHEN json_valid(t.source_rids) THEN t.source_rids ELSE '[]' END) j
  WHERE t.source_rids IS NOT NULL AND t.source_rids != '[]';
INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid)
  SELECT p.pattern_id, j.value FROM patterns p,
    json_each(CASE WHEN json_valid(p.evidence_rids) THEN p.evidence_rids ELSE '[]' END) j
  WHERE p.evidence_rids IS NOT NULL AND p.evidence_rids != '[]';
INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name)
  SELECT p.pattern_id, j.value FROM patterns p,
    json_each(CASE WHEN json_valid(p.entity_names) THEN p.entity_names ELSE '[]' END) j
  WHERE p.entity_names IS NOT NULL AND p.entity_names != '[]';
)sql";

constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE memories ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
)sql";

constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE memories ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
)sql";

constexpr std::string_view kMigration9Memories = R"sql(
ALTER TABLE memories ADD COLUMN certainty REAL NOT NULL DEFAULT 0.8;
ALTER TABLE memories ADD COLUMN domain TEXT NOT NULL DEFAULT 'general';
ALTER TABLE memories ADD COLUMN source TEXT NOT NULL DEFAULT 'user';
ALTER TABLE memories ADD COLUMN emotional_state TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);
)sql";

constexpr std::string_view kMigration12Memories = R"sql(
ALTER TABLE memories ADD COLUMN session_id TEXT;
ALTER TABLE memories ADD COLUMN due_at REAL;
ALTER TABLE memories ADD COLUMN temporal_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
)sql";

// On a store past migration 16 `edges` is a view, and each ALTER fails; a view is no table to
// alter, so the statement counts as already applied.
constexpr std::string_view kMigration14Edges = R"sql(
ALTER TABLE edges ADD COLUMN polarity INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edges ADD COLUMN modality TEXT NOT NULL DEFAULT 'asserted';
ALTER TABLE edges ADD COLUMN valid_from REAL;
ALTER TABLE edges ADD COLUMN valid_to REAL;
ALTER TABLE edges ADD COLUMN extractor TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE edges ADD COLUMN extractor_version TEXT;
ALTER TABLE edges ADD COLUMN confidence_band TEXT NOT NULL DEFAULT 'medium';
ALTER TABLE edges ADD COLUMN source_memory_rid TEXT;
ALTER TABLE edges ADD COLUMN span_start INTEGER;
ALTER TABLE edges ADD COLUMN span_end INTEGER;
ALTER TABLE edges ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
)sql";

constexpr std::string_view kMigration15Seeds = R"sql(
INSERT OR IGNORE INTO relation_policies (relation_type, namespace, overlap_allowed, temporal_required, missing_time_severity) VALUES
  ('ceo_of', '*', 0, 1, 'medium'),
  ('cto_of', '*', 0, 1, 'medium'),
  ('cfo_of', '*', 0, 1, 'medium'),
  ('married_to', '*', 0, 1, 'medium'),
  ('born_in', '*', 0, 0, 'high'),
  ('headquartered_in', '*', 0, 0, 'high'),
  ('subsidiary_of', '*', 0, 0, 'high'),
  ('works_at', '*', 0, 1, 'medium'),
  ('reports_to', '*', 0, 1, 'medium'),
  ('member_of', '*', 1, 0, 'low'),
  ('knows', '*', 1, 0, 'low'),
  ('uses', '*', 1, 0, 'low');
)sql";

// Replayed on a later store: `edges` is then a view and `claims` exists, so the rename fails
// (the target exists) and so does the column rename (claims has claim_id and no edge_id); the
// schema shows both as applied.
constexpr std::string_view kMigration16 = R"sql(
ALTER TABLE edges RENAME TO claims;
ALTER TABLE claims RENAME COLUMN edge_id TO claim_id;
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
)sql";

// The rebuild replaces the old one-row-per-triple uniqueness with one row per (triple,
// extractor, polarity, namespace); a constraint cannot be changed in place. The new table has
// the full current column set. Before the copy the old table gains the columns that migrations
// 18 and 19 add (an ALTER the schema shows as applied when it has them already), so the copy
// always names columns that exist and carries over what a replayed rebuild finds, never
// resetting it. A proposition id whose proposition is gone is not carried (it would fail the
// foreign key); the proposition backfill relinks such claims.
//
// Traps: the view must go first, because renaming the new table while a view names the
// dropped one is refused. The propositions table that the new table's foreign key needs is
// created here ahead of migration 18. The drop runs only behind a check that the copy holds
// every old row ("CHECK constraint failed: claims_copy_incomplete" fails the migration, which
// then rolls back whole).
//
// The new table's columns are the base schema's claim column list, joined in between these two.
constexpr std::string_view kMigration17CreateHead =
    "DROP VIEW IF EXISTS edges;\n"
    "CREATE TABLE IF NOT EXISTS claims_v17 (\n";
constexpr std::string_view kMigration17CreateTail = ");\n";

constexpr std::string_view kMigration17Copy = R"sql(
ALTER TABLE claims ADD COLUMN proposition_id TEXT REFERENCES propositions(proposition_id);
ALTER TABLE claims ADD COLUMN regime_tag TEXT NOT NULL DEFAULT 'default';
ALTER TABLE claims ADD COLUMN self_generated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE claims ADD COLUMN source_lineage TEXT NOT NULL DEFAULT '[]';
ALTER TABLE claims ADD COLUMN modality_signal TEXT NOT NULL DEFAULT 'text';
INSERT OR IGNORE INTO claims_v17 (claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace)
  SELECT claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
UPDATE claims_v17 SET proposition_id = (SELECT c.proposition_id FROM claims c JOIN propositions p ON p.proposition_id = c.proposition_id WHERE c.claim_id = claims_v17.claim_id);
UPDATE claims_v17 SET regime_tag = COALESCE((SELECT c.regime_tag FROM claims c WHERE c.claim_id = claims_v17.claim_id), regime_tag);
UPDATE claims_v17 SET self_generated = COALESCE((SELECT c.self_generated FROM claims c WHERE c.claim_id = claims_v17.claim_id), self_generated);
UPDATE claims_v17 SET source_lineage = COALESCE((SELECT c.source_lineage FROM claims c WHERE c.claim_id = claims_v17.claim_id), source_lineage);
UPDATE claims_v17 SET modality_signal = COALESCE((SELECT c.modality_signal FROM claims c WHERE c.claim_id = claims_v17.claim_id), modality_signal);
CREATE TEMP TABLE IF NOT EXISTS claims_copy_check (complete INTEGER NOT NULL CONSTRAINT claims_copy_incomplete CHECK (complete = 1));
INSERT INTO claims_copy_check (complete) SELECT (SELECT COUNT(*) FROM claims_v17) >= (SELECT COUNT(*) FROM claims);
DROP TABLE IF EXISTS temp.claims_copy_check;
DROP TABLE claims;
ALTER TABLE claims_v17 RENAME TO claims;
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
)sql";

// One proposition per distinct live triple. The id is a UUID version 7 built in SQL: 48 bits of
// Unix milliseconds, the version nibble 7, 12 random bits, the variant nibble (8 to b), and 62
// random bits. `random() & 3` rather than abs(random()) % 4: abs overflows on the smallest
// 64-bit value.
constexpr std::string_view kMigration18 = R"sql(
ALTER TABLE claims ADD COLUMN proposition_id TEXT REFERENCES propositions(proposition_id);
CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);
INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at)
  SELECT lower(printf('%08x-%04x-7%s-%s%s-%s', t.ms >> 16, t.ms & 65535,
                      substr(hex(randomblob(2)), 2, 3), substr('89ab', 1 + (random() & 3), 1),
                      substr(hex(randomblob(2)), 2, 3), hex(randomblob(6)))),
         c.src, c.rel_type, c.dst, c.namespace, MIN(c.created_at)
  FROM claims c, (SELECT CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) AS ms) t
  WHERE c.tombstoned = 0
  GROUP BY c.src, c.rel_type, c.dst, c.namespace;
UPDATE claims SET proposition_id = (SELECT p.proposition_id FROM propositions p WHERE p.src = claims.src AND p.rel_type = claims.rel_type AND p.dst = claims.dst AND p.namespace = claims.namespace)
  WHERE proposition_id IS NULL AND tombstoned = 0;
)sql";

// mobility_state in the form it had before migration 20 widened it.
constexpr std::string_view kMigration19 = R"sql(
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
  PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
ALTER TABLE claims ADD COLUMN regime_tag TEXT NOT NULL DEFAULT 'default';
ALTER TABLE claims ADD COLUMN self_generated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE claims ADD COLUMN source_lineage TEXT NOT NULL DEFAULT '[]';
ALTER TABLE claims ADD COLUMN modality_signal TEXT NOT NULL DEFAULT 'text';
)sql";

constexpr std::string_view kMigration20 = R"sql(
ALTER TABLE mobility_state ADD COLUMN formula_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE mobility_state ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE mobility_state ADD COLUMN live_claim_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mobility_state ADD COLUMN state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula'));
ALTER TABLE mobility_state ADD COLUMN computed_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);
)sql";

// idx_oplog_pending is superseded by idx_oplog_pending_ordered (migration 37) and dropped there.
constexpr std::string_view kMigration23 = R"sql(
ALTER TABLE oplog ADD COLUMN embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_oplog_pending ON oplog(applied) WHERE applied = 0;
)sql";

constexpr std::string_view kMigration24 = R"sql(
ALTER TABLE memories ADD COLUMN tombstone_reason TEXT;
ALTER TABLE memories ADD COLUMN created_at_unix_micros INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memories ADD COLUMN embedding_model TEXT;
UPDATE memories SET created_at_unix_micros = CAST(created_at * 1000000 AS INTEGER) WHERE created_at_unix_micros = 0;
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model) WHERE embedding_model IS NOT NULL;
)sql";

// Rewrites every source outside the four known values to 'user' (a data change, not only a
// shape change). The count is logged before the rewrite; INSERT OR IGNORE keeps the count of
// the first run, which a replay after the rewrite would otherwise overwrite with 0.
constexpr std::string_view kMigration25 = R"sql(
ALTER TABLE memories ADD COLUMN prior_rid TEXT;
ALTER TABLE memories ADD COLUMN resolution_kind TEXT;
ALTER TABLE memories ADD COLUMN dismissal_reason TEXT;
ALTER TABLE memories ADD COLUMN confidence_at_write REAL;
INSERT OR IGNORE INTO meta (key, value)
  SELECT 'source_normalization_log_v26', 'normalized ' || COUNT(*) || ' rows from non-enum source to user'
  FROM memories WHERE source NOT IN ('user', 'inference', 'document', 'system');
UPDATE memories SET source = 'user' WHERE source NOT IN ('user', 'inference', 'document', 'system');
CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid) WHERE prior_rid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind) WHERE resolution_kind IS NOT NULL;
)sql";

constexpr std::string_view kMigration26 = R"sql(
ALTER TABLE memories ADD COLUMN embedding_new BLOB;
ALTER TABLE memories ADD COLUMN embedding_new_model TEXT;
ALTER TABLE oplog ADD COLUMN embedding_model TEXT;
ALTER TABLE oplog ADD COLUMN applied_generation INTEGER;
CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id);
)sql";

constexpr std::string_view kMigration27 = R"sql(
ALTER TABLE memories ADD COLUMN embedding_generation INTEGER;
CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation);
INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0');
)sql";

// record_revisions before migration 35 added the two prior_embedding columns.
constexpr std::string_view kMigration29 = R"sql(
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
  UNIQUE (rid, revision_num)
);
CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);
)sql";

// record_links before migration 33 added selection_state.
constexpr std::string_view kMigration30 = R"sql(
CREATE TABLE IF NOT EXISTS record_links (
  link_id TEXT PRIMARY KEY,
  source_rid TEXT NOT NULL,
  target_rid TEXT NOT NULL,
  link_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at REAL NOT NULL,
  hlc BLOB NOT NULL,
  origin_actor TEXT NOT NULL,
  UNIQUE (source_rid, target_rid, link_type)
);
CREATE INDEX IF NOT EXISTS idx_record_links_source ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target ON record_links(target_rid, link_type, status);
)sql";

// A sealed metadata value is not valid JSON, so the generated columns read NULL there instead
// of failing every insert of an encrypted store.
constexpr std::string_view kMigration31 = R"sql(
ALTER TABLE memories ADD COLUMN kind TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL;
ALTER TABLE memories ADD COLUMN drive_id TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL;
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id);
)sql";

// Destructive: the demand tally of older stores has another shape and is dropped, rows and
// all; the base schema creates the table again empty.
constexpr std::string_view kMigration32 = R"sql(
DROP TABLE IF EXISTS recall_demand;
)sql";

constexpr std::string_view kMigration33 = R"sql(
ALTER TABLE record_links ADD COLUMN selection_state TEXT NOT NULL DEFAULT 'selected';
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel ON record_links(target_rid, link_type, selection_state, status);
)sql";

constexpr std::string_view kMigration35 = R"sql(
ALTER TABLE record_revisions ADD COLUMN prior_embedding_model TEXT;
ALTER TABLE record_revisions ADD COLUMN prior_embedding_hash BLOB;
)sql";

constexpr std::string_view kMigration36Memories = R"sql(
ALTER TABLE memories ADD COLUMN confidence_basis TEXT;
ALTER TABLE memories ADD COLUMN idempotency_key TEXT;
ALTER TABLE memories ADD COLUMN origin_actor TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency ON memories(origin_actor, namespace, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

constexpr std::string_view kMigration37 = R"sql(
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON oplog(hlc, op_id) WHERE applied = 0;
DROP INDEX IF EXISTS idx_oplog_pending;
)sql";

// Destructive: the learned weights go back to their defaults under a new generation, and the
// feature epoch moves to now so that the learner ignores impressions scored with the old
// features. Runs once per upgrade because the version is recorded as 41 afterwards.
constexpr std::string_view kMigration40 = R"sql(
UPDATE learned_weights SET w_sim = 0.50, w_decay = 0.20, w_recency = 0.30, gate_tau = 0.25, alpha_imp = 0.80, keyword_boost = 0.31,
  generation = COALESCE(generation, 0) + 1, updated_at = CAST(strftime('%s', 'now') AS REAL)
  WHERE id = 1;
INSERT OR REPLACE INTO meta (key, value) VALUES ('ranking_feature_epoch', CAST(strftime('%s', 'now') AS TEXT));
)sql";

// The mention table as it was first released: a rowid table with an index on each column.
constexpr std::string_view kMigration4MemoryEntities = R"sql(
CREATE TABLE IF NOT EXISTS memory_entities (
  memory_rid TEXT NOT NULL,
  entity_name TEXT NOT NULL,
  PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
)sql";

// Indexes no query reads by, dropped: each cost every write of its row a page. The namespace
// index is the leading column of idx_memories_session; kind and drive_id are indexed only where
// set. The mention table is rebuilt without a rowid (its primary key serves the lookups by
// memory, so that index goes too). On a store that predates the mention table the copy has
// nothing to act on and the rename creates the table in its current form.
constexpr std::string_view kMigration42 = R"sql(
DROP INDEX IF EXISTS idx_memories_namespace;
DROP INDEX IF EXISTS idx_memories_access_count;
DROP INDEX IF EXISTS idx_memories_emotional_state;
DROP INDEX IF EXISTS idx_memories_source;
DROP INDEX IF EXISTS idx_memories_created_at_micros;
DROP INDEX IF EXISTS idx_memories_embedding_generation;
DROP INDEX IF EXISTS idx_memories_embedding_model;
DROP INDEX IF EXISTS idx_memories_prior_rid;
DROP INDEX IF EXISTS idx_memories_resolution_kind;
DROP INDEX IF EXISTS idx_memories_kind;
DROP INDEX IF EXISTS idx_memories_drive_id;
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind) WHERE kind IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id) WHERE drive_id IS NOT NULL;
DROP INDEX IF EXISTS idx_oplog_timestamp;
DROP INDEX IF EXISTS idx_oplog_actor;
DROP INDEX IF EXISTS idx_oplog_applied_generation;
DROP TABLE IF EXISTS memory_entities_rebuilt;
CREATE TABLE memory_entities_rebuilt (
  memory_rid TEXT NOT NULL,
  entity_name TEXT NOT NULL,
  PRIMARY KEY (memory_rid, entity_name)
) WITHOUT ROWID;
INSERT OR IGNORE INTO memory_entities_rebuilt (memory_rid, entity_name) SELECT memory_rid, entity_name FROM memory_entities;
DROP TABLE IF EXISTS memory_entities;
ALTER TABLE memory_entities_rebuilt RENAME TO memory_entities;
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
)sql";

// The installed copy's publisher key, so that a remount can tell the file it installed from
// one put in its place. Rows of earlier installs keep signer_recorded 0: their key is unknown.
constexpr std::string_view kMigration43 = R"sql(
ALTER TABLE pack_mounts ADD COLUMN publisher_pubkey TEXT;
ALTER TABLE pack_mounts ADD COLUMN signer_recorded INTEGER NOT NULL DEFAULT 0;
)sql";

// The mentions move to integer keys (memory rowid, name id) and memory_entities becomes a view
// over them. The names enter the dictionary in name order, the rows in key order. A mention whose
// rid names no memory row is carried as a pending one, under its rid: the view does not show it
// (the engine's reads of the old table met it only in auto_relate's co-mention count), the graph
// index still links it, and a memory of that rid inserted later has it. Replayed on a converted
// store the copies read the view and add nothing, the drop meets the view, which the schema
// shows as applied, and the copy a replay of migration 42 left beside it goes.
constexpr std::string_view kMigration44Copy = R"sql(
INSERT OR IGNORE INTO mention_names (name) SELECT DISTINCT entity_name FROM memory_entities WHERE entity_name IS NOT NULL ORDER BY entity_name;
INSERT OR IGNORE INTO memory_mentions (memory_id, name_id)
  SELECT m.rowid, n.name_id FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid JOIN mention_names n ON n.name = me.entity_name ORDER BY 1, 2;
INSERT OR IGNORE INTO pending_mentions (memory_rid, name_id)
  SELECT me.memory_rid, n.name_id FROM memory_entities me JOIN mention_names n ON n.name = me.entity_name
  WHERE NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = me.memory_rid) ORDER BY 1, 2;
DROP TABLE IF EXISTS memory_entities_rebuilt;
DROP TABLE IF EXISTS memory_entities;
)sql";

// The op-log's rows move under the name oplog_rows (a rename: no row is copied) and gain the
// column that marks a compact payload; `oplog` becomes the view that reads them in full. The rows
// already stored keep their payloads as they are (payload_form 0).
constexpr std::string_view kMigration45 = R"sql(
ALTER TABLE oplog RENAME TO oplog_rows;
ALTER TABLE oplog_rows ADD COLUMN payload_form INTEGER NOT NULL DEFAULT 0;
)sql";

struct MigrationTable {
  std::vector<std::string> texts;
  std::vector<Migration> list;
};

const MigrationTable& migration_table() {
  static const MigrationTable table = [] {
    MigrationTable t;
    auto add = [&t](int number, std::string text) {
      t.texts.push_back(std::move(text));
      t.list.push_back({number, {}});
    };
    add(1, join_sql({kMigration1Oplog, kSyncPeers, kConsolidationMembers}));
    add(2, join_sql({kConflicts}));
    add(3, join_sql({kTriggerLog, kPatterns}));
    add(4, join_sql({kMigration4MemoryEntities}));
    add(5, join_sql({kMigration5}));
    add(6, join_sql({kMemoriesFts, kMemoriesFtsFirstInsertTrigger, kMemoriesFtsChangeTriggers, kJoinTables, kMigration6Fill}));
    add(7, join_sql({kMigration7}));
    add(8, join_sql({kMigration8}));
    add(9, join_sql({kMigration9Memories, kRecallFeedback, kLearnedWeights}));
    add(10, join_sql({kPersonalityTraits}));
    add(11, join_sql({kCognitiveGraph}));
    add(12, join_sql({kSessions, kMigration12Memories}));
    add(13, join_sql({kSubstitution}));
    add(14, join_sql({kMigration14Edges, kEntityAliases}));
    add(15, join_sql({kRelationPolicies, kMigration15Seeds}));
    add(16, join_sql({kMigration16}));
    add(17, join_sql({kPropositions, kMigration17CreateHead, kClaimsColumns, kMigration17CreateTail, kMigration17Copy,
                      kEdgesView}));
    add(18, join_sql({kPropositions, kPropositionModel, kMigration18}));
    add(19, join_sql({kMigration19, kMobilityModel}));
    add(20, join_sql({kMigration20}));
    add(21, join_sql({kContestState}));
    add(22, join_sql({kMoveModel}));
    add(23, join_sql({kMigration23}));
    add(24, join_sql({kMigration24}));
    add(25, join_sql({kMigration25}));
    add(26, join_sql({kMigration26, kReembedEvents}));
    add(27, join_sql({kMigration27}));
    add(28, join_sql({kReplicationApplyLog}));
    add(29, join_sql({kMigration29}));
    add(30, join_sql({kMigration30}));
    add(31, join_sql({kMigration31}));
    add(32, join_sql({kMigration32}));
    add(33, join_sql({kMigration33}));
    add(34, join_sql({kRecallImpressions, kRankingLabels, kLearnedWeightsHistory, kLabelRequests}));
    add(35, join_sql({kMigration35}));
    add(36, join_sql({kMigration36Memories, kIdempotencyClaims}));
    add(37, join_sql({kMigration37}));
    add(40, join_sql({kMigration40}));
    add(41, join_sql({kVecGraphImage}));
    add(42, join_sql({kMigration42}));
    add(43, join_sql({kMigration43}));
    add(44, join_sql({kMemoryMentions, kMigration44Copy, kMemoryMentionsNameIndex, kMemoryEntitiesView}));
    add(45, join_sql({kMigration45, oplog_view()}));
    for (std::size_t idx = 0; idx < t.list.size(); ++idx) t.list[idx].sql = t.texts[idx];
    return t;
  }();
  return table;
}

// Joins the lines with "\n" after cutting each at its first "--". The cut ignores quoting, so
// no migration text may hold "--" inside a literal.
std::string strip_comments(std::string_view sql) {
  std::string out;
  bool first = true;
  while (true) {
    std::size_t nl = sql.find('\n');
    std::string_view line = sql.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t dash = line.find("--"); dash != std::string_view::npos) line = line.substr(0, dash);
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
    if (nl == std::string_view::npos) break;
    sql.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::span<const Migration> migrations() { return migration_table().list; }

std::vector<std::string> split_migration_statements(std::string_view sql) {
  const std::string text = strip_comments(sql);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Only a CREATE TRIGGER statement has a body whose semicolons belong to it; inside one, BEGIN
  // and CASE open a block and END closes one. Outside triggers words are not tracked, so a
  // plain "BEGIN;" still ends where its semicolon stands.
  bool in_trigger = false;
  int depth = 0;
  int words_seen = 0;
  bool saw_create = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (quote != 0) {
      if (c == quote) {
        if (pos + 1 < text.size() && text[pos + 1] == quote) {
          pos += 2;  // doubled quote inside a literal
          continue;
        }
        quote = 0;
      }
      ++pos;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      ++pos;
      continue;
    }
    if (c == '[') {
      std::size_t close = text.find(']', pos);
      pos = close == std::string::npos ? text.size() : close + 1;
      continue;
    }
    if (is_word_char(c)) {
      std::size_t end = pos;
      while (end < text.size() && is_word_char(text[end])) ++end;
      std::string_view word(text.data() + pos, end - pos);
      if (words_seen == 0) {
        saw_create = iequals(word, "CREATE");
      } else if (saw_create && words_seen <= 2) {
        if (iequals(word, "TRIGGER")) in_trigger = true;
        else if (!iequals(word, "TEMP") && !iequals(word, "TEMPORARY")) saw_create = false;
      }
      ++words_seen;
      if (in_trigger) {
        if (iequals(word, "BEGIN") || iequals(word, "CASE")) ++depth;
        else if (iequals(word, "END") && depth > 0) --depth;
      }
      pos = end;
      continue;
    }
    if (c == ';' && depth == 0) {
      std::string_view stmt = trim(std::string_view(text).substr(start, pos - start));
      if (!stmt.empty()) out.emplace_back(stmt);
      start = pos + 1;
      in_trigger = false;
      saw_create = false;
      words_seen = 0;
    }
    ++pos;
  }
  std::string_view tail = trim(std::string_view(text).substr(start));
  if (!tail.empty()) out.emplace_back(tail);
  return out;
}

namespace {

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::optional<MigrationFault>& fault_slot() {  // guarded by fault_mutex()
  static std::optional<MigrationFault> fault;
  return fault;
}

bool fault_due(int migration, std::size_t statements_run) {
  std::lock_guard lock(fault_mutex());
  const std::optional<MigrationFault>& fault = fault_slot();
  return fault && fault->migration == migration && fault->after_statements == statements_run;
}

// Runs one migration and records the version it leaves the store at, all in one savepoint:
// a failure anywhere rolls the store back to exactly its state before this migration. The
// error is the bare cause (SQLite's message for a failed statement).
std::expected<void, std::string> run_migration(Connection& conn, const Migration& migration, bool has_meta) {
  auto sp = SavepointGuard::begin(conn, "velmoradb_migration");
  if (!sp) return std::unexpected(sp.error().message);
  const std::vector<std::string> statements = split_migration_statements(migration.sql);
  for (std::size_t stmt_idx = 0; stmt_idx <= statements.size(); ++stmt_idx) {
    if (fault_due(migration.number, stmt_idx)) return std::unexpected(std::string("injected migration fault"));
    if (stmt_idx == statements.size()) break;
    const std::string& stmt = statements[stmt_idx];
    char* raw_msg = nullptr;
    const int rc = sqlite3_exec(conn.raw(), stmt.c_str(), nullptr, nullptr, &raw_msg);
    if (rc == SQLITE_OK) continue;
    std::string msg = raw_msg != nullptr ? raw_msg : sqlite3_errstr(rc);
    sqlite3_free(raw_msg);
    auto in_effect = migration_statement_in_effect(conn, stmt);
    if (!in_effect) return std::unexpected(fmt::format("{} (then reading the schema: {})", msg, in_effect.error().message));
    if (!*in_effect) return std::unexpected(std::move(msg));
    diag::emit(diag::Level::Debug, "velmoradb::engine",
               "migration: skipping already-applied statement (idempotent replay)",
               {diag::f("statement", stmt), diag::f("error", msg)});
  }
  if (has_meta) {
    auto st = conn.prepare_uncached("UPDATE meta SET value = ?1 WHERE key = 'schema_version'");
    if (!st) return std::unexpected(st.error().message);
    st->bind(1, std::to_string(migration.number + 1));
    if (auto s = st->exec(); !s) return std::unexpected(s.error().message);
  }
  if (auto s = sp->release(); !s) return std::unexpected(s.error().message);
  return {};
}

}  // namespace

void set_migration_fault_for_test(std::optional<MigrationFault> fault) {
  std::lock_guard lock(fault_mutex());
  fault_slot() = fault;
}

namespace {

// The page cache the migrations run with, in KiB. A migration that copies a table looks each row's
// memory up by rid: at a million memories the rid index is some 50 MB, which the connection's
// own cache of a few MB reads from the file again and again. The cache grows only as pages are
// read and is cut back to the connection's own size when the migrations end.
constexpr std::int64_t kMigrationCacheKib = 256 * 1024;

class MigrationCache {
 public:
  explicit MigrationCache(Connection& conn) : conn_(conn) {
    auto size = query_int(conn, "PRAGMA cache_size");
    if (!size || !*size) return;
    own_ = **size;
    raised_ = true;
    // Only speed rides on it: the migrations run the same with the connection's own cache.
    (void)conn.exec(fmt::format("PRAGMA cache_size = -{}", kMigrationCacheKib));
  }
  ~MigrationCache() {
    // In a destructor, best effort: a cache left larger costs memory, never a wrong answer.
    if (raised_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", own_));
  }
  MigrationCache(const MigrationCache&) = delete;
  MigrationCache& operator=(const MigrationCache&) = delete;

 private:
  Connection& conn_;
  std::int64_t own_ = 0;
  bool raised_ = false;
};

}  // namespace

Status run_migrations(Connection& conn, int from_version) {
  SchemaProbe probe(conn);
  auto meta_type = probe.object_type("meta");
  if (!meta_type) return fail(meta_type.error());
  const bool has_meta = meta_type->has_value();
  const auto& all = migrations();
  if (std::none_of(all.begin(), all.end(), [&](const Migration& m) { return m.number >= from_version; })) return {};
  MigrationCache cache(conn);
  for (const Migration& migration : all) {
    if (migration.number < from_version) continue;
    if (auto s = run_migration(conn, migration, has_meta); !s)
      return fail(err::database(fmt::format("migration {} failed (rolled back): {}", migration.number, s.error())));
  }
  return {};
}

}  // namespace velmoradb
