// The engine side of knowledge extraction and claim storage: the calls into
// knowledge/extraction.hpp under the engine lock each needs, claim ingestion, and the one
// extraction step that both write routes (the materializer and the batch) run for a new memory.
//
// Lock rules: the caller holds no engine lock, except where a contract names a held writer.
// The graph lock and the writer lock are never held together: a function that changes both the
// database and the graph index releases the writer before it takes the graph lock.
//
// Sealed text: on an encrypted store the names extraction takes from a memory would be written
// in the clear (entity rows, links, claims). Extraction is therefore off there unless the store
// opts in with the meta row `extract_sealed_text` = "1"; record_extraction_enabled says which.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "knowledge/extraction.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// The meta key by which an encrypted store allows extraction from its sealed texts.
inline constexpr std::string_view kExtractSealedTextKey = "extract_sealed_text";

// True on a clear store; on an encrypted one only when meta `extract_sealed_text` is "1" (read
// at each call, so a change applies to the next memory). A failed read counts as no.
[[nodiscard]] bool record_extraction_enabled(VelmoraDB& e);

// knowledge::extract_record_knowledge under the graph read lock; nothing at all (no names, no
// claims, no audit) where record_extraction_enabled says no.
[[nodiscard]] knowledge::RecordKnowledge extract_record_knowledge(VelmoraDB& e, std::string_view text);
// knowledge::link_names_in_graph_index under the graph write lock.
void link_names_in_graph_index(VelmoraDB& e, std::string_view rid, const std::vector<std::string>& names);
// knowledge::resolve_entity_alias under the writer lock.
[[nodiscard]] std::string resolve_entity_alias(VelmoraDB& e, std::string_view name, std::string_view namespace_);

// Stores one claim: resolves both names' aliases in the claim's namespace, then in one
// savepoint the proposition, the claim row (a repeat of its unique key updates the stored row),
// both entity rows, the warrant and contest recomputes (their failure only warns), the links of
// active memories that mention either name, and the op-log row "claim"; after the commit the
// graph index takes both entities and the edge. Returns the stored claim's id, which is also
// the op-log row's target. Database, and the op-log writer's Serialization and Encryption; an
// error leaves no row of the call behind, so a retry counts nothing twice.
[[nodiscard]] Result<std::string> ingest_claim(VelmoraDB& e, const knowledge::ClaimInput& claim);

// Live heuristic edges of (src, rel_type, dst, polarity) in `ns`, on the writer the caller
// holds. Polarity is part of the test: a denial is new evidence even where the assertion is
// already stored.
[[nodiscard]] Result<std::int64_t> heuristic_edge_exists(WriterGuard& w, std::string_view src,
                                                         std::string_view rel_type, std::string_view dst,
                                                         std::string_view ns, std::int32_t polarity);

// --- the write routes' extraction step -----------------------------------------------------

// What a route knows of the memory it wrote.
struct RecordOrigin {
  std::string_view rid;
  std::string_view namespace_;
  std::string_view domain;
  std::string_view source;
};

// The extraction of one new memory, with the names it links to.
struct RecordExtraction {
  knowledge::RecordKnowledge knowledge;
  std::vector<std::string> linked;  // knowledge::linked_names(knowledge)
};

// Extraction of a memory's plain text (see extract_record_knowledge).
[[nodiscard]] RecordExtraction extract_for_record(VelmoraDB& e, std::string_view plain_text);
// extract_for_record of many plain texts, one result per text in their order: under one graph
// read lock, spread over threads of their own when there are enough texts to share. Takes the
// writer lock briefly (on an encrypted store) and the graph read lock; the caller holds neither.
[[nodiscard]] std::vector<RecordExtraction> extract_for_records(VelmoraDB& e,
                                                                const std::vector<std::string_view>& plain_texts);

// The rows of the extraction, on the writer the caller holds (alone or inside its
// transaction): a link per linked name, and per extracted name an entity upsert that counts a
// mention only when its link is new, so a repeat of the same memory counts nothing twice.
// Database.
[[nodiscard]] Status store_record_entities(WriterGuard& w, std::string_view rid, const RecordExtraction& x,
                                           double seen_at);

// The entity rows the text names, with no mention of the memory: what the extraction of a memory
// forgotten before it ran still writes. A store that extracted the memory before the forget keeps
// those entities (the forget deletes mentions, not entities), so writing them here leaves every
// store with the same entities whatever the order of the two.
[[nodiscard]] Status store_record_entity_names(WriterGuard& w, const RecordExtraction& x, double seen_at);

// One memory's part of a run of extraction rows.
struct RecordEntities {
  std::string_view rid;
  const RecordExtraction* extraction = nullptr;
  double seen_at = 0.0;
  bool mentions = true;  // false: the entity rows only, as store_record_entity_names writes them
};
// store_record_entities (store_record_entity_names where `mentions` is false) of each memory of
// the run in its order, in a few statements for the whole run: each entity is upserted once, and
// the rows, their values and ids are those of one call per memory. Database.
[[nodiscard]] Status store_run_entities(WriterGuard& w, std::span<const RecordEntities> run);

// After store_record_entities is committed: the graph index links, each relation claim not
// already stored as a live heuristic edge of the same polarity through ingest_claim
// (extractor "heuristic_v1", version "1.0"), and the extraction audit event. Never fails: a
// failed claim is reported under `target`, ids only (WARN "batch claims ingestion failed — claims
// lane will miss this relation" with rid and error on the batch route, else "claim ingestion
// failed; the claim is not stored") and the others go on.
void finish_record_extraction(VelmoraDB& e, const RecordOrigin& origin, const RecordExtraction& x,
                              std::string_view target, std::string_view audit_message, bool batch_route);

}  // namespace velmoradb
