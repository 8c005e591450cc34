#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;
using testing_support::sql_rows;

// One expected table. The strings are compared byte for byte with what shape_of and indexes_of
// build, so spacing, column order and the order of the marks after a type all matter. A column
// that is added, dropped or moved in the schema needs the same edit here.
struct TableShape {
  const char* table;
  // Each column as name:TYPE, then "!" for NOT NULL, "=default", "*" for a primary-key column.
  const char* columns;
  // Names are separated by single spaces and sorted by name, so idx_state_valid comes before
  // idx_state_var. The string is empty for a table without named indexes.
  const char* indexes;  // the named indexes, sorted
};

// The reasoning layer and the two evidence summaries, exactly as a store created by this engine
// defines them: other writers put rows into these tables, so the definitions are part of the file
// format.
const TableShape kShapes[] = {
    {"variables",
     "variable_id:TEXT* name:TEXT! namespace:TEXT!='default' value_space:TEXT! scope:TEXT! context_dims:TEXT!='[]' manipulable:INTEGER!=0 actionability:TEXT created_at:REAL!",
     "idx_variables_ns idx_variables_scope"},
    {"state_assertions",
     "state_id:TEXT* variable_id:TEXT! value:TEXT! valid_from:REAL! valid_to:REAL context_values:TEXT!='{}' confidence_band:TEXT!='medium' source:TEXT! source_memory_rid:TEXT namespace:TEXT! created_at:REAL!",
     "idx_state_ns idx_state_valid idx_state_var"},
    {"rule_edges",
     "rule_id:TEXT* parent_variable_id:TEXT! child_variable_id:TEXT! edge_type:TEXT! direction_confidence:TEXT! lag_min_seconds:REAL lag_max_seconds:REAL persistence:TEXT! scope:TEXT! context_qualifier:TEXT source:TEXT! source_evidence_rids:TEXT!='[]' namespace:TEXT! tombstoned:INTEGER!=0 created_at:REAL!",
     "idx_rule_child idx_rule_parent idx_rule_type"},
    {"scenario_specs",
     "spec_id:TEXT* name:TEXT! namespace:TEXT! assumptions:TEXT! created_by:TEXT engine_version:TEXT created_at:REAL!",
     "idx_scenario_ns"},
    {"move_events",
     "move_id:TEXT* move_type:TEXT! operator_version:TEXT! actor_id:TEXT! context_regime:TEXT!='default' observability:TEXT! inference_confidence:REAL inference_basis_json:TEXT dependencies_json:TEXT!='[]' cost_tokens:INTEGER cost_latency_ms:INTEGER cost_memory_reads:INTEGER yield_json:TEXT!='{}' posthoc_outcome:TEXT posthoc_recorded_at:REAL expected_evaluation_horizon_ms:INTEGER mobility_state_hash_at_move:TEXT contest_state_hash_at_move:TEXT created_at:REAL! hlc:BLOB! origin_actor:TEXT!",
     "idx_move_actor_time idx_move_regime_time idx_move_type_time"},
    {"move_input_edge",
     "move_id:TEXT!* claim_id:TEXT!* input_role:TEXT!='input'* ordinal:INTEGER!=0",
     "idx_move_input_claim"},
    {"move_output_edge",
     "move_id:TEXT!* claim_id:TEXT!* output_role:TEXT!='output'* ordinal:INTEGER!=0",
     "idx_move_output_claim"},
    {"move_side_effect_edge",
     "move_id:TEXT!* claim_id:TEXT!* effect_kind:TEXT!*",
     "idx_move_side_effect_claim"},
    {"move_correction_event",
     "correction_id:TEXT* original_move_id:TEXT! corrected_move_type:TEXT corrected_operator_version:TEXT corrected_context_regime:TEXT correction_reason:TEXT! corrected_by_actor_id:TEXT! corrected_at:REAL!",
     "idx_correction_original"},
    {"move_adversarial_instance",
     "instance_id:TEXT* move_id:TEXT! status:TEXT! discovered_via:TEXT! traced_root_cause:TEXT generalized_lesson:TEXT lesson_scope_json:TEXT curation_actor_id:TEXT discovered_at:REAL! created_at:REAL!",
     "idx_adv_discovered_via idx_adv_move idx_adv_status"},
    {"move_type_registry",
     "move_type:TEXT* status:TEXT!='active' description:TEXT introduced_at:REAL! deprecated_at:REAL default_expected_evaluation_horizon_ms:INTEGER",
     ""},
    {"inference_basis_registry",
     "basis_type:TEXT* description:TEXT status:TEXT!='active'",
     ""},
    {"move_composition_rule",
     "rule_id:TEXT* left_move_type:TEXT! right_move_type:TEXT! left_operator_version:TEXT right_operator_version:TEXT context_regime:TEXT rule_kind:TEXT! precondition_json:TEXT evidence_basis_json:TEXT provenance:TEXT! confidence:REAL!=0.5 created_at:REAL! superseded_at:REAL",
     "idx_comp_rule_regime idx_comp_rule_types"},
    {"move_type_profile",
     "move_type:TEXT!* operator_version:TEXT!* context_regime:TEXT!* uses_count:INTEGER!=0 resolved_count:INTEGER!=0 corroborated_count:INTEGER!=0 retracted_count:INTEGER!=0 harmful_side_effect_count:INTEGER!=0 contradiction_introduction_rate:REAL avg_mobility_shift:REAL predictive_gain_avg:REAL calibration_gain_avg:REAL last_updated:REAL!=0.0",
     ""},
    {"actor_profile",
     "actor_id:TEXT!* actor_type:TEXT! regime:TEXT!='default'* corroboration_rate:REAL contradiction_hazard:REAL independence_contribution:REAL latency_p50_ms:REAL latency_p99_ms:REAL repairability:REAL bias_signature:TEXT value_alignment_risk:REAL last_updated:REAL! update_count:INTEGER!=0",
     "idx_actor_type idx_actor_updated"},
    {"compression_artifact",
     "artifact_id:TEXT* source_span_json:TEXT! abstraction_operator:TEXT! operator_version:TEXT known_omissions:TEXT!='[]' uncertainty_distortion:REAL dependency_impact:REAL reversibility_pointer:TEXT! compression_drift_score:REAL!=0.0 status:TEXT!='active' namespace:TEXT! created_at:REAL! last_drift_check_at:REAL",
     "idx_compression_ns idx_compression_status"},
    {"relation_policies",
     "relation_type:TEXT!* namespace:TEXT!='*'* uniqueness_scope:TEXT!='[\"dst\"]' overlap_allowed:INTEGER!=0 temporal_required:INTEGER!=0 missing_time_severity:TEXT!='medium' qualifier_exceptions:TEXT",
     ""},
    {"cognitive_nodes",
     "node_id:INTEGER* kind:TEXT! label:TEXT! confidence:REAL!=0.5 activation:REAL!=0.0 salience:REAL!=0.5 persistence:REAL!=0.5 valence:REAL!=0.0 urgency:REAL!=0.0 novelty:REAL!=1.0 volatility:REAL!=0.1 provenance:TEXT!='observed' evidence_count:INTEGER!=1 last_updated_ms:INTEGER! payload:TEXT!='{}' metadata:TEXT!='{}' created_at:REAL! tombstoned:INTEGER!=0 hlc:BLOB origin_actor:TEXT",
     "idx_cognitive_nodes_activation idx_cognitive_nodes_kind idx_cognitive_nodes_urgency"},
    {"cognitive_edges",
     "src_id:INTEGER!* dst_id:INTEGER!* kind:TEXT!* weight:REAL!=0.5 confidence:REAL!=0.5 observation_count:INTEGER!=1 created_at_ms:INTEGER! last_confirmed_ms:INTEGER! tombstoned:INTEGER!=0 hlc:BLOB origin_actor:TEXT",
     "idx_cognitive_edges_dst idx_cognitive_edges_kind"},
    {"cognitive_node_hwm",
     "kind:TEXT* high_water_mark:INTEGER!=0",
     ""},
    {"mobility_state",
     "proposition_id:TEXT!* regime:TEXT!='default'* snapshot_ts:REAL!* support_mass:REAL attack_mass:REAL source_diversity:REAL effective_independence:REAL temporal_coherence:REAL transportability:REAL mutability:REAL load_bearingness:REAL modality_consilience:REAL self_gen_local:REAL self_gen_ancestral:REAL contamination_risk:REAL novelty_isolation:REAL tier_write_components:TEXT!='[]' tier_read_components:TEXT!='[]' tier_bg_components:TEXT!='[]' formula_version:INTEGER!=1 content_hash:TEXT!='' live_claim_count:INTEGER!=0 state_status:TEXT!='stale_formula' computed_at:INTEGER!=0",
     "idx_mobility_prop idx_mobility_regime idx_mobility_status"},
    {"contest_state",
     "proposition_id:TEXT!* regime:TEXT!='default'* support_mass:REAL!=0.0 attack_mass:REAL!=0.0 support_effective_independence:REAL!=0.0 attack_effective_independence:REAL!=0.0 support_distinct_source_count:INTEGER!=0 attack_distinct_source_count:INTEGER!=0 same_source_opposite_polarity_count:INTEGER!=0 same_artifact_extractor_polarity_conflict_count:INTEGER!=0 temporal_overlap_conflict_count:INTEGER!=0 temporal_separable_opposition_count:INTEGER!=0 referent_schema_heterogeneity_count:INTEGER!=0 heuristic_flags:INTEGER!=0 derivation_version:INTEGER!=1 content_hash:TEXT!='' live_claim_count:INTEGER!=0 state_status:TEXT!='stale_formula' computed_at:INTEGER!=0",
     "idx_contest_flags idx_contest_status"},
};

// Builds the column list of a live table in the notation of TableShape::columns, in declaration
// order. For example, input_role in move_input_edge is TEXT, NOT NULL, defaults to 'input' and
// belongs to the key, which gives input_role:TEXT!='input'*. SQLite yields no rows for a table
// that does not exist, so the result is then empty and differs from the expected columns.
std::string shape_of(Connection& c, const std::string& table) {
  std::string out;
  // The default is the SQL text as declared, so string defaults keep their quotes. It is NULL for
  // a column without one, and joining NULL with || would turn the whole row into NULL, hence the
  // COALESCE. The name notnull is quoted because it is also an SQLite operator. A plain TEXT
  // primary key is not reported as NOT NULL, which is why variable_id has "*" without "!" while
  // move_type in move_type_profile has both. pk is the position within the key, and any position
  // gives the same mark.
  for (const std::string& row : sql_rows(c, "SELECT name || ':' || type || CASE WHEN \"notnull\" THEN '!' ELSE '' END || "
                                            "COALESCE('=' || dflt_value, '') || CASE WHEN pk > 0 THEN '*' ELSE '' END "
                                            "FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    // The space goes in front of every row but the first, so the result has no trailing space to
    // upset the comparison.
    if (!out.empty()) out += ' ';
    out += row;
  }
  return out;
}

// Lists a table's named indexes, joined by spaces, in the form of TableShape::indexes. It looks at
// names only, so an index that keeps its name but covers other columns gives the same string.
std::string indexes_of(Connection& c, const std::string& table) {
  std::string out;
  for (const std::string& row : sql_rows(c, "SELECT name FROM pragma_index_list('" + table + "') "
                                            "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name")) {
    if (!out.empty()) out += ' ';
    out += row;
  }
  return out;
}

// Compares each listed table with the store as it is right after opening, before anything is
// written. A table the schema has but kShapes lacks goes unnoticed, so a new reasoning table must
// be added to the list to be covered.
TEST(ReasoningTables, ExistAtOpenWithTheirColumnsAndIndexes) {
  auto e = open_memory_engine(4);
  // Declared after the engine, so the writer handle is destroyed before the engine it came from.
  auto w = e->lock_writer();
  for (const TableShape& t : kShapes) {
    // The checks in this loop do not stop the test, so the table name in the trace tells which
    // entry a failure belongs to, and the later tables are still compared.
    SCOPED_TRACE(t.table);
    EXPECT_EQ(shape_of(*w, t.table), t.columns);
    EXPECT_EQ(indexes_of(*w, t.table), t.indexes);
    // COUNT(*) comes back as text, hence the comparisons with "0" as a string. If no row came
    // back, at(0) would throw instead of reading past the end.
    const std::string rows = sql_rows(*w, std::string("SELECT COUNT(*) FROM ") + t.table).at(0);
    // The name is wrapped in std::string because comparing two const char pointers would compare
    // addresses, not characters.
    const bool registry = std::string(t.table) == "move_type_registry" || std::string(t.table) == "inference_basis_registry";
    // Only the two registries are seeded, every seeded row 'active'.
    if (registry) {
      EXPECT_NE(rows, "0");
      // One distinct value means that every seeded row has that status. A row with any other
      // status would add a second entry to the result.
      EXPECT_EQ(sql_rows(*w, std::string("SELECT DISTINCT status FROM ") + t.table), std::vector<std::string>{"active"});
    } else {
      EXPECT_EQ(rows, "0");
    }
  }
}

// Shows that the listed columns accept only certain values, while move_type in move_events accepts
// any text. The first insert has to succeed; the ones after it have to fail.
TEST(ReasoningTables, ChecksRefuseValuesOutsideTheirLists) {
  auto e = open_memory_engine(4);
  auto w = e->lock_writer();
  const char* const kMove =
      "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, hlc, "
      "origin_actor) VALUES ('m1', 'never_registered', 'v', 'a', 'observed', 0, zeroblob(16), 'o')";
  // Besides showing that the type is free, this stores the move 'm1' that the two
  // move_adversarial_instance statements refer to. It also proves that 'observed' and a 16-byte
  // hlc are accepted, which the refused move_events insert below relies on.
  ASSERT_TRUE(w->exec(kMove).has_value()) << "a move type missing from the registry is accepted";
  // Keep every statement valid apart from the value under test, because the loop looks at the
  // error kind and not at which rule was broken. That is why the refused move uses the new id 'm2'
  // instead of 'm1', which would clash on the key. The two adversarial rows can share the id 'i'
  // since neither is stored: one has a status outside the list, the other a discovered_via outside
  // it.
  const char* const kRefused[] = {
      "INSERT INTO inference_basis_registry (basis_type, status) VALUES ('b', 'retired')",
      "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, discovered_at, created_at) "
      "VALUES ('i', 'm1', 'maybe', 'contradiction', 0, 0)",
      "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, discovered_at, created_at) "
      "VALUES ('i', 'm1', 'candidate', 'gossip', 0, 0)",
      "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, hlc, "
      "origin_actor, posthoc_outcome) VALUES ('m2', 't', 'v', 'a', 'observed', 0, zeroblob(16), 'o', 'great')",
      "INSERT INTO rule_edges (rule_id, parent_variable_id, child_variable_id, edge_type, direction_confidence, "
      "persistence, scope, source, namespace, created_at) VALUES ('r', 'x', 'y', 'causes', 'low', 'transient', "
      "'generic', 's', 'default', 0)",
      "INSERT INTO actor_profile (actor_id, actor_type, last_updated) VALUES ('a', 'oracle', 0)",
      "INSERT INTO compression_artifact (artifact_id, source_span_json, abstraction_operator, reversibility_pointer, "
      "status, namespace, created_at) VALUES ('c', '{}', 'op', 'p', 'lost', 'default', 0)",
      "INSERT INTO move_composition_rule (rule_id, left_move_type, right_move_type, rule_kind, provenance, created_at) "
      "VALUES ('r', 'a', 'b', 'commutative', 'hearsay', 0)",
  };
  for (const char* sql : kRefused) {
    SCOPED_TRACE(sql);
    auto st = w->exec(sql);
    // An accepted statement ends the test here, because error() may be read only when the result
    // holds an error.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::Database);
  }
}

}  // namespace
}  // namespace velmoradb
