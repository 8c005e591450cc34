/*
 * Pins the arithmetic that ranks candidates, from freshness and valence factors to the final score
 * and its explanation, along with the text and score normalisation around it. Formula tests use
 * small worked inputs with a tolerance. The cosine tests compare bit patterns instead, because the
 * combined and batched loops must give exactly what plain separate loops give. Random vectors come
 * from fixed seeds, so a failure can be repeated.
 */
#include "base/scoring.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velmoradb {
namespace {

constexpr double kWeek = 604800.0;

TEST(ScoringCandidate, WorkedExampleAndValenceVariants) {
  const LearnedWeights w;  // defaults
  // One week halves the 0.5 to a decay of 0.25 and brings recency to e^-1.
  const Freshness fr = freshness_factors(0.0, 0.5, kWeek);
  EXPECT_DOUBLE_EQ(fr.decay, 0.25);
  EXPECT_DOUBLE_EQ(fr.recency, std::exp(-1.0));
  struct Case {
    const char* name;
    double valence, q, want;
  };
  // The rows differ only in the valence multiplier. Agreeing is 0.4293956 * 1.18 * 1.2 =
  // 0.6080241, disagreeing 0.4293956 * 1.18 * 0.8 = 0.4053494.
  const Case kCases[] = {{"neutral", 0.0, 0.0, 0.4293956}, {"agreeing", 0.6, 1.0, 0.6080241},
                         {"disagreeing", -0.6, 1.0, 0.4053494}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected values are rounded to seven places, so the tolerance is half a unit of the last
    // one.
    EXPECT_NEAR(score_candidate(0.8, fr.decay, fr.recency, 0.5, c.valence, c.q, w), c.want, 5e-8);
  }
  // Freshness and importance cannot lift a candidate that has no similarity at all.
  EXPECT_EQ(score_candidate(0.0, fr.decay, fr.recency, 0.5, 0.0, 0.0, w), 0.0);
  // A NaN valence counts as 0; a NaN similarity gives a NaN score.
  EXPECT_NEAR(score_candidate(0.8, fr.decay, fr.recency, 0.5, std::nan(""), 1.0, w), 0.4293956, 5e-8);
  EXPECT_TRUE(std::isnan(score_candidate(std::nan(""), fr.decay, fr.recency, 0.5, 0.0, 0.0, w)));
}

// Valence strength adds up to 30 percent: 0.6 gives 1 + 0.3 * 0.6 = 1.18. Matching signs multiply
// that by 1.2 and opposite signs by 0.8; a neutral side leaves it alone.
TEST(ScoringCandidate, MultipliersAndBoost) {
  EXPECT_DOUBLE_EQ(valence_multiplier(0.6, 1.0), 1.18 * 1.2);
  EXPECT_DOUBLE_EQ(valence_multiplier(-0.6, 1.0), 1.18 * 0.8);
  EXPECT_DOUBLE_EQ(valence_multiplier(0.0, -1.0), 1.0);
  EXPECT_DOUBLE_EQ(valence_multiplier(5.0, 0.0), 1.3);  // clamped to 1
  EXPECT_DOUBLE_EQ(valence_multiplier(std::nan(""), 1.0), 1.0);
  EXPECT_DOUBLE_EQ(graph_mult(1.0, 1.3, 0.13), std::pow(1.3, 0.13));
  EXPECT_DOUBLE_EQ(graph_mult(3.0, 0.5, 0.13), 1.0);  // budget below 1 counts as 1
  // The first argument is held to 0..1, so 2.0 lifts by the full 0.1 and -1.0 by nothing.
  EXPECT_DOUBLE_EQ(lane_lift(2.0, 0.1), 1.1);
  EXPECT_DOUBLE_EQ(lane_lift(-1.0, 0.1), 1.0);

  struct Case {
    const char* name;
    double learned, s, c, tuned, want;
  };
  // The boost is max(0.2, 1 - s) times c held to 0..1 times a weight. In the first row 1 - 0.95 =
  // 0.05 rises to the floor of 0.2 and c = 2 counts as 1, giving 0.062. A tuned weight of 0 or
  // more replaces the learned one, so 0 switches the boost off; -1 means none is set.
  const Case kCases[] = {
      {"similar gets a fifth", 0.31, 0.95, 2.0, -1.0, 0.2 * 1.0 * 0.31},
      {"less similar", 0.31, 0.3, 0.5, -1.0, 0.7 * 0.5 * 0.31},
      {"tuned zero", 0.31, 0.3, 1.0, 0.0, 0.0},
      {"tuned wins", 0.31, 0.5, 1.0, 0.8, 0.5 * 0.8},
      {"negative lexical", 0.31, 0.5, -1.0, -1.0, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(keyword_boost_value(c.learned, c.s, c.c, c.tuned), c.want, 1e-15);
  }
}

TEST(ScoringExplain, Signals) {
  using V = std::vector<std::string>;
  // The limits are strict: 0.5 and 0.3 trigger nothing here, while 0.51 and 0.31 do below. With no
  // signal at all, the fallback text keeps the list from being empty.
  EXPECT_EQ(explain_signals(0.5, 0.5, 0.3, 0.5), V{"matched query"});
  // Valence triggers by its size but prints with its sign.
  EXPECT_EQ(explain_signals(0.9, 0.9, 0.45, -0.8),
            (V{"semantically similar (0.90)", "recent", "important (decay=0.45)", "emotionally weighted (-0.80)"}));
  EXPECT_EQ(explain_signals(0.51, 0.1, 0.1, 0.0), V{"semantically similar (0.51)"});
  EXPECT_EQ(explain_signals(0.1, 0.1, 0.31, 0.0), V{"important (decay=0.31)"});
}

TEST(ScoringValence, TextSign) {
  struct Case {
    const char* text;
    double want;
  };
  // Only the sign of the balance comes out, so two negative words still give -1, and one of each
  // cancels to 0. Case is ignored. "badges" is negative because words are also matched inside
  // longer ones.
  const Case kCases[] = {{"I failed the test but I am proud", 0.0},
                         {"what a great day", 1.0},
                         {"badges", -1.0},
                         {"", 0.0},
                         {"lower", -1.0},
                         {"greatest highlight", 1.0},
                         {"achieve", 1.0},
                         {"SAD and Angry", -1.0},
                         {"stressed", -1.0},
                         {"goodness", 1.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_valence_sign(c.text), c.want);
  }
}

TEST(ScoringValence, StemWord) {
  struct Case {
    const char* in;
    const char* want;
  };
  // One suffix is cut, and only if at least three letters remain: "cats" becomes "cat", but "bus"
  // and "being" would leave two and stay whole. "stressed" stops at "stress" without losing
  // another s. Spelling is not repaired, hence "happi" and "amaz".
  const Case kCases[] = {{"goodness", "good"}, {"joyful", "joy"},   {"stressed", "stress"}, {"lovely", "love"},
                         {"happiness", "happi"}, {"cats", "cat"},   {"cat", "cat"},         {"bus", "bus"},
                         {"best", "best"},       {"boxes", "box"},  {"sadness", "sad"},     {"amazing", "amaz"},
                         {"testing", "test"},    {"being", "being"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stem_word(c.in), c.want);
  }
  // A word added to or removed from a lexicon must change these counts too.
  EXPECT_EQ(negative_lexicon().size(), 21U);
  EXPECT_EQ(positive_lexicon().size(), 14U);
}

// Lower-cases beyond ASCII, turns each run of white space into one space and cuts punctuation at
// the end only, so "a?b" keeps its mark. The space left before a removed mark goes as well.
TEST(ScoringNormalize, Query) {
  EXPECT_EQ(normalize_query("  Where is   the PLAN?! "), "where is the plan");
  EXPECT_EQ(normalize_query("?!"), "");
  EXPECT_EQ(normalize_query("Tab\there\nnow..."), "tab here now");
  EXPECT_EQ(normalize_query("ÉTÉ ?"), "été");
  EXPECT_EQ(normalize_query("a?b"), "a?b");
}

TEST(ScoringNormalize, MinScores) {
  using M = std::unordered_map<std::string, double>;
  // Lower is better. Each id keeps its lowest score, which is divided by the lowest of all: a has
  // -3 and gives 1, b gives -1.5 / -3 = 0.5.
  EXPECT_EQ(normalize_min_scores({{"a", -3.0}, {"b", -1.5}, {"a", -2.0}}), (M{{"a", 1.0}, {"b", 0.5}}));
  // A best score of 0 gives 1, not 0 / 0.
  EXPECT_EQ(normalize_min_scores({{"a", 0.0}}), (M{{"a", 1.0}}));
  // 0.5 / -2 would be negative, so it is raised to 0.
  EXPECT_EQ(normalize_min_scores({{"a", -2.0}, {"b", 0.5}}), (M{{"a", 1.0}, {"b", 0.0}}));
  EXPECT_TRUE(normalize_min_scores({}).empty());
  // A NaN loses to any number, whichever comes first.
  const double nan = std::nan("");
  EXPECT_EQ(normalize_min_scores({{"a", nan}, {"a", -2.0}, {"b", -1.0}}), (M{{"a", 1.0}, {"b", 0.5}}));
  EXPECT_EQ(normalize_min_scores({{"a", -2.0}, {"a", nan}, {"b", -1.0}}), (M{{"a", 1.0}, {"b", 0.5}}));
}

// The cosine adds its three sums in one pass; each must still be the sum of the same terms in
// the same order as a loop of its own, so scores stay the same to the bit.
TEST(ScoringCosine, EqualsSeparateSumsToTheBit) {
  // The dot product runs over the shorter length, but each norm covers its whole vector. Writing
  // !(x > 0) also sends a NaN norm to 0.
  auto reference = [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t idx = 0; idx < std::min(a.size(), b.size()); ++idx)
      dot += static_cast<double>(a[idx]) * static_cast<double>(b[idx]);
    for (float x : a) na += static_cast<double>(x) * static_cast<double>(x);
    for (float y : b) nb += static_cast<double>(y) * static_cast<double>(y);
    if (!(na > 0.0) || !(nb > 0.0)) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const std::pair<std::size_t, std::size_t> kLengths[] = {{1, 1}, {7, 7}, {64, 64}, {384, 384}, {64, 20}, {20, 64}, {5, 0}};
  for (const auto& [la, lb] : kLengths) {
    SCOPED_TRACE(fmt::format("{} x {}", la, lb));
    for (int round = 0; round < 50; ++round) {
      std::vector<float> a(la), b(lb);
      for (float& x : a) x = value(rng);
      for (float& y : b) y = value(rng);
      const double got = cosine_similarity(a.data(), a.size(), b.data(), b.size());
      // Comparing bits also tells 0.0 from -0.0, which == on doubles would not.
      EXPECT_EQ(f64_bits_hex(got), f64_bits_hex(reference(a, b)));
    }
  }
}

// The batched cosine scores four vectors in one loop where they share a length and one at a
// time elsewhere; every result must be cosine_similarity's to the bit, whatever the mix of
// lengths (shorter and longer than the query, empty, all zero) and the batch size.
TEST(ScoringCosine, BatchedEqualsOneAtATimeToTheBit) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  auto random_vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = value(rng);
    return v;
  };
  struct Case {
    const char* name;
    std::size_t query_len;
    std::vector<std::size_t> lengths;  // one vector per entry; 1000 + n stands for n zeros
  };
  // The lengths fill, mix or overrun groups of four: nine vectors of one group with a 20 in it,
  // one uniform group and a tail of one.
  const Case kCases[] = {
      {"none", 64, {}},
      {"one", 64, {64}},
      {"three", 3, {3, 3, 3}},
      {"a group and a tail", 97, {97, 97, 97, 97, 97}},
      {"two groups", 1, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"mixed group", 64, {64, 20, 64, 64, 64, 64, 64, 64, 70}},
      {"longer and shorter", 20, {64, 64, 64, 64, 5, 5, 5, 5}},
      {"empty and zero", 8, {0, 8, 1008, 8, 0, 0, 0, 0, 1008}},
      {"empty query", 0, {4, 4, 4, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> query = random_vector(c.query_len);
    std::vector<std::vector<float>> held;
    for (std::size_t len : c.lengths) held.push_back(len >= 1000 ? std::vector<float>(len - 1000, 0.0f) : random_vector(len));
    // The views point into held, which must not grow or go away while they are in use.
    std::vector<std::span<const float>> views(held.begin(), held.end());
    // No cosine can be -7, so a slot left unwritten shows up.
    std::vector<double> got(views.size(), -7.0);
    cosine_similarities(query.data(), query.size(), views, got);
    for (std::size_t idx = 0; idx < held.size(); ++idx) {
      SCOPED_TRACE(idx);
      EXPECT_EQ(f64_bits_hex(got[idx]),
                f64_bits_hex(cosine_similarity(query.data(), query.size(), held[idx].data(), held[idx].size())));
    }
  }
  std::vector<float> a = random_vector(97);
  std::vector<std::vector<float>> b;
  for (int lane = 0; lane < 4; ++lane) b.push_back(random_vector(97));
  const float* const lanes[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
  // Each n takes a prefix of the same vectors: 0 must give zero sums, and 1, 31 and 97 are not
  // multiples of four.
  for (std::size_t n : {0U, 1U, 31U, 97U}) {
    SCOPED_TRACE(n);
    double dots[4];
    dot_products_x4(a.data(), lanes, n, dots);
    for (int lane = 0; lane < 4; ++lane) {
      double want = 0.0;
      for (std::size_t idx = 0; idx < n; ++idx) want += static_cast<double>(a[idx]) * static_cast<double>(b[lane][idx]);
      EXPECT_EQ(f64_bits_hex(dots[lane]), f64_bits_hex(want));
    }
  }
}

TEST(ScoringCosine, ShorterLengthAndZeroNorm) {
  const float a[] = {1.0f, 0.0f, 5.0f};
  const float b[] = {1.0f, 0.0f};
  // The shared part gives a dot product of 1, while the 5 beyond it still counts in the norm:
  // sqrt(1 + 25).
  EXPECT_NEAR(cosine_similarity(a, 3, b, 2), 1.0 / std::sqrt(26.0), 1e-12);
  const float z[] = {0.0f, 0.0f};
  EXPECT_EQ(cosine_similarity(a, 3, z, 2), 0.0);
  EXPECT_EQ(cosine_similarity(a, 0, b, 2), 0.0);
  // 0.25 is 2^-2, so the exponent field is 1023 - 2 = 0x3fd and the fraction bits are zero.
  EXPECT_EQ(f64_bits_hex(0.25), "3fd0000000000000");
}

}  // namespace
}  // namespace velmoradb
