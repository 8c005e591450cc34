#include "engine/recall/recall_as_of.hpp"

#include <algorithm>
#include <limits>

#include "engine/engine.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/recall/supersede_age.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// Replaces the present-day state of `r` by the state the earliest correction after `as_of`
// replaced; unchanged when none was applied after it.
Status roll_back(VelmoraDB& e, RecallResult& r, double as_of) {
  auto conn = e.read_conn();
  auto stmt = conn->prepare(
      "SELECT prior_text, prior_metadata, prior_importance, prior_valence FROM record_revisions WHERE rid = ?1 AND "
      "applied_at > ?2 ORDER BY revision_num ASC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, r.rid);
  stmt->bind(2, as_of);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  auto text = decrypt_text_field(e.cipher_ptr(), stmt->text(0));
  if (!text) return std::unexpected(text.error());
  auto meta = decrypt_text_field(e.cipher_ptr(), stmt->text(1));
  if (!meta) return std::unexpected(meta.error());
  r.text = std::move(*text);
  // The empty object, as recall itself gives, for stored text that does not parse.
  r.metadata = parse_metadata_text(*meta);
  r.importance = stmt->real(2);
  r.valence = stmt->real(3);
  // Offsets into the present-day text would cut the prior text at arbitrary places.
  r.best_span.reset();
  r.why_retrieved.emplace_back(kAsOfRolledBackNote);
  return {};
}

}  // namespace

std::uint64_t as_of_fetch_k(std::uint64_t top_k) {
  const std::uint64_t four = top_k > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : top_k * 4;
  return std::min(four, std::max<std::uint64_t>(top_k, 100));
}

Result<std::vector<RecallResult>> recall_as_of(VelmoraDB& e, std::vector<float> query_embedding, std::uint64_t top_k,
                                               double as_of, std::optional<std::string> namespace_,
                                               std::optional<std::string> memory_type) {
  RecallQuery q = RecallQuery::make(std::move(query_embedding), as_of_fetch_k(top_k));
  q.memory_type = std::move(memory_type);
  q.namespace_ = std::move(namespace_);
  q.skip_reinforce = true;
  q.include_superseded = true;
  auto found = recall(e, q);
  if (!found) return std::unexpected(found.error());
  std::vector<RecallResult> results = std::move(*found);
  // A NaN instant compares false with every created_at, so nothing is kept.
  std::erase_if(results, [&](const RecallResult& r) { return !(r.created_at <= as_of); });
  if (results.empty()) return results;

  std::vector<std::string> rids;
  rids.reserve(results.size());
  for (const RecallResult& r : results) rids.push_back(r.rid);
  auto superseded = superseded_targets(e, rids, as_of);
  if (!superseded) return std::unexpected(superseded.error());
  if (!superseded->empty())
    std::erase_if(results, [&](const RecallResult& r) { return superseded->count(r.rid) > 0; });

  for (RecallResult& r : results)
    if (Status st = roll_back(e, r, as_of); !st) return std::unexpected(st.error());
  if (results.size() > top_k) results.resize(static_cast<std::size_t>(top_k));
  return results;
}

}  // namespace velmoradb
