// The provenance gate: refuses (mode enforce) or flags (mode warn) writes whose declared
// provenance contradicts itself, chiefly an inference that claims to be an observed fact. It
// reads the write's source and the metadata keys confidence_basis, kind and override_kind,
// and the engine's gate mode; nothing else. In mode off nothing is parsed at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

enum class SourceKind : std::uint8_t { User, Inference, Document, System };

struct ConfidenceBasis {
  enum class Kind : std::uint8_t { Observation, Asserted, Confirmation, Verification, Inference, Assumption, Learned };
  Kind kind = Kind::Asserted;
  std::string model;  // Learned only: the model name as written (case kept)
  bool operator==(const ConfidenceBasis&) const = default;
};

struct ClaimKind {
  enum class Kind : std::uint8_t { Absent, Fact, Observation, Inference, Other };
  Kind kind = Kind::Absent;
  std::string other;  // Other only: the trimmed text as written
  bool operator==(const ClaimKind&) const = default;
};

// Parsers: trim Unicode white space, then compare ASCII case-insensitively.
// A source outside the four words fails with where "source"; check_provenance ignores that
// failure (such a write is not judged).
[[nodiscard]] Result<SourceKind> parse_source_kind(std::string_view text);
// The six words, or learned(<model>) with a model of 1-64 characters from [A-Za-z0-9._-];
// anything else is ProvenanceInconsistent with where "confidence_basis".
[[nodiscard]] Result<ConfidenceBasis> parse_confidence_basis(std::string_view text);
// Never fails: absent or blank is Absent, an unknown word is Other.
[[nodiscard]] ClaimKind parse_claim_kind(std::optional<std::string_view> text);
// Only source inference is judged; ProvenanceInconsistent names the rule that refused.
[[nodiscard]] Status check_provenance_rules(SourceKind source, const std::optional<ConfidenceBasis>& basis,
                                            const ClaimKind& kind, bool override_kind);

// The gate of every record write: false (go on, not flagged), true (mode warn let an
// inconsistent write through and emitted the WARN event), or ProvenanceInconsistent (mode
// enforce). Reads only the engine's mode byte; takes no lock; thread-safe.
[[nodiscard]] Result<bool> check_provenance(const VelmoraDB& e, std::string_view source,
                                            const nlohmann::json& metadata);

}  // namespace velmoradb
