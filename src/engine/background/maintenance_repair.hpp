// Corpus-wide tool-call artifact repair: finds stored texts that carry the tail of a serialised
// tool call (the write path strips it from new writes; older rows may still carry it), cuts it
// off, re-encodes the cleaned text in the current embedding space and writes text and vector back.
//
// What must stay true:
//  - only hot rows are rewritten: a cold row's vector is in the compressed cold form, and a row
//    archived between the read and the write must not get a plain vector; the UPDATE tests the
//    tier again for that reason;
//  - a row whose stored text changed since it was read keeps the newer text (the UPDATE tests
//    the text as read) and counts as a concurrent modification;
//  - every rewrite of a pass commits together (savepoint "artifact_repair"), with one audit row
//    each in artifact_repair_audit, holding the stored (sealed, on an encrypted store) forms only.
// The repair is local: no op-log row, the metadata cache and chunk rows untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// A failure tied to one record, reported instead of raised.
struct RepairError {
  std::string rid;
  std::string message;
};

struct ArtifactRepairReport {
  bool dry_run = true;
  std::uint64_t scanned = 0;          // active or consolidated hot rows read
  std::uint64_t artifacts_found = 0;  // rows whose plaintext carries an artifact
  std::uint64_t repaired = 0;         // rows rewritten (0 in a dry run)
  std::uint64_t skipped_concurrent_modification = 0;
  // Dry run: the bytes that would go over every row found; otherwise over the rows rewritten.
  std::uint64_t stripped_bytes = 0;
  std::vector<RepairError> errors;       // rid order, no cap
  std::vector<std::string> sample_rids;  // the first 50 rows found, rid order
};

// One pass. Unless dry_run, NoEmbedder up front without an engine-side embedder. Per-row failures
// ("decrypt failed: ", "re-embed failed: ", "encrypt embedding failed: ", "encrypt text failed: "
// followed by the error's display text) go into `errors`. Database for the read, the audit table,
// the savepoint or any write (every rewrite rolled back); after a commit, the vector-index
// rebuild's error (RebuildDeferred, Database), the rewrites staying. Takes the writer lock twice
// (read, then write), never while encoding. Caller holds no engine lock.
[[nodiscard]] Result<ArtifactRepairReport> repair_tool_call_artifacts(VelmoraDB& e, bool dry_run);

// {"rid", "message"}.
[[nodiscard]] nlohmann::ordered_json repair_error_json(const RepairError& r);
// The report as JSON, keys in declaration order.
[[nodiscard]] nlohmann::ordered_json artifact_repair_report_json(const ArtifactRepairReport& r);

}  // namespace velmoradb
