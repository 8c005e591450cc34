// The correct op: a memory corrected in place ("correct"), with its payload forms and the one
// function that writes a correction for the local call (the scalar and the text path) and the
// replay of a received op alike.
//
// Convergence rule: an op changes the record only when its clock value is newer than the last
// correction applied to the rid here (a local one, or a received one applied earlier); a local
// op always is (its clock value is ticked after every value merged). An older received op
// changes nothing but is kept as a revision under the next free number, so that concurrent
// corrections on two stores end with the same record on both and neither store drops the state
// the other held. Revision numbers come from the peer when free here, else the next free one.
//
// What the record holds afterwards is computed from the op value and the stored row by the same
// code on every store: the metadata merge (and, for a new text, its event dates found again
// unless the merge brings its own), the text, importance and valence, for a new text its
// updated_at and the entity links its new text no longer names pruned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct SearchState;
class PendingVectorGuard;

struct CorrectOp {
  std::string rid;
  std::int64_t revision_num = 1;  // a received op's number; a local op's is assigned when applied
  std::optional<std::string> new_text;  // in the clear; a local caller passes it sanitised
  std::optional<nlohmann::json> metadata_merge;
  std::optional<double> new_importance;
  std::optional<double> new_valence;
  std::string reason;
  double applied_at = 0.0;
  bool reembedded = false;  // the text path: a new text with a new vector
};

// A received payload as the value. What is wrong, naming the key, for a missing rid, a
// revision number that is not an integer, a reason or new text that is not a string, or a time,
// importance or valence that is not a finite number. Absent (or null) keys take their defaults;
// a payload without `applied_at` takes the op's own time.
[[nodiscard]] Decoded<CorrectOp> decode_correct(const nlohmann::json& payload, double op_timestamp);

// The vector of a text correction, computed before the writer lock, with the search state it
// belongs to. Chunks are (index from 1, vector).
struct CorrectionVectors {
  std::shared_ptr<const SearchState> snap;
  std::vector<float> vector;
  std::vector<std::pair<std::uint64_t, std::vector<float>>> chunks;
};

// What a local call adds to the op: the stored text a scalar correction expects to find (a
// text changed since the caller read it sends it down the text path instead) and the source
// the provenance gate checks the merged metadata against.
struct CorrectLocal {
  std::optional<std::string> expect_text;
  std::string source;
};

struct CorrectApplied {
  bool found = false;        // an active record with the rid was there
  bool text_moved = false;   // a local scalar correction found another text: nothing written
  bool changed = false;      // the op is the newest and changed the record
  std::int64_t revision_num = 0;
  bool flagged = false;      // the provenance gate let an inconsistent local write through
  std::string namespace_;
};

// Writes the correction inside the caller's transaction, under its writer guard (with a
// CorrectionSection open): the revision row, the record's new fields, for a text correction
// its vector, chunk rows and pruned entity links, a received op's audit row, and a local op's
// op-log row (with the vector's hash and the vector as stored) and writes-since-think count.
// `vectors` is required for a text correction that is the newest (the caller computed them;
// a received op that turns out older needs none). A local origin requires `local`.
// Through `later`, to run under the same writer guard once committed (run_effects_holding_writer):
// the new vector and chunk vectors published (reserved here, withdrawn if the transaction is
// rolled back), the replaced chunk vectors dropped, the cached scalars. A local call finds no
// active record as NotFound "memory {rid} is no longer active (consolidated into {into})" for
// a consolidated record, else "... (forgotten during correction)";
// a received op as found = false, having written nothing. ProvenanceInconsistent (local),
// Database, Encryption, Serialization; InvalidInput and Backpressure from the delta index.
[[nodiscard]] Result<CorrectApplied> apply_correct(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin,
                                                   const CorrectOp& op, const CorrectionVectors* vectors,
                                                   const CorrectLocal* local, AfterCommit& later);

// --- pieces the local correction shares with the apply function ---

// The metadata merge: absent keeps `prior`; two objects merge one level deep (each key of the
// merge replaces the prior value whole; a null sets null); otherwise the merge replaces whole.
[[nodiscard]] nlohmann::json merge_metadata(const nlohmann::json& prior, const std::optional<nlohmann::json>& merge);

// BLAKE3-256 of a stored embedding's f32 values (opened first on an encrypted store; nothing
// when it cannot be opened). `cold` marks a compressed frame, which is decompressed first.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> stored_embedding_hash(VelmoraDB& e,
                                                                            std::span<const std::uint8_t> stored,
                                                                            bool cold);

// The next free revision number of the rid (1 when the query fails), inside the caller's
// transaction.
[[nodiscard]] std::int64_t next_revision_num(WriterGuard& w, std::string_view rid);

// Increments `correction_seq` on construction and again on destruction: the write section of
// one correction. Constructed right after the writer lock is taken and destroyed before it is
// released.
class CorrectionSection {
 public:
  explicit CorrectionSection(VelmoraDB& e);
  ~CorrectionSection();
  CorrectionSection(const CorrectionSection&) = delete;
  CorrectionSection& operator=(const CorrectionSection&) = delete;

 private:
  VelmoraDB& e_;
};

}  // namespace velmoradb
