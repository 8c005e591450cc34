#include "engine/temporal_helpers.hpp"

namespace velmoradb {

Result<MemoryRow> memory_from_row(const Stmt& row) { return read_memory_row_by_position(row, /*metadata_first=*/true); }

}  // namespace velmoradb
