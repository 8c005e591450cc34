/*
 * Turns environment variables into one set of recall numbers and condenses that set into a short
 * string. Each variable passes a strict parser that falls back to a default, and bounded settings
 * are then clamped. The process-wide set is built on first use and shared from then on. Prior
 * weights are stored unscaled, so a reader has to apply the scale itself, as the fingerprint does.
 */
#include "engine/recall/tuning.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velmoradb {

double RecallTuning::prior_weight_scale() const {
  const double sum = pw_freshness + pw_importance + pw_graph + pw_agreement + pw_usage;
  // Only shrinks: weights summing to 2.0 give 0.5, while a sum of 0.8 or 0 gives 1.0, so zero is
  // never a divisor.
  return sum > 1.0 ? 1.0 / sum : 1.0;
}

double env_f64(const char* value, double def) {
  if (value == nullptr || *value == '\0') return def;
  std::string_view s(value);
  // strtod skips leading blanks, so " 0.5" would pass without this check; front() and back() need
  // the non-empty value ensured above.
  if (std::isspace(static_cast<unsigned char>(s.front())) || std::isspace(static_cast<unsigned char>(s.back()))) return def;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(value, &end);
  if (end == value || *end != '\0') return def;
  // strtod reads hexadecimal floats and "infinity"; only decimal numbers are settings.
  if (s.find_first_of("xX") != std::string_view::npos) return def;
  // Catches "nan", "infinity" and overflow such as "1e999", which strtod returns as infinity.
  if (!std::isfinite(v)) return def;
  return v;
}

RecallTuning read_recall_tuning(const std::function<const char*(const char*)>& getenv_fn) {
  RecallTuning t;
  auto rd = [&](const char* name, double def) { return env_f64(getenv_fn(name), def); };
  // Out-of-range numbers move to the bound, not to the default: a budget of 0.5 becomes 1.0, not
  // 1.3.
  auto at_least = [](double v, double lo) { return v < lo ? lo : v; };
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  t.budget = at_least(rd("VELMORADB_POLICY_BUDGET", 1.3), 1.0);
  t.pw_freshness = at_least(rd("VELMORADB_PW_FRESHNESS", 0.22), 0.0);
  t.pw_importance = at_least(rd("VELMORADB_PW_IMPORTANCE", 0.4), 0.0);
  t.pw_graph = at_least(rd("VELMORADB_PW_GRAPH", 0.13), 0.0);
  t.pw_agreement = at_least(rd("VELMORADB_PW_AGREEMENT", 0.13), 0.0);
  t.pw_usage = at_least(rd("VELMORADB_PW_USAGE", 0.12), 0.0);
  t.gate_tau = unit(rd("VELMORADB_GATE_TAU", 0.25));
  t.gate_k = at_least(rd("VELMORADB_GATE_K", 12.0), 0.0);
  t.lane_lift_max = at_least(rd("VELMORADB_LANE_LIFT_MAX", 0.1), 0.0);
  // These three floors take any finite number, negatives included.
  t.fts_min_sim = rd("VELMORADB_FTS_MIN_SIM", 0.05);
  t.cold_min_sim = rd("VELMORADB_COLD_MIN_SIM", 0.1);
  t.valence_min_sim = rd("VELMORADB_VALENCE_MIN_SIM", 0.02);
  t.mmr_lambda = unit(rd("VELMORADB_MMR_LAMBDA", 0.9));
  t.keyword_boost = rd("VELMORADB_KEYWORD_BOOST", -1.0);
  t.quota_vector = unit(rd("VELMORADB_QUOTA_VECTOR", 1.0));
  t.quota_lexical = unit(rd("VELMORADB_QUOTA_LEXICAL", 1.0));
  t.quota_claims = unit(rd("VELMORADB_QUOTA_CLAIMS", 1.0));
  t.quota_graph = unit(rd("VELMORADB_QUOTA_GRAPH", 1.0));
  t.quota_exploration = unit(rd("VELMORADB_QUOTA_EXPLORATION", 1.0));
  t.novelty_weight = unit(rd("VELMORADB_NOVELTY_WEIGHT", 0.0));
  return t;
}

const RecallTuning& recall_tuning() {
  // Initialised once, even under concurrent first calls; later environment changes go unseen.
  static const RecallTuning t = read_recall_tuning([](const char* n) { return std::getenv(n); });
  return t;
}

std::string tuning_fingerprint(const RecallTuning& t) {
  const double s = t.prior_weight_scale();
  // Weights print after scaling, so proportional sets summing above 1 can look identical;
  // keyword_boost and the quotas are not included.
  return fmt::format(
      "budget={:.3f} w=[f{:.3f},i{:.3f},g{:.3f},a{:.3f},u{:.3f}] gate=({:.3f},{:.1f}) lane={:.3f} "
      "floors=[fts{:.3f},cold{:.3f},val{:.3f}] mmr={:.2f} nov={:.3f}",
      t.budget, t.pw_freshness * s, t.pw_importance * s, t.pw_graph * s, t.pw_agreement * s, t.pw_usage * s, t.gate_tau,
      t.gate_k, t.lane_lift_max, t.fts_min_sim, t.cold_min_sim, t.valence_min_sim, t.mmr_lambda, t.novelty_weight);
}

std::string tuning_fingerprint() { return tuning_fingerprint(recall_tuning()); }

}  // namespace velmoradb
