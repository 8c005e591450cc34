// Knowledge extraction as the write path uses it: entity names, graph matches, rule-based
// claims and the extraction audit of one record text, entity typing and linking a memory into
// the graph index. Everything here works on a GraphIndex or a Connection that the caller
// hands in, with the lock the contract names already held; this module never sees the engine,
// so knowledge and engine never include each other. The engine-side calls that take those
// locks are in engine/graph/extraction.hpp.
//
// The text rules themselves (names, types, claims, audit, noise test) are in entity_rules.hpp;
// claims are stored by the engine's ingest_claim (engine/graph/extraction.hpp). The test hook below
// lets tests drive the write path's statements with a chosen extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "knowledge/entity_rules.hpp"
#include "knowledge/graph_index.hpp"

namespace velmoradb::knowledge {

struct ClaimInput {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string namespace_;
  std::int32_t polarity = 1;
  std::string modality;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string extractor;
  std::optional<std::string> extractor_version;
  std::string confidence_band;
  std::optional<std::string> source_memory_rid;
  std::optional<std::uint64_t> span_start;
  std::optional<std::uint64_t> span_end;
  double weight = 1.0;
};

// What extraction found in one record text.
struct RecordKnowledge {
  std::vector<std::string> names;          // extracted entity names, de-duplicated, in text order
  std::vector<std::string> graph_matches;  // graph-index node names found in the text, not in names
  std::vector<ExtractedClaim> claims;      // over `names` only, in text order
  std::optional<ExtractionAudit> audit;    // absent: no audit to report
};

// Extraction over a record's plain text: its entity names, the graph-index node names that
// occur in its word tokens and are not among them, the relation claims over its names and the
// audit. `graph` is read under the caller's graph read lock. Never fails.
[[nodiscard]] RecordKnowledge extract_record_knowledge(const GraphIndex& graph, std::string_view text);
// One more mention of each name (graph_index_add_entity, typed by classify_entity_type) and a
// link from the memory to it, in `graph`, over which the caller holds the graph write lock.
// Never fails.
void link_names_in_graph_index(GraphIndex& graph, std::string_view rid, const std::vector<std::string>& names);

// The names a record links to: the extracted names, then the graph matches not among them.
[[nodiscard]] std::vector<std::string> linked_names(const RecordKnowledge& k);

// Where an audited record came from; the views must outlive the call.
struct AuditOrigin {
  std::string_view namespace_;
  std::string_view rid;
  std::string_view domain;
  std::string_view source;
};
// The INFO "velmoradb::audit::extraction" event for one record, when `k` carries an audit (else
// nothing). `linked_count` is the size of linked_names(k); `batch_route` adds the "batch" field.
// The fields are counts and labels only, never the text.
void emit_extraction_audit(std::string_view message, const AuditOrigin& origin, const RecordKnowledge& k,
                           std::size_t linked_count, bool batch_route);

// Test hook: replaces extract_record_knowledge (an empty function restores the rules).
void set_extraction_for_test(std::function<RecordKnowledge(std::string_view)> fn);

}  // namespace velmoradb::knowledge
