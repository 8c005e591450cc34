// The learning pass against the number of labelled impressions.
//
//   ./build-bench/bench/bench_learning [sizes=1000,10000,100000]
//
// For each size: an in-memory store whose recall_impressions and ranking_labels hold that many
// labels, three per recall of five results (one explicit positive, two rejected negatives), drawn
// from a seeded generator. Setup is untimed. Each timed pass starts from the default weights and
// an empty history (reset untimed), so every pass reads, fits, judges and writes its generation.
// Beside it, the raw read of the same join through a plain prepared statement (the part of the
// pass no fitting can avoid). Reported per size: best-of-3 milliseconds for both, the pass time per
// label and its ratio to the smallest size's (near 1 or below: the pass grows at most linearly).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/rng.hpp"
#include "engine/engine.hpp"
#include "engine/learning/learning.hpp"
#include "bench_support.hpp"
#include "engine/open/open.hpp"

using namespace velmoradb;

namespace {

constexpr const char* kProgram = "bench_learning";
constexpr int kLabelsPerEpisode = 3;

[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

void must(const Status& s) {
  if (!s) die(s.error().message);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void fill(VelmoraDB& e, int labels) {
  Xoshiro256pp rng = Xoshiro256pp::from_seed(7);
  auto w = e.lock_writer();
  must(w->exec("BEGIN"));
  auto imp = w->prepare(
      "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, "
      "f_valence, keyword_boosted, score, weight_generation, namespace, query_hash, created_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, 0, 0, NULL, 'h', ?10)");
  if (!imp) die(imp.error().message);
  const int episodes = labels / kLabelsPerEpisode;
  for (int ep = 0; ep < episodes; ++ep) {
    const std::string id = fmt::format("ep-{:08d}", ep);
    for (int rank = 0; rank < 5; ++rank) {
      const double recency = rng.next_f64();
      imp->reset();
      imp->bind(1, id).bind(2, fmt::format("r{}-{}", ep % 5000, rank)).bind(3, rank).bind(4, 0.2 + 0.7 * rng.next_f64());
      imp->bind(5, recency * rng.next_f64()).bind(6, recency).bind(7, rng.next_f64()).bind(8, 2 * rng.next_f64() - 1);
      imp->bind(9, rng.next_f64() < 0.3).bind(10, 1000.0 + ep);
      must(imp->exec());
    }
  }
  imp->reset();
  auto lab = w->prepare(
      "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7)");
  if (!lab) die(lab.error().message);
  for (int ep = 0; ep < episodes; ++ep) {
    const std::string id = fmt::format("ep-{:08d}", ep);
    for (int k = 0; k < kLabelsPerEpisode; ++k) {
      const bool positive = k == 0;
      lab->reset();
      lab->bind(1, fmt::format("{}-{}", id, k)).bind(2, id).bind(3, fmt::format("r{}-{}", ep % 5000, positive ? 0 : 2 + k));
      lab->bind(4, positive ? "explicit" : "rejected_refine").bind(5, positive ? 1 : -1).bind(6, positive ? 1.0 : 0.5);
      lab->bind(7, 2000.0 + ep);
      must(lab->exec());
    }
  }
  lab->reset();
  must(w->exec("COMMIT"));
}

void reset_weights(VelmoraDB& e) {
  auto w = e.lock_writer();
  must(w->exec(
      "DELETE FROM learned_weights_history; UPDATE learned_weights SET w_sim = 0.5, w_decay = 0.2, w_recency = 0.3, "
      "gate_tau = 0.25, alpha_imp = 0.8, keyword_boost = 0.31, generation = 0 WHERE id = 1"));
}

double raw_read_ms(VelmoraDB& e, std::size_t& rows) {
  auto t0 = std::chrono::steady_clock::now();
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(
      "SELECT i.episode_id, i.rid, i.f_similarity, i.f_decay, i.f_recency, i.f_importance, i.f_valence, "
      "i.keyword_boosted, i.created_at, l.polarity, l.weight, l.source, l.created_at FROM ranking_labels l JOIN "
      "recall_impressions i ON i.episode_id = l.episode_id AND i.rid = l.rid WHERE i.created_at >= 0 ORDER BY "
      "i.episode_id, i.rank");
  if (!st) die(st.error().message);
  rows = 0;
  double sink = 0.0;
  while (true) {
    auto row = st->step();
    if (!row) die(row.error().message);
    if (!*row) break;
    sink += st->real(2) + st->real(10);
    ++rows;
  }
  if (sink < 0) std::printf("%f", sink);
  return ms_since(t0);
}

std::vector<int> parse_sizes(const char* arg) {
  std::vector<int> out;
  std::string s(arg);
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t comma = s.find(',', pos);
    out.push_back(std::stoi(s.substr(pos, comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = parse_sizes(argc > 1 ? argv[1] : "1000,10000,100000");
  std::printf("| labelled impressions | run_learning (ms) | raw join read (ms) | pass / read | pass us per label | "
              "per label vs smallest | outcome |\n|---:|---:|---:|---:|---:|---:|---|\n");
  double first_per_label = 0.0;
  for (int labels : sizes) {
    auto opened = open_engine(":memory:", 8);
    if (!opened) die(opened.error().message);
    VelmoraDB& e = **opened;
    fill(e, labels);
    double best_pass = 1e300, best_read = 1e300;
    std::string outcome;
    for (int round = 0; round < 3; ++round) {
      reset_weights(e);
      auto t0 = std::chrono::steady_clock::now();
      auto report = run_learning(e);
      best_pass = std::min(best_pass, ms_since(t0));
      if (!report) die(report.error().message);
      outcome = report->outcome;
      if (report->distinct_episodes != static_cast<std::uint64_t>(labels / kLabelsPerEpisode))
        die("the pass did not load every episode");
      std::size_t rows = 0;
      best_read = std::min(best_read, raw_read_ms(e, rows));
      if (rows != static_cast<std::size_t>(labels / kLabelsPerEpisode * kLabelsPerEpisode)) die("raw read row count");
    }
    const double per_label_us = best_pass * 1e3 / labels;
    if (first_per_label == 0.0) first_per_label = per_label_us;
    std::printf("| %d | %.1f | %.1f | %.1f | %.2f | %.2f | %s |\n", labels, best_pass, best_read, best_pass / best_read,
                per_label_us, per_label_us / first_per_label, outcome.c_str());
  }
  return 0;
}
