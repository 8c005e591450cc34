// Holding back the full-text rows of the memories one transaction inserts, to write them in one
// statement before its commit (the table memories_fts_hold and the insert trigger's condition,
// store/schema.cpp). FTS5 flushes its pending terms to a new segment at every later write
// statement of the transaction that opens a statement journal, which every memory insert does:
// a run of a thousand inserts would make a thousand segments and the merges after them. Held,
// the run's rows reach the index in one statement, flushed once.
//
// What must stay true while a hold stands (it is the caller's to keep):
//  - only memories are inserted into `memories`: no row of it is deleted and no text of it is
//    changed (the change triggers would remove full-text rows that are not there yet);
//  - the hold is released, or its transaction rolled back, before the commit: its row never
//    commits, so every other writer finds the trigger as it always was.
// The memories inserted while it stands are the rows above the highest rowid at its start: the
// table is only appended to under the writer lock, and a new row takes the highest rowid plus
// one.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

class FullTextHold {
 public:
  // Starts a hold in the caller's transaction (or savepoint) on the writer. Database.
  [[nodiscard]] static Result<FullTextHold> begin(Connection& writer);
  FullTextHold(FullTextHold&& o) noexcept : after_rowid_(o.after_rowid_), held_(o.held_) { o.held_ = false; }
  FullTextHold& operator=(FullTextHold&&) = delete;
  FullTextHold(const FullTextHold&) = delete;
  // An unreleased hold is given up with its transaction: the caller rolls it back.
  ~FullTextHold() = default;

  // Writes the full-text rows of the memories inserted since begin, in one statement, and ends
  // the hold: later inserts of the transaction go through the trigger again. Database.
  [[nodiscard]] Status release(Connection& writer);
  [[nodiscard]] bool held() const { return held_; }

 private:
  explicit FullTextHold(std::int64_t after_rowid) : after_rowid_(after_rowid), held_(true) {}
  std::int64_t after_rowid_;
  bool held_;
};

// At open: a hold that a failed writer left committed (its row in memories_fts_hold) means
// memories inserted since have no full-text rows. Takes the row out and rebuilds the index from
// the memories. Writes nothing when there is none. Database.
[[nodiscard]] Status clear_left_full_text_hold(Connection& conn);

}  // namespace velmoradb
