// What the open's in-memory structures other than the vectors hold on a store file: the entity
// graph index (build_graph_index) and the record metadata cache (load_record_rows, then its
// three orders, which the first walk builds), each as malloc's bytes in use after its load
// against before (large blocks counted apart, in hblkhd), per memory and per mention link.
//
//   bench_index_bytes STORE.db
//
// Opens the store read-only; the store is left as it was (copy a shared store first all the
// same: a read-only open of a WAL store still writes its -shm file).
#include <malloc.h>

#include <cstdio>
#include <string>

#include "base/sqlite.hpp"
#include "engine/index/state/cache.hpp"
#include "knowledge/graph_index.hpp"

using namespace velmoradb;

namespace {

std::size_t heap_in_use() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STORE.db\n", argv[0]);
    return 2;
  }
  auto conn = Connection::open(argv[1], SQLITE_OPEN_READONLY);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    return 1;
  }
  const std::size_t start = heap_in_use();
  auto graph = build_graph_index(*conn);
  if (!graph) {
    std::fprintf(stderr, "graph: %s\n", graph.error().message.c_str());
    return 1;
  }
  const std::size_t after_graph = heap_in_use();
  std::size_t links = 0;
  for (std::uint32_t node = 0; node < graph->node_count(); ++node) links += graph->node_memories.list(node).size();

  RecordMetaCache cache;
  {
    auto rows = load_record_rows(*conn, nullptr);
    if (!rows) {
      std::fprintf(stderr, "cache: %s\n", rows.error().message.c_str());
      return 1;
    }
    cache.install_rows(std::move(*rows));
  }
  const std::size_t after_cache = heap_in_use();
  std::size_t walked = 0;
  cache.walk_by_importance(0.0, [&](const std::string&, const RecordMeta&) { return ++walked < 10; });
  const std::size_t after_orders = heap_in_use();

  const double graph_bytes = static_cast<double>(after_graph - start);
  const double cache_bytes = static_cast<double>(after_cache - after_graph);
  const double order_bytes = static_cast<double>(after_orders - after_cache);
  const double memories = static_cast<double>(graph->memory_rids.size());
  const double records = static_cast<double>(cache.size());
  std::printf(
      "{\"graph_nodes\": %zu, \"graph_memories\": %zu, \"graph_links\": %zu, \"graph_mb\": %.1f, "
      "\"graph_bytes_per_memory\": %.1f, \"graph_bytes_per_link\": %.1f, \"records\": %zu, \"cache_mb\": %.1f, "
      "\"cache_bytes_per_record\": %.1f, \"orders_mb\": %.1f, \"orders_bytes_per_record\": %.1f}\n",
      graph->node_count(), graph->memory_rids.size(), links, graph_bytes / 1e6,
      memories > 0 ? graph_bytes / memories : 0.0, links > 0 ? graph_bytes / static_cast<double>(links) : 0.0,
      cache.size(), cache_bytes / 1e6, records > 0 ? cache_bytes / records : 0.0, order_bytes / 1e6,
      records > 0 ? order_bytes / records : 0.0);
  return 0;
}
