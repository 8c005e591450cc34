// How much of the full-text lane's scoring a MaxScore-style top-k could leave out, on a store
// file and the lane's own OR expressions: the mirror is built as the engine builds it, each
// expression and each of its terms alone are matched, and a walk in rowid order over the terms'
// lists is replayed with the exact scores. Terms are ordered by their best score; once k rows are
// held, a term whose best score, added to every weaker term's, cannot reach the k-th best score
// is "non-essential": its rows are only looked up for rows an essential term brings, and a row
// held by non-essential terms alone is never scored. Counts rows of the terms' lists (a prefix
// term's list is its merged rows). Also times the lane's own read of each expression as it
// stands (`match_any`: every row of the OR scored, with whether it matched every group), the
// median of `runs` reads, so that two builds of the mirror can be set side by side.
//
//   bench_text_skip STORE.db EXPRESSIONS.txt [k] [runs]
//
// EXPRESSIONS.txt: one match expression per line, of the lane's shape. Opens the store
// read-only; the store is left as it was. Prints one JSON line per expression and a total.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/full_text/text_index.hpp"

using namespace velmoradb;

namespace {

std::string term_expression(const MatchTerm& t) {
  std::string out = "\"";
  for (char c : t.text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  out += t.prefix ? "\"*" : "\"";
  return out;
}

struct Counts {
  std::size_t rows = 0, postings = 0, walked = 0, probes = 0, skipped_rows = 0;
};

// The replayed walk of one expression: `terms` each term's rows and scores (rowid order),
// `k` the rows kept.
Counts replay(const std::vector<std::vector<RankedRow>>& terms, std::size_t k) {
  Counts c;
  const std::size_t n = terms.size();
  std::vector<double> best(n, 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    for (const RankedRow& r : terms[t]) best[t] = std::max(best[t], -r.rank);
    c.postings += terms[t].size();
  }
  std::vector<std::size_t> order(n);
  for (std::size_t t = 0; t < n; ++t) order[t] = t;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return best[a] < best[b]; });
  std::vector<std::uint8_t> essential(n, 1);
  auto split = [&](double floor) {
    double sum = 0.0;
    for (std::size_t idx = 0; idx < n; ++idx) {
      sum += best[order[idx]];
      essential[order[idx]] = sum < floor ? 0 : 1;
    }
  };
  std::priority_queue<double, std::vector<double>, std::greater<>> heap;  // the k best scores
  std::vector<std::size_t> at(n, 0);
  for (;;) {
    std::int64_t next = INT64_MAX;
    for (std::size_t t = 0; t < n; ++t)
      if (at[t] < terms[t].size()) next = std::min(next, terms[t][at[t]].rowid);
    if (next == INT64_MAX) break;
    ++c.rows;
    bool visited = false;
    std::size_t held = 0;
    double score = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      if (at[t] < terms[t].size() && terms[t][at[t]].rowid == next) {
        ++held;
        score += -terms[t][at[t]].rank;
        if (essential[t]) {
          visited = true;
          ++c.walked;
        }
        ++at[t];
      }
    }
    if (!visited) {
      ++c.skipped_rows;
      continue;
    }
    for (std::size_t t = 0; t < n; ++t) c.probes += essential[t] ? 0 : 1;
    if (heap.size() < k) {
      heap.push(score);
      if (heap.size() == k) split(heap.top());
    } else if (score > heap.top()) {
      heap.pop();
      heap.push(score);
      split(heap.top());
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE.db EXPRESSIONS.txt [k]\n", argv[0]);
    return 2;
  }
  const std::size_t k = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 200;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 9;
  auto conn = Connection::open(argv[1], SQLITE_OPEN_READONLY);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    return 1;
  }
  auto index = std::make_unique<TextIndex>();
  index->attach(*conn, true);
  auto rows = read_text_rows(*conn);
  if (!index->begin_build() || !rows || !index->load_rows(std::move(*rows), nullptr)) {
    std::fprintf(stderr, "the mirror cannot be built on this store\n");
    return 1;
  }
  index->finish_build(*conn);
  if (index->state() != TextIndex::State::Ready) {
    std::fprintf(stderr, "the mirror is not ready after its build\n");
    return 1;
  }
  std::ifstream in(argv[2]);
  Counts total;
  std::size_t queries = 0;
  double read_us_total = 0.0;
  std::vector<RankedRow> any;
  std::vector<std::uint8_t> every;
  for (std::string expr; std::getline(in, expr);) {
    const std::optional<MatchShape> shape = parse_match_shape(expr);
    if (!shape) continue;
    std::vector<std::vector<RankedRow>> terms;
    bool answered = true;
    for (const auto& group : shape->groups) {
      for (const MatchTerm& t : group) {
        std::optional<std::vector<RankedRow>> got = index->match(term_expression(t));
        if (!got) answered = false;
        terms.push_back(got ? std::move(*got) : std::vector<RankedRow>{});
      }
    }
    if (!answered) continue;
    const Counts c = replay(terms, k);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!index->match_any(expr, any, every)) answered = false;
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!answered) continue;
    std::sort(times.begin(), times.end());
    const double read_us = times[times.size() / 2];
    read_us_total += read_us;
    ++queries;
    total.rows += c.rows;
    total.postings += c.postings;
    total.walked += c.walked;
    total.probes += c.probes;
    total.skipped_rows += c.skipped_rows;
    std::printf(
        "{\"terms\": %zu, \"rows\": %zu, \"postings\": %zu, \"walked\": %zu, \"probes\": %zu, \"rows_skipped\": %zu, "
        "\"postings_walked_share\": %.3f, \"read_us\": %.0f}\n",
        terms.size(), c.rows, c.postings, c.walked, c.probes, c.skipped_rows,
        c.postings ? static_cast<double>(c.walked) / static_cast<double>(c.postings) : 0.0, read_us);
  }
  std::printf(
      "{\"queries\": %zu, \"k\": %zu, \"rows\": %zu, \"postings\": %zu, \"walked\": %zu, \"probes\": %zu, "
      "\"rows_skipped_share\": %.3f, \"postings_walked_share\": %.3f, \"read_us_sum\": %.0f}\n",
      queries, k, total.rows, total.postings, total.walked, total.probes,
      total.rows ? static_cast<double>(total.skipped_rows) / static_cast<double>(total.rows) : 0.0,
      total.postings ? static_cast<double>(total.walked) / static_cast<double>(total.postings) : 0.0, read_us_total);
  sqlite3_update_hook(conn->raw(), nullptr, nullptr);
  return 0;
}
