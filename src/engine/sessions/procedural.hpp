// Procedural memories: records of type "procedural", a piece of how-to knowledge tied to the
// task it serves and to a score of how well it worked. They live in `memories` and travel the
// general write, recall, decay and replication machinery; this module gives them their
// procedural meaning.
//
// What must stay true:
//  - A procedural record's importance is its effectiveness as the system knows it: recording
//    stores the clamped effectiveness as importance and certainty, reinforcement moves both
//    together, and the statistics average importance.
//  - Reinforcement changes only active procedural records; the row change and its
//    `reinforce_procedural` op-log row are two commits (the op-log writer takes the writer lock
//    itself), and the metadata cache is refreshed between them, never under the writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

struct VelmoraDB;

// A procedural record's half-life: 28 days (an ordinary record's is 7).
inline constexpr double kProceduralHalfLife = 2419200.0;

struct ProceduralDomainStat {
  std::string domain;
  std::int64_t count = 0;           // active procedural records of the domain
  double avg_effectiveness = 0.0;   // their average importance
};

// The effectiveness clamped into [0, 1]; NaN stays NaN (the write path refuses it).
[[nodiscard]] double clamp_effectiveness(double effectiveness);
// 0.3 x outcome + 0.7 x old, clamped into [0, 1]; NaN when either is NaN.
[[nodiscard]] double reinforced_importance(double old_importance, double outcome);

// Writes a procedural record through `record` (type "procedural", importance and certainty the
// clamped effectiveness, valence 0, half-life kProceduralHalfLife, source "inference", metadata
// {effectiveness (as given; null when not finite), source_type "procedural", task_context}) and
// returns its rid. The errors of `record`: InvalidScalar for a NaN effectiveness, InvalidEmbedding,
// Backpressure, ProvenanceInconsistent, Database and the rest. Caller holds no engine lock.
[[nodiscard]] Result<std::string> record_procedural(VelmoraDB& e, std::string_view text, std::vector<float> embedding,
                                                    std::string_view domain, std::string_view task_context,
                                                    double effectiveness, std::string_view namespace_);

// One `recall` for procedural records (relevance order, consolidated and superseded left out,
// entity expansion exactly when a query text is given) with skip_reinforce set, so surfacing
// logs no impressions, reinforces nothing and counts no demand. None means every namespace /
// domain. Recall's results and errors. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<RecallResult>> surface_procedural(VelmoraDB& e, std::vector<float> query_embedding,
                                                                   const std::optional<std::string>& query_text,
                                                                   const std::optional<std::string>& domain,
                                                                   std::uint64_t top_k,
                                                                   const std::optional<std::string>& namespace_);

// Moves the importance and certainty of an active procedural record to
// reinforced_importance(old, outcome), its last_access to now, refreshes its cache entry and logs
// `reinforce_procedural`; true when it did. Any other rid (unknown, another type, consolidated,
// tombstoned): false, nothing written. A NaN outcome is Database (the NOT NULL column refuses it)
// with nothing changed; an op-log failure is returned after the update stayed. Caller holds no
// engine lock.
[[nodiscard]] Result<bool> reinforce_procedural(VelmoraDB& e, std::string_view rid, double outcome);

// Per domain, the count and average importance of the active procedural records (of the
// namespace, bound as given, when one is given), most records first. Database. Caller holds no
// engine lock.
[[nodiscard]] Result<std::vector<ProceduralDomainStat>> procedural_stats(VelmoraDB& e,
                                                                         const std::optional<std::string>& namespace_);

}  // namespace velmoradb
