// Shared by the passes that re-encode stored rows (artifact repair, embedding refresh).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct HotTextRow {
  std::string rid;
  std::string stored_text;  // as stored: sealed on an encrypted store
  std::optional<std::int64_t> embedding_bytes;  // length(embedding), none when NULL
};

// Every active or consolidated hot row (of `namespace_` exactly, when given), ordered by rid,
// read under the writer lock taken here. Cold rows are never read: their vectors are in the
// compressed cold form, which these passes neither judge nor write. Database. Caller holds no
// engine lock.
[[nodiscard]] Result<std::vector<HotTextRow>> read_hot_text_rows(VelmoraDB& e, const std::optional<std::string>& namespace_);

}  // namespace velmoradb
