#include "knowledge/extraction.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/diag.hpp"
#include "knowledge/words.hpp"

namespace velmoradb::knowledge {

namespace {

std::mutex g_hook_mu;  // guards g_hook
std::function<RecordKnowledge(std::string_view)> g_hook;

}  // namespace

RecordKnowledge extract_record_knowledge(const GraphIndex& graph, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    if (g_hook) return g_hook(text);
  }
  RecordKnowledge k;
  k.names = extract_entity_names(text);
  if (!graph.names.empty()) {
    const std::vector<std::string> tokens = tokenize_words(text);
    // Every node name is looked at for every record: names whose first token the text lacks are
    // passed over before the phrase test tokenizes them.
    const std::unordered_set<std::string_view> token_set(tokens.begin(), tokens.end());
    std::string first;
    for (const std::string& node : graph.names) {
      if (!first_word_token(node, first) || !token_set.contains(first)) continue;
      if (!contains_token_phrase(node, tokens)) continue;
      if (std::find(k.names.begin(), k.names.end(), node) != k.names.end()) continue;
      k.graph_matches.push_back(node);
    }
  }
  k.claims = extract_relation_claims(text, k.names);
  k.audit = audit_extraction(text, k.names);
  return k;
}

void link_names_in_graph_index(GraphIndex& /*graph*/, std::string_view /*rid*/,
                               const std::vector<std::string>& /*names*/) {
  // seam: the graph index has no node mutation or memory links until the knowledge-graph work
  // lands; the durable links are already in `entities` / `memory_entities`, from which the
  // graph index is built at open.
}

Result<std::string> store_claim(Connection& /*writer*/, const ClaimInput& /*claim*/) {
  // seam: claim storage arrives with the knowledge-graph work; callers treat a failure as a
  // missed claim and go on.
  return fail(err::invalid_input("claim ingestion is not available in this build"));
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
}

}  // namespace velmoradb::knowledge
