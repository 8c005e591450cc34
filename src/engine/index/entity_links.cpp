/*
 * Keeps a memory's entity links in step with its text in two stages that both start from the names
 * linked in the table. Pruning deletes rows through the caller's writer; the resync then copies
 * what is left into the in-memory graph, so it must run after pruning has committed.
 */
#include "engine/index/entity_links.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

namespace velmoradb {
namespace {

Result<std::vector<std::string>> linked_entity_names(Connection& conn, std::string_view rid) {
  auto st = conn.prepare_uncached("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  std::vector<std::string> names;
  // Names are copied out, so the caller's deletes do not run while this select is still being
  // stepped.
  Status walked = for_each_row(*st, [&](const Stmt& row) { names.push_back(row.text(0)); });
  if (!walked) return fail(walked.error());
  return names;
}

}  // namespace

Status prune_stale_entity_links(WriterGuard& w, std::string_view rid, std::string_view new_text) {
  auto names = linked_entity_names(*w, rid);
  if (!names) return fail(names.error());
  if (names->empty()) return {};
  const std::vector<std::string> tokens = tokenize_words(new_text);
  for (const std::string& name : *names) {
    if (contains_token_phrase(name, tokens)) continue;
    // If either subquery finds no row it yields NULL, which equals nothing, so the statement
    // deletes nothing and still succeeds.
    auto del = w->prepare_uncached("DELETE FROM memory_mentions WHERE memory_id = (SELECT rowid FROM memories WHERE rid = ?1) AND name_id = "
        "(SELECT name_id FROM mention_names WHERE name = ?2)");
    if (!del) return fail(del.error());
    del->bind(1, rid).bind(2, name);
    if (auto s = del->exec(); !s) return fail(s.error());
  }
  return {};
}

Status resync_graph_index_for_rid(VelmoraDB& e, std::string_view rid) {
  std::vector<std::string> names;
  {
    auto w = e.lock_writer();
    auto read = linked_entity_names(*w, rid);
    if (!read) return fail(read.error());
    names = std::move(*read);
  }
  const std::string key(rid);
  const SharedGraphIndex::Writer graph = e.graph_index.write();
  // Unlinking everything first is what drops pruned names: with A and B in the graph and only B in
  // the table, both go and B returns.
  graph_index_unlink_memory(*graph, key);
  for (const std::string& name : names) graph_index_link_memory(*graph, key, name);
  return {};
}

}  // namespace velmoradb
