/*
 * Computes ranking scores for recall candidates, along with the boosts, rank normalisation,
 * sentiment, reason texts, query keys and vector cosines used around them. The decay and recency
 * from freshness_factors are inputs to score_candidate_parts, which folds in the valence
 * multiplier and is the one place the score is worked out. Query sentiment comes from lower-casing
 * the text, stemming its words and counting matches in two word lists. The only shared data are
 * constant tables, built on first use and only read afterwards.
 */
#include "base/scoring.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace velmoradb {
namespace {

double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }  // NaN passes through

// ln 1.3 as the ranking formula has always used it (it differs from ln 1.3 in its last digits).
constexpr double kLnBase = 0.2623642644674919;

}  // namespace

Freshness freshness_factors(double created_at, double importance, double now) {
  // A creation time later than now counts as age 0, so neither factor can grow past its fresh
  // value. At an age of one week, importance 0.8 gives a decay of 0.4 and a recency of about 0.37.
  const double age = std::max(now - created_at, 0.0);
  return Freshness{importance * std::exp2(-age / kRecallTimeScaleSecs), std::exp(-age / kRecallTimeScaleSecs)};
}

double valence_multiplier(double valence, double q) {
  double v = std::isnan(valence) ? 0.0 : std::clamp(valence, -1.0, 1.0);
  double m = 1.0 + 0.3 * std::fabs(v);
  // A valence this close to zero has no meaningful sign, so the query's sentiment is left out.
  // With v = 0.5 the multiplier is 1.15; q = 1 raises it to 1.38 and q = -1 lowers it to 0.92.
  if (q != 0.0 && std::fabs(v) >= 1e-10) m *= 1.0 + 0.2 * (v > 0 ? 1.0 : -1.0) * q;
  return m;
}

double score_candidate(double s, double decay, double recency, double importance, double valence, double q,
                       const LearnedWeights& w) {
  return score_candidate_parts(s, decay, recency, importance, valence, q, w).score;
}

CandidateScore score_candidate_parts(double s, double decay, double recency, double importance, double valence,
                                     double q, const LearnedWeights& w) {
  const double m = valence_multiplier(valence, q);
  // Weighted mean of recency and decay. The 1e-9 floor keeps the division defined when both
  // weights are 0.
  double f = (recency * w.w_recency + decay * w.w_decay) / std::max(w.w_decay + w.w_recency, 1e-9);
  f = clamp01(f);
  // The default alpha_imp of 0.8 gives an importance weight of 0.4; the clamp limits it to 1
  // however large the learned value gets.
  const double iw = clamp01(w.alpha_imp / 0.8 * 0.4);
  // The gate is 0.5 where s equals gate_tau. At the default 0.25, s = 0.5 opens it to about 0.95
  // and s = 0 leaves about 0.05, so importance does little for a dissimilar candidate.
  const double g = 1.0 / (1.0 + std::exp(-12.0 * (s - w.gate_tau)));
  const double i = clamp01(importance);
  const double n = 0.22 * f + i * g * iw;
  const double norm = iw + 0.22 + 0.38;
  // The sum is about 1 at the default weights, so the division takes effect only once alpha_imp
  // rises above its default, and then keeps the exponent below 1.
  const double exponent = norm > 1.0 ? n / norm : n;
  // Freshness and importance act as a power of about 1.3 on the similarity term, so they can lift
  // it but not replace it. At the default weights the lift stays under about 1.18.
  return CandidateScore{std::exp(exponent * kLnBase) * (w.w_sim * s) * m, g, m};
}

double keyword_boost_value(double learned_boost, double s, double c, double tuned_boost) {
  const double kb = tuned_boost >= 0.0 ? tuned_boost : learned_boost;
  // The 0.2 floor keeps a keyword match worth something for a candidate that is already very
  // similar: s = 0.9, c = 0.5 and kb = 0.31 give 0.2 x 0.5 x 0.31 = 0.031.
  return std::max(1.0 - s, 0.2) * clamp01(c) * kb;
}

double graph_mult(double x, double budget, double scaled_pw_graph) {
  // This is budget raised to the power scaled_pw_graph x x: budget 4, weight 0.5 and x = 1 give 2.
  // A budget of 1 or less has logarithm 0 and leaves the multiplier at 1.
  return std::exp(std::log(std::max(budget, 1.0)) * scaled_pw_graph * clamp01(x));
}

double lane_lift(double x, double lift_max) { return 1.0 + clamp01(x) * lift_max; }

void merge_smaller_rank(double& best, double v) {
  // A NaN already in best gives way to whatever comes next, so the order in which ranks are merged
  // does not matter to the NaN rule.
  if (std::isnan(best) || (!std::isnan(v) && v < best)) best = v;
}

namespace {

// Each value divided by the smallest number among them and clamped, or every one 1 when that
// smallest is not below -1e-9 (NaNs are left out of the smallest).
template <class Values, class Get>
void scale_by_least(Values& values, Get get) {
  // With no numbers among the values this stays infinite, which the test below treats as nothing
  // to scale by, so all of them become 1.
  double d = std::numeric_limits<double>::infinity();
  for (auto& x : values)
    if (const double v = get(x); !std::isnan(v) && v < d) d = v;
  // Better ranks are more negative, so dividing by the least turns -4, -2 and -1 into 1, 0.5 and
  // 0.25. A positive rank beside them comes out negative and is clamped to 0, while a NaN stays
  // NaN.
  for (auto& x : values) get(x) = d >= -1e-9 ? 1.0 : clamp01(get(x) / d);
}

}  // namespace

std::unordered_map<std::string, double> normalize_min_scores(const std::vector<std::pair<std::string, double>>& entries) {
  std::unordered_map<std::string, double> best;
  for (const auto& [rid, v] : entries) {
    // emplace leaves an existing rid's rank alone, so duplicates are merged explicitly, before the
    // least value is sought.
    auto [it, inserted] = best.emplace(rid, v);
    if (!inserted) merge_smaller_rank(it->second, v);
  }
  scale_by_least(best, [](auto& entry) -> double& { return entry.second; });
  return best;
}

void normalize_min_values(std::span<double> best) {
  scale_by_least(best, [](double& v) -> double& { return v; });
}

const std::vector<std::string_view>& negative_lexicon() {
  static const std::vector<std::string_view> k = {
      "sad",      "frustrated", "angry",  "bad",      "worst",   "low",     "lows",
      "difficult", "hard",      "struggle", "pain",   "stress",  "anxious", "upset",
      "failed",   "failure",    "problem", "negative", "stressing", "worried", "tough"};
  return k;
}

const std::vector<std::string_view>& positive_lexicon() {
  static const std::vector<std::string_view> k = {"happy",   "joy",     "great",       "best",     "high",
                                                  "good",    "wonderful", "excited",   "proud",    "success",
                                                  "achievement", "positive", "celebration", "love"};
  return k;
}

std::string stem_word(std::string_view word) {
  const std::size_t n = word.size();
  struct Group {
    std::size_t min_len;
    std::vector<std::string_view> suffixes;
  };
  // Groups run from longest suffix to shortest and the first hit wins. Each minimum length leaves
  // at least three bytes of stem: "sadness" becomes "sad", "stressing" becomes "stress".
  static const Group kGroups[] = {{7, {"iest", "ness", "ment"}},
                                  {6, {"ful", "est", "ing", "ous", "ive", "ity"}},
                                  {5, {"ed", "er", "ly", "al", "es"}},
                                  {4, {"s"}}};
  for (const Group& g : kGroups) {
    if (n < g.min_len) continue;
    for (std::string_view suf : g.suffixes)
      if (word.ends_with(suf)) return std::string(word.substr(0, n - suf.size()));
  }
  return std::string(word);
}

bool lexicon_match(std::string_view token, std::string_view stem, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (token == w || stem == w) return true;
    // Catches longer forms of a listed word, as "painful" for "pain".
    if (token.size() >= 4 && token.starts_with(w)) return true;
    // Catches listed words longer than the stem: "celebrated" stems to "celebrat", which begins
    // "celebration". The length limit stops very short stems from matching many words.
    if (stem.size() >= 4 && w.starts_with(stem)) return true;
  }
  return false;
}

double text_valence_sign(std::string_view text) {
  const std::string lower = text::to_lower(text);
  int neg = 0;
  int pos = 0;
  for (std::string_view token : text::alnum_pieces(lower)) {
    const std::string stem = stem_word(token);
    // A token adds at most one to each count, however many entries it matches. "great day, sad
    // news" scores one on each side and comes out as 0.
    if (lexicon_match(token, stem, negative_lexicon())) ++neg;
    if (lexicon_match(token, stem, positive_lexicon())) ++pos;
  }
  if (pos > neg) return 1.0;
  if (neg > pos) return -1.0;
  return 0.0;
}

std::vector<std::string> explain_signals(double s, double recency, double decay, double valence) {
  // Every recall candidate gets these texts (a thousand and more per recall): the formats are
  // compiled rather than parsed at each call, and the list is sized once (later stages append
  // their own texts).
  std::vector<std::string> out;
  out.reserve(4);
  if (s > 0.5) out.push_back(fmt::format(FMT_COMPILE("semantically similar ({:.2f})"), s));
  if (recency > 0.5) out.emplace_back("recent");
  if (decay > 0.3) out.push_back(fmt::format(FMT_COMPILE("important (decay={:.2f})"), decay));
  if (std::fabs(valence) > 0.5) out.push_back(fmt::format(FMT_COMPILE("emotionally weighted ({:.2f})"), valence));
  // Guarantees at least one reason, also when factors are NaN, since NaN fails each comparison
  // above.
  if (out.empty()) out.emplace_back("matched query");
  return out;
}

std::string normalize_query(std::string_view t) {
  const std::string lower = text::to_lower(t);
  std::string out;
  for (std::string_view piece : text::space_pieces(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  // Spaces are stripped in the same loop because removing punctuation can expose one: "What is
  // HNSW ?!" folds to "what is hnsw ?!" and ends as "what is hnsw". A query of punctuation alone
  // gives an empty key.
  while (!out.empty() && (out.back() == ' ' || out.back() == '!' || out.back() == '.' || out.back() == '?'))
    out.pop_back();
  return out;
}

double cosine_similarity(const float* a, std::size_t na, const float* b, std::size_t nb) {
  if (na == 0 || nb == 0) return 0.0;
  // One pass over the common length with the three sums kept apart: each sum adds the same
  // terms in the same order as three separate loops would, so the result is the same to the
  // bit, but the three dependency chains run side by side.
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  const std::size_t n = std::min(na, nb);
  for (std::size_t idx = 0; idx < n; ++idx) {
    const double x = static_cast<double>(a[idx]);
    const double y = static_cast<double>(b[idx]);
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  // Past the common length only the norm grows, as if the shorter vector were padded with zeros.
  for (std::size_t idx = n; idx < na; ++idx) norm_a += static_cast<double>(a[idx]) * static_cast<double>(a[idx]);
  for (std::size_t idx = n; idx < nb; ++idx) norm_b += static_cast<double>(b[idx]) * static_cast<double>(b[idx]);
  // Written as a negation so that a NaN norm also returns 0.
  if (!(norm_a > 0.0) || !(norm_b > 0.0)) return 0.0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

void cosine_similarities(const float* a, std::size_t na, std::span<const std::span<const float>> vs,
                         std::span<double> out) {
  assert(out.size() == vs.size() && "one similarity per vector");
  // cosine_similarity sums a's norm over all of a in index order whatever the other length
  // is, so one sum serves every vector.
  double norm_a = 0.0;
  for (std::size_t idx = 0; idx < na; ++idx) norm_a += static_cast<double>(a[idx]) * static_cast<double>(a[idx]);
  const double root_a = std::sqrt(norm_a);
  std::size_t pos = 0;
  for (; pos + 4 <= vs.size(); pos += 4) {
    const std::size_t nb = vs[pos].size();
    // A group of mixed lengths is handled one vector at a time, and the next group starts four
    // further on without regrouping.
    if (vs[pos + 1].size() != nb || vs[pos + 2].size() != nb || vs[pos + 3].size() != nb) {
      for (std::size_t j = pos; j < pos + 4; ++j) out[j] = cosine_similarity(a, na, vs[j].data(), vs[j].size());
      continue;
    }
    const float* b0 = vs[pos].data();
    const float* b1 = vs[pos + 1].data();
    const float* b2 = vs[pos + 2].data();
    const float* b3 = vs[pos + 3].data();
    const std::size_t n = std::min(na, nb);
    double dot[4] = {0.0, 0.0, 0.0, 0.0};
    double norm[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t idx = 0; idx < n; ++idx) {
      const double x = static_cast<double>(a[idx]);
      const double y0 = static_cast<double>(b0[idx]);
      const double y1 = static_cast<double>(b1[idx]);
      const double y2 = static_cast<double>(b2[idx]);
      const double y3 = static_cast<double>(b3[idx]);
      dot[0] += x * y0;
      dot[1] += x * y1;
      dot[2] += x * y2;
      dot[3] += x * y3;
      norm[0] += y0 * y0;
      norm[1] += y1 * y1;
      norm[2] += y2 * y2;
      norm[3] += y3 * y3;
    }
    // Only the b vectors need a tail here, because a's norm already covers its whole length.
    for (std::size_t idx = n; idx < nb; ++idx) {
      norm[0] += static_cast<double>(b0[idx]) * static_cast<double>(b0[idx]);
      norm[1] += static_cast<double>(b1[idx]) * static_cast<double>(b1[idx]);
      norm[2] += static_cast<double>(b2[idx]) * static_cast<double>(b2[idx]);
      norm[3] += static_cast<double>(b3[idx]) * static_cast<double>(b3[idx]);
    }
    // The zero test and the product of two roots must mirror cosine_similarity; another
    // arrangement, such as one root of the product, could round differently and break the
    // bit-for-bit match.
    for (std::size_t j = 0; j < 4; ++j)
      out[pos + j] = (!(norm_a > 0.0) || !(norm[j] > 0.0)) ? 0.0 : dot[j] / (root_a * std::sqrt(norm[j]));
  }
  // The last one to three vectors, if any, go singly: of ten, the first eight go in fours and two
  // here.
  for (; pos < vs.size(); ++pos) out[pos] = cosine_similarity(a, na, vs[pos].data(), vs[pos].size());
}

void dot_products_x4(const float* a, const float* const (&b)[4], std::size_t n, double (&out)[4]) {
  // Sums build up in a local array and reach out only at the end; n = 0 writes four zeros.
  double dot[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t idx = 0; idx < n; ++idx) {
    const double x = static_cast<double>(a[idx]);
    dot[0] += x * static_cast<double>(b[0][idx]);
    dot[1] += x * static_cast<double>(b[1][idx]);
    dot[2] += x * static_cast<double>(b[2][idx]);
    dot[3] += x * static_cast<double>(b[3][idx]);
  }
  for (std::size_t j = 0; j < 4; ++j) out[j] = dot[j];
}

// Zero padding keeps the width fixed: 1.0 gives 3ff0000000000000. Unlike decimal text, the pattern
// loses no bits and keeps -0.0 (8000000000000000) apart from 0.0.
std::string f64_bits_hex(double v) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)); }

}  // namespace velmoradb
