/*
 * Builds the array text in `buf_`, which never holds its final closing bracket; `json()` closes a
 * copy, so values can still be added afterwards. `before_value()` runs ahead of each value and
 * places the comma.
 */
#include "engine/graph/json_rows.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velmoradb {

void JsonRows::before_value() {
  if (in_row_) {
    if (!row_empty_) buf_.push_back(',');
    row_empty_ = false;
    return;
  }
  if (rows_ > 0) buf_.push_back(',');
  ++rows_;
}

JsonRows& JsonRows::row() {
  // An open row is closed here or in the copy made by `json()`: after `row().integer(1)`, `buf_`
  // is `[[1`.
  if (in_row_) buf_.push_back(']');
  if (rows_ > 0) buf_.push_back(',');
  buf_.push_back('[');
  ++rows_;
  in_row_ = true;
  row_empty_ = true;
  return *this;
}

JsonRows& JsonRows::text(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  before_value();
  buf_.reserve(buf_.size() + 2 * v.size() + 2);
  buf_.push_back('"');
  for (const char c : v) {
    // A negative `char` would shift to a negative index into `kHex`; as unsigned, byte 0xc3 gives
    // `c3`.
    const auto byte = static_cast<unsigned char>(c);
    buf_.push_back(kHex[byte >> 4]);
    buf_.push_back(kHex[byte & 0xf]);
  }
  buf_.push_back('"');
  return *this;
}

JsonRows& JsonRows::integer(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(buf_), "{}", v);
  return *this;
}

JsonRows& JsonRows::real(double v) {
  before_value();
  if (std::isnan(v))
    buf_ += "null";
  else if (std::isinf(v))
    buf_ += v > 0 ? "9e999" : "-9e999";
  else
    fmt::format_to(std::back_inserter(buf_), "{}", v);
  return *this;
}

const std::string& JsonRows::json() {
  out_ = buf_;
  if (in_row_) out_.push_back(']');
  out_.push_back(']');
  return out_;
}

}  // namespace velmoradb
