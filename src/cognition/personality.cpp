/*
 * Scores four personality traits from aggregate counts over the store and keeps them, smoothed
 * over time, in personality_traits. derive_personality first collects the signals, turns them into
 * raw values with derived_values, which touches no database, and then blends each value into its
 * stored row. The trait rows must already exist, because the code here only updates them: deriving
 * fails on a missing row, while set_personality_trait returns false. A score set by hand is not
 * pinned; later derivations move it again.
 */
#include "cognition/personality.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/time.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/engine.hpp"

namespace velmoradb::cognition {
namespace {

using detail::need_column;
using detail::Want;

// Bounded from below first, then from above; a NaN passes through both unchanged.
double clamp_unit(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Two scopes are mixed here: valence and domains look at the 100 newest active memories, while
// entities, patterns and conflicts are counted over their whole tables.
struct Signals {
  double avg_valence = 0.0;
  std::int64_t domains = 0;
  std::int64_t entities = 0;
  std::int64_t recent = 0;
  std::int64_t patterns = 0;
  std::int64_t conflicts = 0;
  std::int64_t resolved = 0;
};

// Runs a query for a single value, read as a real for double and as an integer for any other T.
// The writer lock is taken and released per call, so writes can fall between two signals and they
// do not form one snapshot. A param is bound to ?1, which the SQL must then contain.
template <class T>
Result<T> read_one(VelmoraDB& e, std::string_view sql, std::optional<double> param = std::nullopt) {
  auto w = e.lock_writer();
  auto st = w->prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (param) st->bind(1, *param);
  if constexpr (std::is_same_v<T, double>) {
    return detail::single_real(*st);
  } else {
    return detail::single_int(*st);
  }
}

Result<Signals> read_signals(VelmoraDB& e) {
  Signals s;
  // AVG over no rows is NULL; COALESCE makes an empty store read as neutral, which later gives a
  // warmth of 0.5.
  auto valence = read_one<double>(
      e,
      "SELECT COALESCE(AVG(valence), 0.0) FROM (SELECT valence FROM memories WHERE consolidation_status = 'active' "
      "ORDER BY created_at DESC LIMIT 100)");
  if (!valence) return fail(std::move(valence.error()));
  s.avg_valence = *valence;
  struct Count {
    std::string_view sql;
    std::int64_t* into;
    bool recent;
  };
  const Count counts[] = {
      {"SELECT COUNT(DISTINCT domain) FROM (SELECT domain FROM memories WHERE consolidation_status = 'active' ORDER BY "
       "created_at DESC LIMIT 100)",
       &s.domains, false},
      {"SELECT COUNT(*) FROM entities", &s.entities, false},
      {"SELECT COUNT(*) FROM memories WHERE created_at > ?1 AND consolidation_status = 'active'", &s.recent, true},
      {"SELECT COUNT(*) FROM patterns WHERE status = 'active' AND confidence > 0.5", &s.patterns, false},
      {"SELECT COUNT(*) FROM conflicts", &s.conflicts, false},
      {"SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'", &s.resolved, false},
  };
  for (const Count& c : counts) {
    // Only the query marked recent has a placeholder; its bound is seven days before now.
    auto n = read_one<std::int64_t>(e, c.sql, c.recent ? std::optional<double>(now_secs() - 604800.0) : std::nullopt);
    if (!n) return fail(std::move(n.error()));
    *c.into = *n;
  }
  return s;
}

std::array<std::pair<const char*, double>, 4> derived_values(const Signals& s) {
  // Maps a valence of -1 to 1 onto 0 to 1. It is not clamped here; derive_personality clamps the
  // blended score.
  const double warmth = (s.avg_valence + 1.0) * 0.5;
  // Each domain beyond the first adds 0.175: one gives 0.2, three give 0.55, five reach the cap of
  // 0.9, and none is raised to the floor of 0.1.
  const double domain_part =
      std::min(0.9, std::max(0.1, 0.2 + (static_cast<double>(s.domains) - 1.0) * 0.25 * 0.7));
  // Entities add up to 0.3, reached at 50. Three domains with 25 entities give 0.55 + 0.15 = 0.7.
  const double depth = clamp_unit(domain_part + std::min(0.3, static_cast<double>(s.entities) / 50.0 * 0.3));
  // Works from the daily average over the week: 35 memories are 5 a day and give 0.5, while 70 or
  // more give 0.9.
  const double energy = std::min(0.9, std::max(0.1, 0.1 + static_cast<double>(s.recent) / 7.0 / 10.0 * 0.8));
  // The test avoids dividing by zero when there are no conflicts. Three of four resolved add 0.15.
  const double resolved_part =
      s.conflicts > 0 ? static_cast<double>(s.resolved) / static_cast<double>(s.conflicts) * 0.2 : 0.0;
  // Two patterns give 0.48, and five or more give 0.9; the outer clamp is needed because the
  // resolved part can lift the sum to 1.1.
  const double attentiveness =
      clamp_unit(std::min(0.9, std::max(0.2, 0.2 + static_cast<double>(s.patterns) / 5.0 * 0.7)) + resolved_part);
  return {{{"warmth", warmth}, {"depth", depth}, {"energy", energy}, {"attentiveness", attentiveness}}};
}

}  // namespace

Result<PersonalityProfile> get_personality(VelmoraDB& e) {
  PersonalityProfile out;
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT trait_name, score, confidence, sample_count, updated_at FROM personality_traits ORDER BY trait_name");
  if (!st) return fail(std::move(st.error()));
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "trait_name"); !s) return s;
    if (auto s = need_column(row, 1, Want::Number, "score"); !s) return s;
    if (auto s = need_column(row, 2, Want::Number, "confidence"); !s) return s;
    if (auto s = need_column(row, 3, Want::Integer, "sample_count"); !s) return s;
    if (auto s = need_column(row, 4, Want::Number, "updated_at"); !s) return s;
    PersonalityTrait t{row.text(0), row.real(1), row.real(2), row.int64(3), row.real(4)};
    // The profile carries the time of its most recently updated trait.
    out.updated_at = std::max(out.updated_at, t.updated_at);
    out.traits.push_back(std::move(t));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<PersonalityProfile> derive_personality(VelmoraDB& e) {
  const double now = now_secs();
  auto signals = read_signals(e);
  if (!signals) return fail(std::move(signals.error()));
  PersonalityProfile out;
  out.updated_at = now;
  // Taken only after read_signals has returned, because read_one takes the same lock for each
  // query. From here it is held across all four traits, so no other writer can change a score
  // between its read and its update.
  auto w = e.lock_writer();
  for (const auto& [name, derived] : derived_values(*signals)) {
    auto read = w->prepare("SELECT score, sample_count FROM personality_traits WHERE trait_name = ?1");
    if (!read) return fail(std::move(read.error()));
    read->bind(1, name);
    auto row = read->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(err::database("Query returned no rows"));
    if (auto s = need_column(*read, 0, Want::Number, "score"); !s) return fail(std::move(s.error()));
    if (auto s = need_column(*read, 1, Want::Integer, "sample_count"); !s) return fail(std::move(s.error()));
    const double stored = read->real(0);
    const std::int64_t count = read->int64(1);
    // Ends the open read on the row before the same table is updated.
    read->reset();
    // Saturates rather than wrapping: a count near the top of i64 can only come from a hand edit.
    const std::int64_t new_count = count == INT64_MAX ? count : count + 1;
    // The first sample is taken as it is; after that each derivation has a weight of 15 percent.
    // Stored 0.5 and derived 0.9 give 0.425 + 0.135 = 0.56.
    const double score = clamp_unit(count == 0 ? derived : stored * 0.85 + derived * 0.15);
    // Confidence grows with the number of derivations: 0.25 after five, 1.0 from twenty on.
    const double confidence = std::min(1.0, static_cast<double>(new_count) / 20.0);
    auto update = w->prepare(
        "UPDATE personality_traits SET score = ?1, confidence = ?2, sample_count = ?3, updated_at = ?4 WHERE "
        "trait_name = ?5");
    if (!update) return fail(std::move(update.error()));
    update->bind(1, score).bind(2, confidence).bind(3, new_count).bind(4, now).bind(5, name);
    if (auto s = update->exec(); !s) return fail(std::move(s.error()));
    out.traits.push_back(PersonalityTrait{name, score, confidence, new_count, now});
  }
  return out;
}

// Clamps the score to 0 to 1 and leaves sample_count and confidence alone. On a trait that has no
// samples yet, the next derivation therefore replaces the set score outright instead of blending
// with it.
Result<bool> set_personality_trait(VelmoraDB& e, std::string_view name, double score) {
  const double now = now_secs();
  const double clamped = clamp_unit(score);
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE personality_traits SET score = ?1, updated_at = ?2 WHERE trait_name = ?3");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, clamped).bind(2, now).bind(3, name);
  if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  return w->changes() > 0;
}

}  // namespace velmoradb::cognition
