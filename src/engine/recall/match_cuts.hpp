// The full-text lane's cuts over the matches of one expression, classifying only the matches
// that can still enter a cut. A plain value over the rows it is handed and a classifier; no
// engine, no locks. Private to engine/recall (the lexical lane); defined in match_cuts.cpp.
//
// The lane's cuts are those of its statements over the active matches of the request's type
// and namespace: "ORDER BY rank * (0.5 + m.importance) LIMIT n" and "AND m.importance > t ORDER
// BY m.importance DESC LIMIT n", ties in scan order. Answered over every match, each needs the
// status and importance of every row the expression matched, read from the metadata cache one
// row at a time, however small the cut. Given a ceiling that no matched record's importance
// exceeds, a cut stops as soon as the rows not classified yet cannot enter it:
// - by rank: the matches are taken best rank first, every row up to a cutoff rank at a time (the
//   cutoff picked from a sample of the ranks, raised until the cut is settled); a row of rank
//   above r and importance at most c has a key of at least r * (0.5 + c), so once the n-th key
//   of the classified rows is below that bound at the cutoff, no row left can enter;
// - by importance: the matches are taken in scan order; once n of them are at the ceiling, no
//   later row (importance at most the ceiling, later in scan order) can enter.
// The rows kept are then exactly those of the cut over every match, in the same order. Without a
// ceiling (none given, a rank that is not a number of at most zero, an importance that is not
// finite), a cut classifies every row and sorts as the statements do.
//
// Reuse: `reset` empties every vector without freeing it, so a value kept per thread
// allocates nothing per recall once it has grown to the store's match sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/full_text/text_index.hpp"

namespace velmoradb {

// What a cut needs to know of one match: whether the request takes it, with its importance.
struct MatchClass {
  bool in = false;
  double importance = 0.0;
};

class MatchCuts {
 public:
  // Fills `out` (sized as `rowids`) with the class of each rowid. Called with the rowids of the
  // rows a cut still needs, a batch at a time, each row at most once per reset.
  using Classify = std::function<void(std::span<const std::int64_t> rowids, std::span<MatchClass> out)>;

  // `rows`: the matches in scan order, which must outlive this value's use of them.
  // `importance_ceiling`: no record the classifier can call In has a greater importance
  // (nothing: unknown, every row is classified).
  void reset(std::span<const RankedRow> rows, std::optional<double> importance_ceiling, Classify classify);

  // As "ORDER BY rank * (0.5 + importance) LIMIT limit" over the In rows, ties in scan order.
  [[nodiscard]] std::vector<RankedRow> ranked(std::size_t limit);
  // As "AND importance > threshold ORDER BY importance DESC LIMIT limit" over the In rows, ties
  // in scan order.
  [[nodiscard]] std::vector<RankedRow> important(double threshold, std::size_t limit);

  // Rows classified since the reset (test and benchmark seam: how much the cuts skipped).
  [[nodiscard]] std::size_t classified() const { return classified_; }

 private:
  enum class Known : std::uint8_t { No, Out, In };
  // Classifies the rows at `positions` not classified yet. False when an In row's importance is
  // not finite: the ceiling then proves nothing and the caller classifies every row.
  bool classify_positions(std::span<const std::uint32_t> positions);
  void classify_all();
  [[nodiscard]] std::vector<RankedRow> ranked_over_all(std::size_t limit);
  [[nodiscard]] std::vector<RankedRow> important_over_all(double threshold, std::size_t limit);
  // Sorts the first `limit` of `keyed` (key, position) and gives their rows.
  [[nodiscard]] std::vector<RankedRow> take(std::vector<std::pair<double, std::uint32_t>>& keyed, std::size_t limit) const;
  // Takes (into taken_) and classifies the rows ranked above cutoff_ and at most a new cutoff
  // that about `want` rows in all are at or below (every row once `want` reaches them all).
  // False as classify_positions.
  bool take_best(std::size_t want);
  // The ranks all finite and at most zero: what the bound of the rank cut assumes.
  [[nodiscard]] bool ranks_bounded();

  std::span<const RankedRow> rows_;
  std::optional<double> ceiling_;
  Classify classify_;
  std::vector<Known> known_;
  std::vector<double> importance_;
  std::optional<bool> ranks_bounded_;
  std::vector<std::uint32_t> taken_;  // the rank cut's rows so far: every row of rank at most cutoff_
  std::optional<double> cutoff_;      // none before the rank cut's first pass
  std::vector<double> sample_;        // ranks the next cutoff is picked from
  std::vector<std::pair<double, std::uint32_t>> keyed_;    // a cut's (key, position) of its candidates
  std::vector<std::uint32_t> batch_positions_;             // the rows a cut asks for next
  std::vector<std::uint32_t> batch_;                       // of those, the ones handed to the classifier
  std::vector<std::int64_t> batch_rowids_;
  std::vector<MatchClass> batch_classes_;
  std::size_t classified_ = 0;
};

}  // namespace velmoradb
