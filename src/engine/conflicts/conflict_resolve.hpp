// Settling conflicts: resolution with a strategy, dismissal, and the burn-down that settles the
// minor ones on the rule that the newer memory wins.
//
// A conflict's two keys are memory rids, or, for relation conflicts, the record keys the
// detectors stored: the target of a "relate" op, or "claim:<subject>:<relation>:<object>".
// Settling a side means making it stop contradicting: a memory is forgotten, a relation's
// claims are tombstoned. A side whose key names nothing the store can settle is refused before
// anything is written, so a conflict is never marked resolved while its contradiction is
// still live.
//
// Each step commits by itself (the merged record, each forget or claim tombstone, the conflict
// update, then the "conflict_resolve" op); a failure part-way leaves the earlier steps. Every
// step takes the writer lock itself: the caller holds no engine lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

struct ResolveOutcome {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;
  bool loser_tombstoned = false;
  std::optional<std::string> new_memory_rid;
};

// Encodes the merged text when the engine itself has no embedder (the binding passes the
// caller's Python embedder). Its error is returned as the resolution's error.
using MergeEncoder = std::function<Result<std::vector<float>>(std::string_view text)>;

// Strategies "keep_a", "keep_b", "keep_both", "merge" (exact). Refusals, all before anything
// is written: NotFound "conflict: <id>"; Sync "conflict <id> is already <status>"; InvalidInput
// for a structural supersede_merge conflict; Sync "unknown resolution strategy: <s>"; Sync
// "merge strategy requires new_text"; InvalidInput for a winner_rid that is neither of the two
// keys, or a side whose key the store cannot settle; NoEmbedder when a merge has no way to
// encode its text. Then the errors of record, forget and the op-log writer, and Database.
[[nodiscard]] Result<ResolveOutcome> resolve_conflict(VelmoraDB& e, std::string_view conflict_id,
                                                      std::string_view strategy,
                                                      const std::optional<std::string>& winner_rid,
                                                      const std::optional<std::string>& new_text,
                                                      const std::optional<std::string>& resolution_note,
                                                      const MergeEncoder& encoder = {});

// Marks an open conflict dismissed (strategy keep_both, the note kept) and appends its
// "conflict_resolve" op with "dismissed": true. NotFound, with nothing written, for an id that
// has no conflict or a conflict that is not open. Database; the op-log writer's errors.
[[nodiscard]] Status dismiss_conflict(VelmoraDB& e, std::string_view conflict_id,
                                      const std::optional<std::string>& note);

struct AutoResolveReport {
  bool dry_run = true;
  std::uint64_t open_before = 0;
  std::uint64_t auto_resolved = 0;
  std::uint64_t routed_to_operator = 0;
  std::vector<std::string> sample_resolved;  // at most 50 ids, in processing order
  std::vector<std::string> errors;           // "<conflict id>: <error display text>"
};

inline constexpr const char* kAutoResolveNote = "auto-resolved: newer value supersedes (task 26)";

// Settles open low or medium conflicts of type minor, temporal, preference or consolidation
// whose two memories are both present and active: the memory created later wins (equal times
// keep memory_a). Every other open conflict is routed to the operator. At most 10000 open
// conflicts per pass. A dry run counts and writes nothing. Emits INFO "conflict burn-down
// complete" (target velmoradb::audit::conflict). Database and Encryption from the reads; a
// failed resolution is listed in `errors` and the pass goes on.
[[nodiscard]] Result<AutoResolveReport> auto_resolve_conflicts(VelmoraDB& e, bool dry_run);

// The report as JSON, fields in declaration order.
[[nodiscard]] nlohmann::ordered_json auto_resolve_report_json(const AutoResolveReport& r);

}  // namespace velmoradb
