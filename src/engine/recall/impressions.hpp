// Impressions (what each recall served, with the factor values at serving time, under one
// episode id) and the reinforcement of the served records. Private to engine/recall; defined
// in impressions.cpp.
//
// Builds its rows from the served results alone; writes recall_impressions, the reinforced
// memories rows and their "reinforce" op-log rows with the writer held (the guard it is given,
// or one it takes itself where it says so). The rows are built on the recall's thread and
// written by the closing-writes thread (closing_writes.cpp) or, for the calls that take the
// writer themselves, on the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/state/closing_writes_queue.hpp"

namespace velmoradb {

class WriterGuard;
struct VelmoraDB;

// FNV-1a 64 over the query vector's little-endian f32 bytes, 16 lower-case hex digits.
[[nodiscard]] std::string query_hash(std::span<const float> embedding);
[[nodiscard]] Result<std::string> log_recall_impressions(VelmoraDB& e, const std::vector<RecallResult>& results,
                                                         std::span<const float> query_embedding,
                                                         const std::optional<std::string>& ns, std::int64_t generation);
// The impressions of a served list (a fresh episode id; no rows for an empty list), and their
// insertion with the writer held: rows before a failing one stay. Database.
[[nodiscard]] ImpressionBatch build_impressions(const std::vector<RecallResult>& results,
                                                std::span<const float> query_embedding,
                                                const std::optional<std::string>& ns, std::int64_t generation);
[[nodiscard]] Status insert_impressions(WriterGuard& w, const ImpressionBatch& b);
[[nodiscard]] Status reinforce_recalled(VelmoraDB& e, const std::string& rid);
// The UPDATE of one reinforced record and its "reinforce" op-log row, with the writer held.
// `updated` says whether the UPDATE ran (an op-log error leaves it in place). Database, or the
// op-log's error.
[[nodiscard]] Status reinforce_row(VelmoraDB& e, WriterGuard& w, const std::string& rid, double half_life, double now,
                                   std::int64_t generation, bool& updated);
// Reinforces every rid in one writer hold and one transaction; one outcome per rid, in order.
// A failed commit fails every rid and leaves the cache untouched.
[[nodiscard]] std::vector<Status> reinforce_recalled_all(VelmoraDB& e, std::span<const std::string> rids);
// The "reinforce" op's payload {half_life, last_access, local_only: true, rid} as canonical_json
// writes it, put together from the serializer's own value texts without building the object.
// Serialization when the rid is not valid UTF-8, as canonical_json.
[[nodiscard]] Result<std::string> reinforce_payload_text(double half_life, double last_access, const std::string& rid);

}  // namespace velmoradb
