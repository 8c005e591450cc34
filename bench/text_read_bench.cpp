// The full-text mirror's read of the lane's expressions (`match_any`: every row of the OR
// scored, with whether it matched every group) over the rows of a store file laid out `copies`
// times over at rowids further up, so that one store of the corpus stands for a store that many
// times larger with the same words (the lists that many times longer, the rowids that many times
// wider). The postings alone are built (no engine, no FTS5 comparison); the store is opened
// read-only and left as it was. Prints the median of `runs` reads of each expression, summed.
//
//   bench_text_read STORE.db EXPRESSIONS.txt [copies] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/full_text/text_index.hpp"

using namespace velmoradb;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE.db EXPRESSIONS.txt [copies] [runs]\n", argv[0]);
    return 2;
  }
  const int copies = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 9;
  auto conn = Connection::open(argv[1], SQLITE_OPEN_READONLY);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    return 1;
  }
  auto tok = UnicodeTokenizer::open(*conn);
  auto rows = read_text_rows(*conn);
  if (!tok || !rows) {
    std::fprintf(stderr, "the store's rows or tokenizer cannot be read\n");
    return 1;
  }
  std::int64_t span = 1;
  for (const TextRows::Chunk& chunk : rows->chunks)
    if (chunk.size() > 0) span = std::max(span, chunk.rowids.back() + 1);
  TextPostings::Builder builder(static_cast<std::size_t>(copies));
  std::vector<std::string> tokens;
  for (int copy = 0; copy < copies; ++copy) {
    for (const TextRows::Chunk& chunk : rows->chunks) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk.fts_len[i] == TextRows::kNotIndexed || !(*tok)->tokens_into(chunk.text(i), tokens)) continue;
        builder.part(static_cast<std::size_t>(copy)).add(chunk.rowids[i] + copy * span, tokens);
      }
    }
  }
  const TextPostings postings = builder.finish();
  std::ifstream in(argv[2]);
  std::vector<RankedRow> any;
  std::vector<std::uint8_t> every;
  double total_us = 0.0;
  std::size_t queries = 0, matched = 0;
  for (std::string expr; std::getline(in, expr);) {
    std::optional<MatchShape> shape = parse_match_shape(expr);
    if (!shape || !tokenize_terms(**tok, *shape)) continue;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      postings.match_any(*shape, any, every);
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    total_us += times[times.size() / 2];
    matched += any.size();
    ++queries;
  }
  std::printf("{\"rows\": %llu, \"queries\": %zu, \"rows_matched\": %zu, \"read_us_sum\": %.0f}\n",
              static_cast<unsigned long long>(postings.rows()), queries, matched, total_us);
  return 0;
}
