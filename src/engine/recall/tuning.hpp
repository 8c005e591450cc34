// Recall tuning: twenty process-wide settings read once from the environment (variables
// VELMORADB_POLICY_BUDGET .. VELMORADB_NOVELTY_WEIGHT; an unset, unparsable or non-finite value
// means the default), and the fingerprint that names a tuning.
//
// recall_tuning() reads the environment on its first call, under the once-guard of a function
// static, and never again: every recall of the process sees the same values. Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace velmoradb {


struct RecallTuning {
  double budget = 1.3;
  double pw_freshness = 0.22;
  double pw_importance = 0.4;
  double pw_graph = 0.13;
  double pw_agreement = 0.13;
  double pw_usage = 0.12;
  double gate_tau = 0.25;
  double gate_k = 12.0;
  double lane_lift_max = 0.1;
  double fts_min_sim = 0.05;
  double cold_min_sim = 0.1;
  double valence_min_sim = 0.02;
  double mmr_lambda = 0.9;
  double keyword_boost = -1.0;
  double quota_vector = 1.0;
  double quota_lexical = 1.0;
  double quota_claims = 1.0;
  double quota_graph = 1.0;
  double quota_exploration = 1.0;
  double novelty_weight = 0.0;

  // 1 / (sum of the five prior weights) when that sum exceeds 1, else 1.
  [[nodiscard]] double prior_weight_scale() const;
};

// The tuning read from a given environment lookup (tests), and the process's tuning (read on
// first use under a once-guard, never changed afterwards).
[[nodiscard]] RecallTuning read_recall_tuning(const std::function<const char*(const char*)>& getenv_fn);
[[nodiscard]] const RecallTuning& recall_tuning();
// A variable's value as a decimal floating-point number; `def` when unset, unparsable (also
// with surrounding blanks) or not finite.
[[nodiscard]] double env_f64(const char* value, double def);
// "budget=... w=[f..,i..,g..,a..,u..] gate=(..,..) lane=.. floors=[fts..,cold..,val..] mmr=.. nov=..".
[[nodiscard]] std::string tuning_fingerprint(const RecallTuning& t);
[[nodiscard]] std::string tuning_fingerprint();

}  // namespace velmoradb
