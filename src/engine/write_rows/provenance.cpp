/*
 * Turns the free text of a write's source, confidence basis and claim kind into small enums, then
 * tests the combination for contradictions. check_provenance drives it: it reads the gate mode,
 * parses the source, pulls the optional metadata keys, and hands the parsed values to
 * check_provenance_rules. A failed verdict becomes an error or a logged flag depending on the
 * mode. Nothing is stored between calls, and the mode is the only engine state read.
 */
#include "engine/write_rows/provenance.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/sanitize.hpp"

namespace velmoradb {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

std::string normalise(std::string_view s) { return ascii_lower(trim_unicode_whitespace(s)); }

bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Every model character is ASCII, so bytes and characters agree once the charset check passes.
std::optional<std::string> learned_model(std::string_view trimmed) {
  constexpr std::string_view kPrefix = "learned(";
  // The prefix is 8 bytes, so at least 9 are needed here, which keeps the length subtraction below
  // from wrapping. "learned()" is exactly 9, gives an empty model and is refused further down.
  if (trimmed.size() <= kPrefix.size() || !trimmed.ends_with(')')) return std::nullopt;
  // Only the prefix is compared in lower case; "LEARNED(My-Model.1)" matches and yields
  // "My-Model.1".
  if (ascii_lower(trimmed.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  const std::string_view model = trimmed.substr(kPrefix.size(), trimmed.size() - kPrefix.size() - 1);
  if (model.empty() || model.size() > 64) return std::nullopt;
  for (char c : model)
    if (!model_char(c)) return std::nullopt;
  return std::string(model);
}

}  // namespace

Result<SourceKind> parse_source_kind(std::string_view text) {
  const std::string n = normalise(text);
  if (n == "user") return SourceKind::User;
  if (n == "inference") return SourceKind::Inference;
  if (n == "document") return SourceKind::Document;
  if (n == "system") return SourceKind::System;
  return fail(err::provenance_inconsistent(
      "source", fmt::format("unknown source '{}' (expected user|inference|document|system)", n)));
}

Result<ConfidenceBasis> parse_confidence_basis(std::string_view text) {
  using K = ConfidenceBasis::Kind;
  const std::string n = normalise(text);
  if (n == "observation") return ConfidenceBasis{K::Observation, {}};
  if (n == "asserted") return ConfidenceBasis{K::Asserted, {}};
  if (n == "confirmation") return ConfidenceBasis{K::Confirmation, {}};
  if (n == "verification") return ConfidenceBasis{K::Verification, {}};
  if (n == "inference") return ConfidenceBasis{K::Inference, {}};
  if (n == "assumption") return ConfidenceBasis{K::Assumption, {}};
  // Goes back to the text before lowering, because the model name must keep its case.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (auto model = learned_model(trimmed)) return ConfidenceBasis{K::Learned, std::move(*model)};
  return fail(err::provenance_inconsistent(
      "confidence_basis",
      fmt::format("unknown confidence_basis '{}' "
                  "(expected observation|asserted|confirmation|verification|inference|assumption|learned(<model>))",
                  trimmed)));
}

ClaimKind parse_claim_kind(std::optional<std::string_view> text) {
  using K = ClaimKind::Kind;
  if (!text) return {};
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return {};
  const std::string n = ascii_lower(trimmed);
  if (n == "fact") return {K::Fact, {}};
  if (n == "observation") return {K::Observation, {}};
  if (n == "inference") return {K::Inference, {}};
  // Other carries no rule of its own: check_provenance_rules refuses only Fact and Observation, so
  // an unknown word passes there.
  return {K::Other, std::string(trimmed)};
}

// The order of the tests is the policy. For source inference with kind fact, a basis of
// verification passes, a basis of assumption fails, and override_kind rescues the latter. With
// basis observation the write fails even when override_kind is set, so that test must stay ahead
// of the override.
Status check_provenance_rules(SourceKind source, const std::optional<ConfidenceBasis>& basis, const ClaimKind& kind,
                              bool override_kind) {
  using B = ConfidenceBasis::Kind;
  if (source != SourceKind::Inference) return {};
  // No override lifts this one: an inference is never something that was observed.
  if (basis && basis->kind == B::Observation)
    return fail(err::provenance_inconsistent(
        "source/confidence_basis",
        "source=inference cannot have confidence_basis=observation (you did not observe an inference)"));
  if (override_kind) return {};
  if (basis && (basis->kind == B::Confirmation || basis->kind == B::Verification)) return {};
  if (kind.kind == ClaimKind::Kind::Fact || kind.kind == ClaimKind::Kind::Observation)
    return fail(err::provenance_inconsistent(
        "source/kind", fmt::format("source=inference cannot claim kind={} without confidence_basis in "
                                   "{{confirmation, verification}} or an explicit override_kind",
                                   kind.kind == ClaimKind::Kind::Fact ? "fact" : "observation")));
  return {};
}

Result<bool> check_provenance(const VelmoraDB& e, std::string_view source, const nlohmann::json& metadata) {
  // Loaded once, so a mode change during the call cannot split one write between two modes.
  const auto mode = static_cast<ProvenanceGateMode>(e.provenance_gate.load());
  // Any other stored value behaves as off.
  if (mode != ProvenanceGateMode::Warn && mode != ProvenanceGateMode::Enforce) return false;
  auto src = parse_source_kind(source);
  if (!src) return false;

  // The audit reason never echoes metadata: a malformed basis is reported by its length only.
  std::optional<std::size_t> bad_basis_len;
  // Parsing and rules share one verdict. An unknown basis therefore fails for every recognised
  // source: source user with basis "guess" is inconsistent, although the rules alone would pass
  // it.
  auto judge = [&]() -> Status {
    std::optional<ConfidenceBasis> basis;
    std::optional<std::string_view> kind_text;
    bool override_kind = false;
    // Metadata that is not an object, or a key whose value has the wrong type, counts as absent;
    // the string "true" does not set override_kind.
    if (metadata.is_object()) {
      if (auto it = metadata.find("confidence_basis"); it != metadata.end() && it->is_string()) {
        auto parsed = parse_confidence_basis(it->get_ref<const std::string&>());
        if (!parsed) {
          // Counts the bytes of the value as given, before trimming, so " guess" reports 6.
          bad_basis_len = it->get_ref<const std::string&>().size();
          return fail(std::move(parsed.error()));
        }
        basis = std::move(*parsed);
      }
      if (auto it = metadata.find("kind"); it != metadata.end() && it->is_string())
        kind_text = it->get_ref<const std::string&>();
      if (auto it = metadata.find("override_kind"); it != metadata.end() && it->is_boolean())
        override_kind = it->get<bool>();
    }
    return check_provenance_rules(*src, basis, parse_claim_kind(kind_text), override_kind);
  };

  Status verdict = judge();
  if (verdict) return false;
  if (mode == ProvenanceGateMode::Enforce) return fail(std::move(verdict.error()));
  // Without a bad basis length the failure came from the rules, whose messages hold only fixed
  // words and can be logged whole.
  diag::emit(diag::Level::Warn, "velmoradb::engine", "provenance gate (warn): flagged an inconsistent write",
             {diag::f("reason", bad_basis_len ? fmt::format("provenance rejected at confidence_basis: unknown "
                                                            "confidence_basis ({} bytes)",
                                                            *bad_basis_len)
                                              : verdict.error().message)});
  return true;
}

}  // namespace velmoradb
