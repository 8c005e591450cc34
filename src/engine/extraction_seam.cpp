#include "engine/extraction_seam.hpp"

#include <mutex>

#include "engine/engine.hpp"

namespace velmoradb::kgseam {

namespace {

std::mutex g_hook_mu;  // guards g_hook
std::function<RecordKnowledge(std::string_view)> g_hook;

}  // namespace

RecordKnowledge extract_record_knowledge(VelmoraDB& /*e*/, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    if (g_hook) return g_hook(text);
  }
  // seam: the knowledge-graph work extracts names, graph matches, claims and the audit here.
  return RecordKnowledge{};
}

std::string classify_entity_type(std::string_view /*name*/) {
  // seam: typing rules arrive with the knowledge-graph work; "unknown" is the neutral type that
  // the entity upserts replace as soon as a real type is known.
  return "unknown";
}

void link_names_in_graph_index(VelmoraDB& /*e*/, std::string_view /*rid*/, const std::vector<std::string>& /*names*/) {
  // seam: the graph index has no node mutation or memory links until the knowledge-graph work
  // lands; the durable links are already in `entities` / `memory_entities`, from which the
  // graph index is built at open.
}

Result<std::string> ingest_claim(VelmoraDB& /*e*/, const ClaimInput& /*claim*/) {
  // seam: claim ingestion arrives with the knowledge-graph work; callers treat a failure as a
  // missed claim and go on.
  return fail(err::invalid_input("claim ingestion is not available in this build"));
}

void set_extraction_for_test(std::function<RecordKnowledge(std::string_view)> fn) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(fn);
}

}  // namespace velmoradb::kgseam
