// Entity links of a memory after its text changed: stale `memory_entities` rows are pruned
// inside the correction's transaction, and the rid's links in the in-memory graph are rebuilt
// from the table after the commit. Neither adds a link for an entity only the new text names.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// Deletes the rid's links to entities whose name's word tokens no longer occur, contiguous and
// in order, among the new text's tokens (a name without tokens is never mentioned). Database;
// the caller rolls its transaction back. Runs inside the caller's transaction on the writer it
// holds.
[[nodiscard]] Status prune_stale_entity_links(WriterGuard& w, std::string_view rid, std::string_view new_text);

// Reads the rid's linked entity names under the writer lock, releases it, then relinks the rid
// in the graph under the graph lock (never both locks at once). Database leaves the graph as it
// was. Caller holds no engine lock.
[[nodiscard]] Status resync_graph_index_for_rid(VelmoraDB& e, std::string_view rid);

}  // namespace velmoradb
