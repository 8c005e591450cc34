// Query demand: a per-namespace tally of normalised query texts and how well they were
// answered, and the knowledge gaps read from it (frequent, poorly answered queries). Never
// written on an encrypted store, so no raw query text is stored there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/closing_writes.hpp"

namespace velmoradb {

struct VelmoraDB;

struct KnowledgeGap {
  std::string query;  // the latest raw text of the key
  std::uint64_t count = 0;
  double avg_top_score = 0.0;
  double avg_results = 0.0;
  double last_seen = 0.0;
};

// '' without a namespace, "default" for an empty or blank one, else the namespace unchanged.
[[nodiscard]] std::string demand_bucket(const std::optional<std::string>& ns);

// Upserts the key of `query_text`; nothing on an encrypted store or for a text that normalises
// to nothing. Takes the writer lock (the caller holds no engine lock). Database.
[[nodiscard]] Status record_recall_demand(VelmoraDB& e, const std::optional<std::string>& ns,
                                          const std::string& query_text, std::uint64_t results, double top_score);

// The upsert of one recall's demand, or nothing on an encrypted store or for a text that
// normalises to nothing; the time is read here. Its execution, with the writer held: Database.
[[nodiscard]] std::optional<DemandRow> build_demand(const VelmoraDB& e, const std::optional<std::string>& ns,
                                                    const std::string& query_text, std::uint64_t results,
                                                    double top_score);
[[nodiscard]] Status insert_demand(WriterGuard& w, const DemandRow& row);

// Most frequent first, then worst answered. Takes the writer lock. Database.
[[nodiscard]] Result<std::vector<KnowledgeGap>> knowledge_gaps(VelmoraDB& e, const std::optional<std::string>& ns,
                                                               std::int64_t min_count, double max_avg_top_score,
                                                               std::int64_t limit);

}  // namespace velmoradb
