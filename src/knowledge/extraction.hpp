// Knowledge extraction as the write path uses it: entity names, graph matches, rule-based
// claims and the extraction audit of one record text, entity typing and linking a memory into
// the graph index. Everything here works on a GraphIndex or a Connection that the caller hands in, with the lock the contract names already held; this module never
// sees the engine, so filling it cannot make knowledge and engine include each other. The
// engine-side calls that take those locks are in engine/extraction.hpp.
//
// Seam: extraction and typing are filled by the knowledge-graph work. Until then
// extract_record_knowledge finds nothing (no names, no graph matches, no claims, no audit) and
// classify_entity_type says "unknown", so records are materialized without graph effects; the
// test hook below lets tests drive the write path's statements with a chosen extraction.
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
#include "knowledge/graph_index.hpp"

namespace velmoradb::knowledge {

struct ExtractedClaim {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string modality;         // "asserted" or "reported"
  std::string confidence_band;  // "medium" for rule-extracted claims
  std::int32_t polarity = 1;    // -1 under a negation cue
};

struct ExtractionAudit {
  std::uint64_t char_length = 0;
  std::uint64_t sentence_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t negation_cue_count = 0;
  std::uint64_t temporal_cue_count = 0;
  std::uint64_t modality_cue_count = 0;
  bool has_compound_markers = false;
  bool likely_assertion = false;
};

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

// Extraction over a record's plain text; graph matches are read from `graph`, over which the
// caller holds the graph read lock. Never fails.
[[nodiscard]] RecordKnowledge extract_record_knowledge(const GraphIndex& graph, std::string_view text);
// True when `name` is no usable entity name: it has no whitespace-separated word or no letter,
// every word is a stop or calendar word, or its words are shaped like a sentence, not a name.
// Seam: until the word tables arrive with the knowledge-graph work only the first two tests run.
[[nodiscard]] bool is_noise_entity_name(std::string_view name);
// "tech", "person" or "unknown". Never fails.
[[nodiscard]] std::string classify_entity_type(std::string_view name);
// One more mention of each name (graph_index_add_entity, typed by classify_entity_type) and a
// link from the memory to it, in `graph`, over which the caller holds the graph write lock.
// Never fails.
void link_names_in_graph_index(GraphIndex& graph, std::string_view rid, const std::vector<std::string>& names);
// The entity types a relation implies for its two ends (src type, dst type), "unknown" where
// none follows. Never fails.
// Seam: the relation table arrives with the extraction rules; until then both ends are typed
// by their names alone (classify_entity_type), as for a relation the table does not list.
[[nodiscard]] std::pair<std::string, std::string> infer_endpoint_types(std::string_view src, std::string_view dst,
                                                                       std::string_view rel_type);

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

// Test hook: replaces extract_record_knowledge (an empty function restores the seam).
void set_extraction_for_test(std::function<RecordKnowledge(std::string_view)> fn);

}  // namespace velmoradb::knowledge
