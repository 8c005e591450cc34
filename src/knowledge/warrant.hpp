// The evidence summaries of a proposition, recomputed from its live claims (tombstoned = 0) in
// one context regime inside claim ingestion:
// - the warrant, or mobility state: support and attack mass corrected for claims that share
//   their sources; one snapshot row in `mobility_state` per recompute that writes, the current
//   state being the row with the greatest snapshot_ts;
// - the contest state: grounded counts of the disagreement between supports (polarity 1) and
//   attacks (polarity -1) and five heuristic flags; one current row in `contest_state` per
//   proposition and regime, overwritten.
// A claim of any other polarity supports and attacks nothing but counts among the live claims
// and enters both content hashes.
//
// Each recompute first hashes the live claims that feed it (BLAKE3 over a fixed byte layout,
// claims in claim_id byte order); a stored state with that hash, version 1 and status 'fresh' is
// returned as it is and nothing is written. When the contest flag SAME_SOURCE_CONFLICT or
// SAME_ARTIFACT_EXTRACTOR_CONFLICT turns on, the moves that produced claims of the proposition
// are staged in `move_adversarial_instance` as candidates.
//
// Every operation that takes a Connection runs on the writer connection with the writer lock
// held by the caller; none takes a lock itself. Nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb::knowledge {

// One live claim as the summaries read it.
struct WarrantClaim {
  std::string claim_id;
  std::int32_t polarity = 0;
  double weight = 0.0;
  std::string extractor;
  std::vector<std::string> source_lineage;  // distinct elements, ascending by bytes
  bool self_generated = false;
  std::string modality_signal;
  std::optional<std::string> source_memory_rid;
  std::string namespace_;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
};

// One `mobility_state` row, fields in column order. Only the write tier is computed (the two
// masses, modality_consilience and self_gen_local); the other components stay NULL.
struct MobilityState {
  std::string proposition_id;
  std::string regime;
  double snapshot_ts = 0.0;
  std::optional<double> support_mass;
  std::optional<double> attack_mass;
  std::optional<double> source_diversity;
  std::optional<double> effective_independence;
  std::optional<double> temporal_coherence;
  std::optional<double> transportability;
  std::optional<double> mutability;
  std::optional<double> load_bearingness;
  std::optional<double> modality_consilience;
  std::optional<double> self_gen_local;
  std::optional<double> self_gen_ancestral;
  std::optional<double> contamination_risk;
  std::optional<double> novelty_isolation;
  std::vector<std::string> tier_write_components;
  std::vector<std::string> tier_read_components;
  std::vector<std::string> tier_bg_components;
  std::int64_t formula_version = 1;
  std::string content_hash;
  std::int64_t live_claim_count = 0;
  std::string state_status;
  std::int64_t computed_at = 0;
};

// Bits of ContestState::heuristic_flags.
inline constexpr std::int64_t kFlagDuplicationRisk = 1;           // support_mass > 2, independence < 2
inline constexpr std::int64_t kFlagSameSourceConflict = 2;        // same lineage on both sides
inline constexpr std::int64_t kFlagReferentHeterogeneity = 4;     // claims from 2+ namespaces
inline constexpr std::int64_t kFlagSameArtifactExtractorConflict = 8;  // one memory, two extractors
inline constexpr std::int64_t kFlagPresentTenseConflict = 16;     // overlapping validity

// One `contest_state` row, fields in column order.
struct ContestState {
  std::string proposition_id;
  std::string regime;
  double support_mass = 0.0;
  double attack_mass = 0.0;
  double support_effective_independence = 0.0;
  double attack_effective_independence = 0.0;
  std::int64_t support_distinct_source_count = 0;
  std::int64_t attack_distinct_source_count = 0;
  std::int64_t same_source_opposite_polarity_count = 0;
  std::int64_t same_artifact_extractor_polarity_conflict_count = 0;
  std::int64_t temporal_overlap_conflict_count = 0;
  std::int64_t temporal_separable_opposition_count = 0;
  std::int64_t referent_schema_heterogeneity_count = 0;
  std::int64_t heuristic_flags = 0;
  std::int64_t derivation_version = 1;
  std::string content_hash;
  std::int64_t live_claim_count = 0;
  std::string state_status;
  std::int64_t computed_at = 0;
};

// The current state of `proposition_id` in `regime`: the stored one when its live claims are
// unchanged and it is fresh under version 1 (nothing written), else the one just written.
// Database on a failed read or write (nothing written), Serialization when the tier lists cannot
// be serialised. The contest recompute returns a failure of flag_adversarial_moves after its row
// is written.
[[nodiscard]] Result<MobilityState> recompute_mobility_state(Connection& writer, std::string_view proposition_id,
                                                             std::string_view regime);
[[nodiscard]] Result<ContestState> recompute_contest_state(Connection& writer, std::string_view proposition_id,
                                                           std::string_view regime);

// The live claims of the proposition in the regime, ascending by claim_id. Database on a failed
// read or a row that does not convert (a NULL weight, a polarity beyond 32 bits).
[[nodiscard]] Result<std::vector<WarrantClaim>> load_live_claims(Connection& c, std::string_view proposition_id,
                                                                 std::string_view regime);
// The snapshot with the greatest snapshot_ts, or none. Database on a failed read.
[[nodiscard]] Result<std::optional<MobilityState>> load_mobility_state(Connection& c, std::string_view proposition_id,
                                                                       std::string_view regime);
[[nodiscard]] Result<std::optional<ContestState>> load_contest_state(Connection& c, std::string_view proposition_id,
                                                                     std::string_view regime);
// Inserts the snapshot, replacing the row of the same (proposition, regime, snapshot_ts).
[[nodiscard]] Status insert_mobility_state(Connection& c, const MobilityState& state);

// One independence weight per claim, in list order, in [0.4, 1]: lower for claims that share
// lineage elements, an extractor or self-generation with others of the list.
[[nodiscard]] std::vector<double> independence_weights(std::span<const WarrantClaim> claims);
// Sum of independence weight x claim weight; 0 for an empty list.
[[nodiscard]] double weighted_mass(std::span<const WarrantClaim> claims);
// Distinct lineage elements over the list.
[[nodiscard]] std::int64_t distinct_source_count(std::span<const WarrantClaim> claims);
// A JSON array of strings, its distinct elements sorted by bytes; anything else gives [].
[[nodiscard]] std::vector<std::string> parse_source_lineage(std::string_view text);

// The lower-case hex BLAKE3 digests of the live claims (in the order given, which callers keep
// ascending by claim_id) under the warrant and the contest layouts.
[[nodiscard]] std::string warrant_content_hash(std::span<const WarrantClaim> claims);
[[nodiscard]] std::string contest_content_hash(std::span<const WarrantClaim> claims);

// Stages a 'candidate' adversarial instance (discovered via "contradiction") for each move that
// produced a claim of the proposition (any claim, any regime) and has none yet. Database on a
// failed select or insert; inserts made before a failure stay.
[[nodiscard]] Status flag_adversarial_moves(Connection& c, std::string_view proposition_id);

}  // namespace velmoradb::knowledge
