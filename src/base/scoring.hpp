// The numeric core every recall lane shares: freshness factors, the base score of a candidate
// under the learned weights, the multipliers laid on top of it, the query-sentiment rule, the
// reason texts and the normalisations. Everything here is a pure function; the process-wide
// tuning values they need are passed in by the caller (engine/recall/recall.hpp owns the tuning).
//
// The weight fitting evaluates score_candidate on stored factor values, so the formula here is
// the one definition of a score: change it and stored training data changes meaning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmoradb {

// The six tunable ranking weights and the generation they belong to.
struct LearnedWeights {
  double w_sim = 0.50;
  double w_decay = 0.20;
  double w_recency = 0.30;
  double gate_tau = 0.25;
  double alpha_imp = 0.80;
  double keyword_boost = 0.31;
  std::int64_t generation = 0;
  bool operator==(const LearnedWeights&) const = default;
};

// Recall's fixed time scale: one week, whatever the record's own half-life.
inline constexpr double kRecallTimeScaleSecs = 604800.0;

struct Freshness {
  double decay = 0.0;    // importance x 2^(-age / week)
  double recency = 0.0;  // e^(-age / week)
};
[[nodiscard]] Freshness freshness_factors(double created_at, double importance, double now);

// 1 + 0.3|v| for an emotional memory, then x(1 +/- 0.2) when the query's sentiment agrees or
// disagrees with the memory's valence. A NaN valence counts as 0.
[[nodiscard]] double valence_multiplier(double valence, double query_sentiment);

// The base score of one candidate (similarity, freshness, importance through a gate on the
// similarity, valence). 0 when the similarity or w_sim is 0; NaN factors give NaN.
[[nodiscard]] double score_candidate(double similarity, double decay, double recency, double importance,
                                     double valence, double query_sentiment, const LearnedWeights& w);
// The same score with two of the factors it was made of, for a caller that records them
// beside it: the importance gate 1 / (1 + e^(-12 (similarity - gate_tau))) and the valence
// multiplier, the very doubles the score used.
struct CandidateScore {
  double score;
  double gate;
  double valence_multiplier;
};
[[nodiscard]] CandidateScore score_candidate_parts(double similarity, double decay, double recency, double importance,
                                                   double valence, double query_sentiment, const LearnedWeights& w);

// The additive keyword boost: max(1 - s, 0.2) x clamp(c, 0, 1) x kb, kb being `tuned_boost`
// when it is 0 or more, else the learned boost.
[[nodiscard]] double keyword_boost_value(double learned_boost, double similarity, double lexical, double tuned_boost);

// e^(ln(max(budget, 1)) x scaled_pw_graph x clamp(x, 0, 1)).
[[nodiscard]] double graph_mult(double x, double budget, double scaled_pw_graph);
// 1 + clamp(x, 0, 1) x lift_max.
[[nodiscard]] double lane_lift(double x, double lift_max);

// Full-text ranks to [0, 1]: per rid the smallest rank, divided by the smallest of all and
// clamped, so the best match scores 1; every rid scores 1 when no rank is below -1e-9.
[[nodiscard]] std::unordered_map<std::string, double> normalize_min_scores(
    const std::vector<std::pair<std::string, double>>& entries);
// Merges rank `v` into `best`: the smaller wins, and a NaN loses to any number.
void merge_smaller_rank(double& best, double v);
// The second step of normalize_min_scores alone, in place, for ranks already merged to one per
// key (each key's smallest): each divided by the smallest of all and clamped, or every one 1
// when none is below -1e-9.
void normalize_min_values(std::span<double> best);

// Query sentiment: +1, -1 or 0 by which lexicon more of the text's words match.
[[nodiscard]] double text_valence_sign(std::string_view text);
// Strips at most one suffix by word length (a prefix of the word comes back).
[[nodiscard]] std::string stem_word(std::string_view word);
[[nodiscard]] bool lexicon_match(std::string_view token, std::string_view stem, const std::vector<std::string_view>& words);
[[nodiscard]] const std::vector<std::string_view>& negative_lexicon();
[[nodiscard]] const std::vector<std::string_view>& positive_lexicon();

// The reason texts of a candidate; note the argument order (recency before decay).
[[nodiscard]] std::vector<std::string> explain_signals(double similarity, double recency, double decay, double valence);

// The key under which query demand is counted: lower-cased, white space folded, trailing
// spaces, "!", "." and "?" removed.
[[nodiscard]] std::string normalize_query(std::string_view text);

// Cosine of two vectors: the dot product over the shorter length, each norm over its whole
// length, all in f64; 0 when either is empty or has no positive norm.
[[nodiscard]] double cosine_similarity(const float* a, std::size_t na, const float* b, std::size_t nb);

// cosine_similarity(a, na, v.data(), v.size()) of every v of `vs`, into the same position of
// `out` (as long as `vs`), bit for bit: each sum adds the same terms in the same order. Four
// vectors of one length go through one loop together, so that their loads and the dependency
// chains of their sums overlap, and a's norm is summed once.
void cosine_similarities(const float* a, std::size_t na, std::span<const std::span<const float>> vs,
                         std::span<double> out);

// The dot products of `a` with b[0..3] over their first n values, each summed in f64 in index
// order, as the plain loop sums it; out[j] belongs to b[j].
void dot_products_x4(const float* a, const float* const (&b)[4], std::size_t n, double (&out)[4]);

// The f64 bit pattern as 16 lower-case hexadecimal digits (capture records).
[[nodiscard]] std::string f64_bits_hex(double v);

}  // namespace velmoradb
