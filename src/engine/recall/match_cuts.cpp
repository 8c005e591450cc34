#include "engine/recall/match_cuts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmoradb {
namespace {

// The first prefix a cut classifies, as a multiple of its limit (and at least kFirstRows): most
// cuts over a store of like importances end there. Each later round takes kGrowth times more.
constexpr std::size_t kFirstPerLimit = 2;
constexpr std::size_t kFirstRows = 64;
constexpr std::size_t kGrowth = 4;
// The rank cut picks its cutoffs from this many ranks sampled evenly, aiming this much past the
// share of rows it wants.
constexpr std::size_t kSampleRows = 256;
constexpr double kSampleMargin = 1.5;

std::size_t first_take(std::size_t limit, std::size_t rows) {
  return std::min(rows, std::max(limit * kFirstPerLimit, kFirstRows));
}

}  // namespace

void MatchCuts::reset(std::span<const RankedRow> rows, std::optional<double> importance_ceiling, Classify classify) {
  rows_ = rows;
  ceiling_ = importance_ceiling && std::isfinite(*importance_ceiling) ? importance_ceiling : std::nullopt;
  classify_ = std::move(classify);
  known_.assign(rows.size(), Known::No);
  // A row's importance is written when it is classified and read only after: no need to clear.
  importance_.resize(rows.size());
  ranks_bounded_.reset();
  taken_.clear();
  cutoff_.reset();
  classified_ = 0;
}

bool MatchCuts::classify_positions(std::span<const std::uint32_t> positions) {
  batch_.clear();
  batch_rowids_.clear();
  for (std::uint32_t pos : positions) {
    if (known_[pos] != Known::No) continue;
    batch_.push_back(pos);
    batch_rowids_.push_back(rows_[pos].rowid);
  }
  if (batch_.empty()) return true;
  batch_classes_.assign(batch_.size(), MatchClass{});
  classify_(batch_rowids_, batch_classes_);
  classified_ += batch_.size();
  bool finite = true;
  for (std::size_t idx = 0; idx < batch_.size(); ++idx) {
    const std::uint32_t pos = batch_[idx];
    const MatchClass& c = batch_classes_[idx];
    known_[pos] = c.in ? Known::In : Known::Out;
    importance_[pos] = c.importance;
    // A row above the ceiling (its importance raised since the ceiling was read) voids the bound
    // as a non-finite one does: the caller then classifies every row.
    if (c.in && (!std::isfinite(c.importance) || (ceiling_ && c.importance > *ceiling_))) finite = false;
  }
  return finite;
}

void MatchCuts::classify_all() {
  std::vector<std::uint32_t>& all = batch_positions_;
  all.clear();
  for (std::size_t pos = 0; pos < rows_.size(); ++pos)
    if (known_[pos] == Known::No) all.push_back(static_cast<std::uint32_t>(pos));
  (void)classify_positions(all);  // every row is classified: a non-finite importance sorts as it sorts
}

bool MatchCuts::ranks_bounded() {
  if (!ranks_bounded_) {
    bool ok = true;
    for (const RankedRow& r : rows_) ok = ok && std::isfinite(r.rank) && r.rank <= 0.0;
    ranks_bounded_ = ok;
  }
  return *ranks_bounded_;
}

std::vector<RankedRow> MatchCuts::take(std::vector<std::pair<double, std::uint32_t>>& keyed, std::size_t limit) const {
  const std::size_t n = std::min(limit, keyed.size());
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end());
  std::vector<RankedRow> out;
  out.reserve(n);
  for (std::size_t idx = 0; idx < n; ++idx) out.push_back(rows_[keyed[idx].second]);
  return out;
}

std::vector<RankedRow> MatchCuts::ranked_over_all(std::size_t limit) {
  classify_all();
  keyed_.clear();
  for (std::size_t pos = 0; pos < rows_.size(); ++pos)
    if (known_[pos] == Known::In)
      keyed_.emplace_back(rows_[pos].rank * (0.5 + importance_[pos]), static_cast<std::uint32_t>(pos));
  return take(keyed_, limit);
}

std::vector<RankedRow> MatchCuts::important_over_all(double threshold, std::size_t limit) {
  classify_all();
  keyed_.clear();
  for (std::size_t pos = 0; pos < rows_.size(); ++pos)
    if (known_[pos] == Known::In && importance_[pos] > threshold)
      keyed_.emplace_back(-importance_[pos], static_cast<std::uint32_t>(pos));
  return take(keyed_, limit);
}

bool MatchCuts::take_best(std::size_t want) {
  const std::size_t m = rows_.size();
  // The new cutoff: a rank that about `want` rows are at or below, from an even sample of the
  // ranks (a little past the estimate, so that one pass usually takes enough).
  double cutoff = std::numeric_limits<double>::infinity();
  if (want < m) {
    sample_.clear();
    const std::size_t stride = std::max<std::size_t>(1, m / kSampleRows);
    for (std::size_t pos = 0; pos < m; pos += stride) sample_.push_back(rows_[pos].rank);
    std::sort(sample_.begin(), sample_.end());
    const double share = static_cast<double>(want) / static_cast<double>(m);
    const auto at = static_cast<std::size_t>(share * kSampleMargin * static_cast<double>(sample_.size())) + 1;
    cutoff = sample_[std::min(at, sample_.size() - 1)];
    if (cutoff_ && !(cutoff > *cutoff_)) cutoff = std::numeric_limits<double>::infinity();  // no progress: all
  }
  std::vector<std::uint32_t>& positions = batch_positions_;
  positions.clear();
  for (std::size_t pos = 0; pos < m; ++pos) {
    const double r = rows_[pos].rank;
    if (r <= cutoff && (!cutoff_ || r > *cutoff_)) positions.push_back(static_cast<std::uint32_t>(pos));
  }
  taken_.insert(taken_.end(), positions.begin(), positions.end());
  cutoff_ = cutoff;
  return classify_positions(positions);
}

std::vector<RankedRow> MatchCuts::ranked(std::size_t limit) {
  if (limit == 0 || rows_.empty()) return {};
  // A row's key is rank * (0.5 + importance): with its rank at most zero and its importance at
  // most the ceiling, at least rank * (0.5 + ceiling) (rounding keeps both products in order),
  // and that bound grows with the rank while 0.5 + ceiling is positive.
  if (!ceiling_ || !(0.5 + *ceiling_ > 0.0) || !ranks_bounded()) return ranked_over_all(limit);
  const double widest = 0.5 + *ceiling_;
  const std::size_t m = rows_.size();
  // taken_: every row of rank at most cutoff_, classified; every other row ranks above cutoff_.
  std::size_t want = std::max(taken_.size(), first_take(limit, m));
  // A pass at an infinite cutoff has taken every row (the ranks are finite).
  auto all_taken = [&] { return taken_.size() == m || (cutoff_ && std::isinf(*cutoff_)); };
  for (;;) {
    if (taken_.size() < want && !all_taken() && !take_best(want)) return ranked_over_all(limit);
    keyed_.clear();
    for (std::uint32_t pos : taken_)
      if (known_[pos] == Known::In) keyed_.emplace_back(rows_[pos].rank * (0.5 + importance_[pos]), pos);
    if (all_taken()) return take(keyed_, limit);
    if (keyed_.size() >= limit) {
      std::nth_element(keyed_.begin(), keyed_.begin() + static_cast<std::ptrdiff_t>(limit - 1), keyed_.end());
      // Strictly below: a row left with an equal key would come first if its position is smaller.
      if (keyed_[limit - 1].first < *cutoff_ * widest) return take(keyed_, limit);
    }
    want = std::min(m, std::max(want, taken_.size()) * kGrowth);
  }
}

std::vector<RankedRow> MatchCuts::important(double threshold, std::size_t limit) {
  if (limit == 0 || rows_.empty()) return {};
  if (!ceiling_) return important_over_all(threshold, limit);
  // No row can pass a threshold at or above every importance (nor a threshold that is not a number).
  if (!(*ceiling_ > threshold)) return {};
  keyed_.clear();
  std::size_t at_ceiling = 0;  // rows kept so far whose importance no later row can exceed
  std::vector<std::uint32_t>& positions = batch_positions_;
  const std::size_t m = rows_.size();
  for (std::size_t begin = 0, step = first_take(limit, m); begin < m; begin += step, step *= kGrowth) {
    const std::size_t end = std::min(m, begin + step);
    positions.resize(end - begin);
    std::iota(positions.begin(), positions.end(), static_cast<std::uint32_t>(begin));
    if (!classify_positions(positions)) return important_over_all(threshold, limit);
    for (std::size_t pos = begin; pos < end; ++pos) {
      if (known_[pos] != Known::In || !(importance_[pos] > threshold)) continue;
      keyed_.emplace_back(-importance_[pos], static_cast<std::uint32_t>(pos));
      if (importance_[pos] >= *ceiling_) ++at_ceiling;
    }
    // `limit` rows at the ceiling: every later row sorts after each of them.
    if (at_ceiling >= limit) break;
  }
  return take(keyed_, limit);
}

}  // namespace velmoradb
