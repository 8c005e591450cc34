// The full-text mirror's build on a store file, as the engine runs it after an open: every
// row read, tokenized and laid out (TextIndex's own build steps), then checked against FTS5's
// totals. Prints the build's seconds, the heap the mirror holds once built (malloc's bytes in
// use after against before), its row and token counts, its own estimate of its bytes, and the
// process's resident size before the first build, once the rows are read (their texts held),
// after this build and at its highest so far
// (VmRSS and VmHWM: the build's peak is the highest less the size before).
//
//   bench_text_mirror STORE.db [runs]
//
// Opens the store read-only; the store is left as it was.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/sqlite.hpp"
#include "engine/full_text/text_index.hpp"

using namespace velmoradb;

namespace {

// The /proc/self/status field `key` ("VmRSS:", "VmHWM:") in MB of 10^6 bytes (the file gives
// KiB); 0 where there is none.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) * 1024.0 / 1e6;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STORE.db [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  auto conn = Connection::open(argv[1], SQLITE_OPEN_READONLY);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    return 1;
  }
  const double rss_start = status_mb("VmRSS:");
  for (int run = 0; run < runs; ++run) {
    malloc_trim(0);
    // Large blocks are mapped on their own and counted apart (hblkhd).
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto index = std::make_unique<TextIndex>();
    index->attach(*conn, true);
    const auto t0 = std::chrono::steady_clock::now();
    if (!index->begin_build()) {
      std::fprintf(stderr, "the mirror cannot be built on this store\n");
      return 1;
    }
    auto rows = read_text_rows(*conn);
    if (!rows) {
      std::fprintf(stderr, "read: %s\n", rows.error().message.c_str());
      return 1;
    }
    const auto t_read = std::chrono::steady_clock::now();
    const double rss_read = status_mb("VmRSS:");  // the rows' texts held
    if (!index->load_rows(std::move(*rows), nullptr)) {
      std::fprintf(stderr, "the build failed\n");
      return 1;
    }
    index->finish_build(*conn);
    const auto t1 = std::chrono::steady_clock::now();
    if (index->state() != TextIndex::State::Ready) {
      std::fprintf(stderr, "the mirror is not ready after its build\n");
      return 1;
    }
    malloc_trim(0);
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    const TextIndex::Totals totals = index->totals();
    std::printf(
        "{\"read_s\": %.3f, \"tokenize_and_lay_out_s\": %.3f, \"build_s\": %.3f, \"heap_mb\": %.1f, "
        "\"estimate_mb\": %.1f, \"rows\": %llu, \"tokens\": %llu, \"rss_start_mb\": %.1f, \"rss_read_mb\": %.1f, \"rss_mb\": %.1f, "
        "\"peak_mb\": %.1f}\n",
        std::chrono::duration<double>(t_read - t0).count(), std::chrono::duration<double>(t1 - t_read).count(),
        std::chrono::duration<double>(t1 - t0).count(), static_cast<double>(after - before) / 1e6,
        static_cast<double>(totals.bytes) / 1e6, static_cast<unsigned long long>(totals.rows),
        static_cast<unsigned long long>(totals.tokens), rss_start, rss_read, status_mb("VmRSS:"), status_mb("VmHWM:"));
    std::fflush(stdout);
    // The update hook points at the index: removed before the index goes.
    sqlite3_update_hook(conn->raw(), nullptr, nullptr);
  }
  return 0;
}
