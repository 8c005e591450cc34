#include "engine/store/registries.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"

namespace velmoradb {
namespace {

struct MoveType {
  std::string_view move_type;
  std::string_view description;
  std::optional<std::int64_t> horizon_ms;
};

// Descriptions are stored byte for byte, the Greek letters included.
constexpr MoveType kMoveTypes[] = {
    {"analogy", "Cross-domain pattern transfer from known claims to a target", 60000},
    {"decomposition", "Split a claim into case-wise sub-claims", 30000},
    {"aggregate_back", "Recombine case-wise sub-claims into an aggregate (dual of decomposition)", 30000},
    {"negate_and_test", "Generate the negation of a claim and actively seek disconfirming evidence", 300000},
    {"source_audit",
     "Inspect and reweight claims from a shared source (requires \xCF\x88_ancestral < 1.0)", 900000},
    {"ladder_up", "Abstract a specific claim to a more general proposition", 60000},
    {"contradiction_triage", "Structured evaluation of a \xCE\x93(c) contest signature", 120000},
    {"source_downgrade", "Reduce the weight of claims from a specific source", std::nullopt},
    {"source_upgrade", "Increase the weight of claims from a specific source", std::nullopt},
    {"regime_transfer", "Transport a claim/mobility state across regimes", 300000},
    {"compression", "Consolidate a source span into a compressed artifact", 604800000},
    {"hypothesis_generation", "Escrow a candidate explanation (stress-residual minimization)", 2592000000},
    {"quarantine", "Flag a claim-neighborhood for isolation from downstream reasoning", std::nullopt},
};

struct InferenceBasis {
  std::string_view basis_type;
  std::string_view description;
};

constexpr InferenceBasis kInferenceBases[] = {
    {"structural_pattern_match", "Output claims match the structural signature of a known move type"},
    {"temporal_correlation", "Time-proximity between a trigger and observed effects suggests a move"},
    {"source_lineage_inference", "Source lineage patterns imply a move was applied"},
    {"operator_signature_match",
     "Operator-specific side effects (e.g. compression artifact shape) were observed"},
    {"human_annotation", "A curator declared the move retrospectively"},
};

std::string unicode_lower(std::string_view s) {
  // Lower-casing leaves every ASCII character but A-Z alone, so an ASCII text (most entity
  // names) skips the round trip through UTF-16.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Strips trailing "'s", "'S" and lone "'" until none ends the name; nullopt when nothing was
// stripped, the base is empty, or the base still holds an apostrophe (O'Brien's is not the
// possessive of a known O'Brien here, and O'Brien itself is no possessive at all).
std::optional<std::string_view> possessive_base(std::string_view name) {
  std::string_view base = name;
  while (true) {
    if (base.ends_with("'s") || base.ends_with("'S")) base.remove_suffix(2);
    else if (base.ends_with('\'')) base.remove_suffix(1);
    else break;
  }
  if (base.size() == name.size() || base.empty() || base.find('\'') != std::string_view::npos)
    return std::nullopt;
  return base;
}

}  // namespace

Status seed_move_registries(Connection& conn) {
  const double now = now_secs();
  for (const MoveType& m : kMoveTypes) {
    auto stmt = conn.prepare(
        "INSERT OR IGNORE INTO move_type_registry (move_type, status, description, introduced_at, "
        "default_expected_evaluation_horizon_ms) VALUES (?1, 'active', ?2, ?3, ?4)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, m.move_type).bind(2, m.description).bind(3, now).bind(4, m.horizon_ms);
    if (auto st = stmt->exec(); !st) return st;
  }
  for (const InferenceBasis& b : kInferenceBases) {
    auto stmt = conn.prepare(
        "INSERT OR IGNORE INTO inference_basis_registry (basis_type, description, status) "
        "VALUES (?1, ?2, 'active')");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, b.basis_type).bind(2, b.description);
    if (auto st = stmt->exec(); !st) return st;
  }
  return {};
}

Result<PossessiveAliasReport> migrate_possessive_aliases(Connection& conn) {
  // Only a name holding an apostrophe can be a possessive: a store without one (the usual case)
  // is done after one probe, without reading every name.
  {
    auto stmt = conn.prepare("SELECT 1 FROM entities WHERE instr(name, '''') > 0 LIMIT 1");
    if (!stmt) return fail(stmt.error());
    auto any = stmt->step();
    if (!any) return fail(any.error());
    if (!*any) return PossessiveAliasReport{};
  }
  // ORDER BY makes the byte order explicit: among names sharing a lower-case form the first one
  // read becomes the alias target, so the order decides which entity an alias points to.
  std::vector<std::string> names;
  {
    auto stmt = conn.prepare("SELECT name FROM entities ORDER BY name");
    if (!stmt) return fail(stmt.error());
    Status walked = for_each_row(*stmt, [&](const Stmt& row) { names.push_back(row.text(0)); });
    if (!walked) return fail(walked.error());
  }

  std::unordered_map<std::string, std::size_t> by_lower;
  by_lower.reserve(names.size());
  for (std::size_t name_idx = 0; name_idx < names.size(); ++name_idx) {
    by_lower.try_emplace(unicode_lower(names[name_idx]), name_idx);
  }

  const double now = now_secs();
  PossessiveAliasReport report;
  for (const std::string& name : names) {
    if (name.find('\'') == std::string::npos) continue;
    ++report.considered;
    std::optional<std::string_view> base = possessive_base(name);
    if (!base) continue;
    auto found = by_lower.find(unicode_lower(*base));
    if (found == by_lower.end()) continue;
    auto stmt = conn.prepare(
        "INSERT INTO entity_aliases (alias, canonical_name, namespace, source, created_at) "
        "VALUES (?1, ?2, 'default', 'possessive_migration_v1', ?3) ON CONFLICT(alias, namespace) DO NOTHING");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, name).bind(2, names[found->second]).bind(3, now);
    if (auto st = stmt->exec(); !st) return fail(st.error());
    report.inserted += static_cast<std::uint64_t>(conn.changes());
  }
  return report;
}

}  // namespace velmoradb
