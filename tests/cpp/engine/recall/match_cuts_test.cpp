// The full-text lane's cuts that stop classifying early, against the same cuts over every
// match classified (the lane's statements: every active match keyed, ties in scan order).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "engine/recall/match_cuts.hpp"

namespace velmoradb {
namespace {

// A store's view of one match: whether the request takes it, and its importance.
struct Fixture {
  std::vector<RankedRow> rows;
  std::vector<MatchClass> classes;  // by position in rows
};

// The cuts as the lane's statements give them: every row classified, the In rows keyed in scan
// order, the first `limit` by (key, scan position).
std::vector<RankedRow> cut_over_all(const Fixture& f, std::size_t limit, bool by_rank, double threshold) {
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t pos = 0; pos < f.rows.size(); ++pos) {
    const MatchClass& c = f.classes[pos];
    if (!c.in) continue;
    if (by_rank) {
      keyed.emplace_back(f.rows[pos].rank * (0.5 + c.importance), pos);
    } else if (c.importance > threshold) {
      keyed.emplace_back(-c.importance, pos);
    }
  }
  const std::size_t n = std::min(limit, keyed.size());
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end());
  std::vector<RankedRow> out;
  for (std::size_t idx = 0; idx < n; ++idx) out.push_back(f.rows[keyed[idx].second]);
  return out;
}

void expect_same(const std::vector<RankedRow>& got, const std::vector<RankedRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t pos = 0; pos < got.size(); ++pos) {
    ASSERT_EQ(got[pos].rowid, want[pos].rowid) << "row " << pos;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[pos].rank), std::bit_cast<std::uint64_t>(want[pos].rank));
  }
}

// Cuts over `f`, whose classifier checks that no row is asked for twice.
struct Counted {
  MatchCuts cuts;
  std::vector<int> asked;
  void reset(const Fixture& f, std::optional<double> ceiling) {
    asked.assign(f.rows.size(), 0);
    cuts.reset(f.rows, ceiling, [this, &f](std::span<const std::int64_t> rowids, std::span<MatchClass> out) {
      for (std::size_t idx = 0; idx < rowids.size(); ++idx) {
        // Rowids are 1000 + 3 x position: gaps, as a store's matches have.
        const auto pos = static_cast<std::size_t>((rowids[idx] - 1000) / 3);
        ++asked[pos];
        out[idx] = f.classes[pos];
      }
    });
  }
};

enum class Ranks { Distinct, FewValues, AllTied };
enum class Importances { Uniform, FewLevels, Continuous, Negative };

Fixture make_fixture(std::mt19937& rng, std::size_t n, Ranks ranks, Importances imps, double in_share) {
  Fixture f;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t pos = 0; pos < n; ++pos) {
    double rank = 0.0;
    switch (ranks) {
      case Ranks::Distinct: rank = -12.0 * unit(rng) - 1e-6; break;
      case Ranks::FewValues: rank = -1.0 - static_cast<double>(std::uniform_int_distribution<int>(0, 3)(rng)); break;
      case Ranks::AllTied: rank = -2.5; break;
    }
    double imp = 0.5;
    switch (imps) {
      case Importances::Uniform: break;
      case Importances::FewLevels: imp = std::array{0.2, 0.5, 0.9}[std::uniform_int_distribution<int>(0, 2)(rng)]; break;
      case Importances::Continuous: imp = unit(rng); break;
      case Importances::Negative: imp = -0.6 - 0.2 * unit(rng); break;
    }
    f.rows.push_back(RankedRow{static_cast<std::int64_t>(1000 + 3 * pos), rank});
    f.classes.push_back(MatchClass{unit(rng) < in_share, imp});
  }
  return f;
}

double max_importance(const Fixture& f) {
  double top = -std::numeric_limits<double>::infinity();
  for (const MatchClass& c : f.classes) top = std::max(top, c.importance);
  return top;
}

TEST(MatchCuts, EqualTheCutsOverEveryMatch) {
  std::mt19937 rng(20261217);
  const std::size_t kSizes[] = {0, 1, 7, 300, 3000};
  const std::size_t kLimits[] = {0, 1, 10, 100, 200, 5000};
  const double kInShares[] = {1.0, 0.7, 0.1, 0.0};
  const double kThresholds[] = {0.35, 0.5, 0.9, -1.0};
  for (std::size_t n : kSizes) {
    for (Ranks ranks : {Ranks::Distinct, Ranks::FewValues, Ranks::AllTied}) {
      for (Importances imps :
           {Importances::Uniform, Importances::FewLevels, Importances::Continuous, Importances::Negative}) {
        for (double in_share : kInShares) {
          const Fixture f = make_fixture(rng, n, ranks, imps, in_share);
          const double top = n == 0 ? 0.5 : max_importance(f);
          // The exact ceiling, a loose one and none; each cut alone and both in either order.
          for (std::optional<double> ceiling : {std::optional<double>(top), std::optional<double>(top + 0.3),
                                                std::optional<double>()}) {
            for (std::size_t limit : kLimits) {
              for (double threshold : kThresholds) {
                SCOPED_TRACE(fmt::format("n {} ranks {} imps {} in {} ceiling {} limit {} threshold {}", n,
                                         static_cast<int>(ranks), static_cast<int>(imps), in_share,
                                         ceiling ? fmt::format("{}", *ceiling) : "none", limit, threshold));
                const auto want_ranked = cut_over_all(f, limit, true, 0.0);
                const auto want_important = cut_over_all(f, limit, false, threshold);
                Counted c;
                c.reset(f, ceiling);
                expect_same(c.cuts.ranked(limit), want_ranked);
                expect_same(c.cuts.important(threshold, limit), want_important);
                c.reset(f, ceiling);
                expect_same(c.cuts.important(threshold, limit), want_important);
                expect_same(c.cuts.ranked(limit), want_ranked);
                expect_same(c.cuts.ranked(limit), want_ranked);  // again, over what it classified
                ASSERT_TRUE(std::all_of(c.asked.begin(), c.asked.end(), [](int k) { return k <= 1; }))
                    << "a row classified twice";
              }
            }
          }
        }
      }
    }
  }
}

// The point of the cuts: on a store of like importances a small cut classifies a small part of
// a broad match, and without a ceiling (or with ranks the bound does not hold for) every row.
TEST(MatchCuts, ClassifyOnlyWhatCanEnter) {
  std::mt19937 rng(7);
  const Fixture f = make_fixture(rng, 20000, Ranks::Distinct, Importances::Uniform, 0.8);
  Counted c;
  c.reset(f, 0.5);
  expect_same(c.cuts.ranked(200), cut_over_all(f, 200, true, 0.0));
  expect_same(c.cuts.important(0.35, 100), cut_over_all(f, 100, false, 0.35));
  EXPECT_LT(c.cuts.classified(), f.rows.size() / 10);

  c.reset(f, 0.5);
  expect_same(c.cuts.important(0.5, 100), {});  // nothing is above the ceiling's threshold
  EXPECT_EQ(c.cuts.classified(), 0U);

  c.reset(f, std::nullopt);
  expect_same(c.cuts.ranked(10), cut_over_all(f, 10, true, 0.0));
  EXPECT_EQ(c.cuts.classified(), f.rows.size());

  // A positive rank (no statement of the lane's makes one) voids the bound: every row is read.
  Fixture odd = f;
  odd.rows[17].rank = 0.25;
  c.reset(odd, 0.5);
  expect_same(c.cuts.ranked(10), cut_over_all(odd, 10, true, 0.0));
  EXPECT_EQ(c.cuts.classified(), odd.rows.size());

  // A classified importance that is not finite voids the ceiling: the cut is the full one.
  Fixture nan = f;
  for (std::size_t pos = 0; pos < 40; ++pos) nan.classes[pos] = MatchClass{true, std::nan("")};
  c.reset(nan, 0.5);
  expect_same(c.cuts.important(0.35, 10), cut_over_all(nan, 10, false, 0.35));
  EXPECT_EQ(c.cuts.classified(), nan.rows.size());
}

}  // namespace
}  // namespace velmoradb
