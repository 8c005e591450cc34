// The rows of a multi-row statement as one JSON array, read back in SQL by jsonb_each(?N): one
// bound text however many rows there are, so the statement is prepared once and stays in the
// connection's cache, where a list of placeholders would be a statement per length. (jsonb_each
// rather than json_each: it hands each row of several values on parsed, where json_each hands it
// on as text that every `->>` parses again, which costs more than twice as much per row.)
//
// Values read back as they went in: a text byte for byte, as its bytes in hex read back by
// `CAST(unhex(...) AS TEXT)` (a JSON string can carry valid UTF-8 only, and a name stored by a
// bound text need not be), an integer exactly, a double in the shortest form that reads back to
// the same bits. A double with no JSON form goes in as SQLite reads it back: an infinity as
// +-9e999, a NaN as null (a NaN bound to a statement is a NULL too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoradb {

class JsonRows {
 public:
  // Starts a row of several values, read in SQL as `value ->> 0`, `value ->> 1`, ...; a value
  // added with no row started is a row of its own (read as `value`). Rows of the two kinds are
  // not mixed in one array. A text is read as `CAST(unhex(value ->> 0) AS TEXT)` (or of `value`).
  JsonRows& row();
  JsonRows& text(std::string_view v);
  JsonRows& integer(std::int64_t v);
  JsonRows& real(double v);
  // Rows so far.
  [[nodiscard]] std::size_t size() const { return rows_; }
  [[nodiscard]] bool empty() const { return rows_ == 0; }
  // The array so far, closed. Adding to it afterwards goes on where it stopped.
  [[nodiscard]] const std::string& json();

 private:
  void before_value();
  std::string buf_ = "[";
  std::string out_;
  std::size_t rows_ = 0;
  bool in_row_ = false;
  bool row_empty_ = true;
};

}  // namespace velmoradb
