// The write path's calls into knowledge extraction (knowledge/extraction.hpp), each taking the
// engine lock its knowledge-side function needs and releasing it before returning. The types
// are knowledge's own.
//
// Lock rules: the caller holds no engine lock. The graph lock and the writer lock are never
// held together: ingest_claim takes the writer lock for the claim's rows and only then, with
// it released, would take the graph write lock for the graph's share of the claim.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "knowledge/extraction.hpp"

namespace velmoradb {

struct VelmoraDB;

// knowledge::extract_record_knowledge under the graph read lock; nothing at all on an encrypted
// store, whose names would otherwise leave its sealed text in the clear.
[[nodiscard]] knowledge::RecordKnowledge extract_record_knowledge(VelmoraDB& e, std::string_view text);
// knowledge::link_names_in_graph_index under the graph write lock.
void link_names_in_graph_index(VelmoraDB& e, std::string_view rid, const std::vector<std::string>& names);
// knowledge::resolve_entity_alias under the writer lock.
[[nodiscard]] std::string resolve_entity_alias(VelmoraDB& e, std::string_view name, std::string_view namespace_);
// Stores one claim through knowledge::store_claim under the writer lock; its errors as they
// come (the seam refuses every claim).
[[nodiscard]] Result<std::string> ingest_claim(VelmoraDB& e, const knowledge::ClaimInput& claim);

}  // namespace velmoradb
