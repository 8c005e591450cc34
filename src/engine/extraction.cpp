#include "engine/extraction.hpp"

#include <mutex>
#include <shared_mutex>

#include "engine/engine.hpp"
#include "knowledge/aliases.hpp"

namespace velmoradb {

knowledge::RecordKnowledge extract_record_knowledge(VelmoraDB& e, std::string_view text) {
  // The names found in sealed text would be stored in the clear (entities, memory links,
  // claims), so an encrypted store extracts nothing.
  if (e.cipher_ptr() != nullptr) return {};
  std::shared_lock<std::shared_mutex> lock(e.graph_mu);
  return knowledge::extract_record_knowledge(e.graph_index, text);
}

void link_names_in_graph_index(VelmoraDB& e, std::string_view rid, const std::vector<std::string>& names) {
  std::unique_lock<std::shared_mutex> lock(e.graph_mu);
  knowledge::link_names_in_graph_index(e.graph_index, rid, names);
}

std::string resolve_entity_alias(VelmoraDB& e, std::string_view name, std::string_view namespace_) {
  auto writer = e.lock_writer();
  return knowledge::resolve_entity_alias(*writer, name, namespace_);
}

Result<std::string> ingest_claim(VelmoraDB& e, const knowledge::ClaimInput& claim) {
  // seam: once claim storage is filled, the claim's op-log row "claim" and its graph update
  // (under the graph write lock, after the writer lock is released) are added here.
  auto writer = e.lock_writer();
  return knowledge::store_claim(*writer, claim);
}

}  // namespace velmoradb
