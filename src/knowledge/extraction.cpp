/*
 * Runs the text rules over one record, compares the result with the graph index, and turns it into
 * links and an audit event. extract_record_knowledge gathers the names first because the graph
 * matches, claims and audit are all worked out against them. linked_names then merges names and
 * matches. Apart from the test hook with its mutex and flag, no state is kept here.
 */
#include "knowledge/extraction.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/diag.hpp"
#include "knowledge/words.hpp"

namespace velmoradb::knowledge {

namespace {

std::mutex g_hook_mu;  // guards g_hook
std::function<RecordKnowledge(std::string_view)> g_hook;
// Whether a hook is set: extraction runs on several threads at once (a received batch), which
// then never meet on the hook's mutex while no test has set one.
std::atomic<bool> g_hooked{false};

}  // namespace

RecordKnowledge extract_record_knowledge(const GraphIndex& graph, std::string_view text) {
  if (g_hooked.load(std::memory_order_acquire)) {
    // The hook is tested again under the mutex because it may be cleared after the flag was read.
    // It runs with the mutex held, so it must not call back into this function or
    // set_extraction_for_test.
    std::lock_guard<std::mutex> lock(g_hook_mu);
    if (g_hook) return g_hook(text);
  }
  RecordKnowledge k;
  k.names = extract_entity_names(text);
  if (!graph.names.empty()) {
    // Through the first-token lists: the cost follows the text, not the size of the graph.
    const std::vector<std::string> tokens = tokenize_words(text);
    for (std::uint32_t id : graph_index_mentioned_nodes(graph, tokens)) {
      const std::string& node = graph.names[id];
      // The comparison is exact, so a node differing from an extracted name only in case is kept
      // as a match.
      if (std::find(k.names.begin(), k.names.end(), node) != k.names.end()) continue;
      k.graph_matches.push_back(node);
    }
  }
  k.claims = extract_relation_claims(text, k.names);
  k.audit = audit_extraction(text, k.names);
  return k;
}

void link_names_in_graph_index(GraphIndex& graph, std::string_view rid, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // A name repeated in `names` counts one mention each time but is linked once, as
    // graph_index_link_memory skips an existing link.
    graph_index_add_entity(graph, name, classify_entity_type(name));
    graph_index_link_memory(graph, rid, name);
  }
}

std::vector<std::string> linked_names(const RecordKnowledge& k) {
  std::vector<std::string> linked = k.names;
  for (const std::string& m : k.graph_matches) {
    bool known = false;
    for (const std::string& n : linked) known = known || n == m;
    if (!known) linked.push_back(m);
  }
  return linked;
}

void emit_extraction_audit(std::string_view message, const AuditOrigin& origin, const RecordKnowledge& k,
                           std::size_t linked_count, bool batch_route) {
  if (!k.audit) return;
  const ExtractionAudit& a = *k.audit;
  // With 5 linked and 3 extracted names this gives 2; the test keeps a smaller linked_count from
  // wrapping the unsigned subtraction.
  const std::uint64_t matched = linked_count > k.names.size() ? linked_count - k.names.size() : 0;
  diag::Fields fields = {diag::f("namespace", origin.namespace_), diag::f("memory_rid", origin.rid),
                         diag::f("domain", origin.domain), diag::f("source", origin.source),
                         diag::f("extractor_version", "heuristic_v1"), diag::f("char_length", a.char_length),
                         diag::f("sentence_count", a.sentence_count), diag::f("entity_count", a.entity_count),
                         diag::f("entities_matched_in_graph", matched),
                         diag::f("negation_cue_count", a.negation_cue_count),
                         diag::f("temporal_cue_count", a.temporal_cue_count),
                         diag::f("modality_cue_count", a.modality_cue_count),
                         diag::f("has_compound_markers", a.has_compound_markers),
                         diag::f("likely_assertion", a.likely_assertion)};
  // The batch route's field order: "batch" follows "extractor_version".
  constexpr std::size_t kBatchFieldPos = 5;
  if (batch_route) fields.insert(fields.begin() + kBatchFieldPos, diag::f("batch", true));
  diag::emit(diag::Level::Info, "velmoradb::audit::extraction", message, std::move(fields));
}

void set_extraction_for_test(std::function<RecordKnowledge(std::string_view)> fn) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(fn);
  // Stored under the mutex, so concurrent setters cannot leave flag and hook disagreeing.
  g_hooked.store(static_cast<bool>(g_hook), std::memory_order_release);
}

}  // namespace velmoradb::knowledge
