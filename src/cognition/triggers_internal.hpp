// Row readers shared by the trigger, think and personality code of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb::cognition::detail {

enum class Want : std::uint8_t { Text, Number, Integer };

// Database naming `what` when the column is NULL or of another storage class (an INTEGER
// passes as a Number; a Number column may hold either).
[[nodiscard]] Status need_column(const Stmt& row, int col, Want want, std::string_view what);

// The first column of the statement's single row as an integer (a boolean answer too).
// Database when the step fails, there is no row, or the value is NULL.
[[nodiscard]] Result<std::int64_t> single_int(Stmt& st);
// The same as a float (an INTEGER value converts).
[[nodiscard]] Result<double> single_real(Stmt& st);
// single_int with a negative count read as 0.
[[nodiscard]] Result<std::uint64_t> single_count(Stmt& st);

// The texts of a JSON array of texts; empty when the text is not JSON (white space after the
// value aside), not an array, or holds anything but texts.
[[nodiscard]] std::vector<std::string> json_string_array(std::string_view text);

}  // namespace velmoradb::cognition::detail
