// Packs benchmark: sealing and mounting a pack of `rows` memories, and what mounted packs add
// to a recall.
//
//   bench_packs [rows=100000] [host=10000] [queries=200] [peer=1] [profile_rounds=0]
//
// peer=0 leaves out the index build peer (two minutes at 100,000 on a busy machine);
// profile_rounds=N recalls N more rounds of the queries with three packs mounted after the
// measurement, untimed, so that a profiler attached to the whole run sees mostly recall.
//
// - Seal: a publisher file store of `rows` memories (the built-in 64-dimension model encodes
//   their texts; setup untimed) sealed into a pack file, once.
// - Mount: the pack mounted Unsigned (digest check, corpus check, index built from the stored
//   vectors) and mounted Signed (the same checks, the index built from the engine's own
//   encodings of the signed texts, which is what the Signed tier costs), median of three each;
//   the peer is the same index built with build_vec_index on the same file, which every mount
//   pays.
// - Recall: a host of `host` memories; `queries` recalls of top 10 with no pack, one pack and
//   three packs (three copies of the pack under three origins) mounted, rounds interleaved
//   (none, one, three, none, ...) so every side sees the same drift of the shared machine; the
//   figure is the median latency per side and the ratio to no pack. A fourth side recalls with
//   the three packs and the load figure read as none, so that the packs' searches run on lane
//   workers even on a machine whose load leaves no core spare (where recall keeps them on the
//   caller's thread).
// - Lane alone: the pack lane of the three packs on the caller's thread (recall_packs), median
//   wall and thread CPU time per query, in the same rounds: what the packs add where no worker
//   takes their searches.
// - Pack queries' recall@10 (one pack mounted; `queries` notes of the pack's kind that are in
//   neither store): the pack search's first 10 hits against the exact 10 nearest of the pack's
//   vectors (brute force), and the 10 candidates the lane hands recall against the exact 10
//   best by the lane's own rank over every pack record. Beside them, the lane's 10 as they
//   would come from searches sized for the answer (hits and beam from top_k, through the
//   index's benchmark-only search_with_ef), against the exact 10 and against the lane's own
//   answer, with each search's median time: what sizing the searches would trade.
// Result checks: the pack's row count, the index's live count, and that the pack lane serves
// the pack's own copy of a pack text first (why_retrieved ending "pack:bench").
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/machine_load.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/packs/manifest.hpp"
#include "engine/packs/mount.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/pack_lane.hpp"
#include "engine/packs/seal.hpp"
#include "engine/packs/signing.hpp"
#include "engine/packs/trust.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write/record_batch.hpp"
#include "vector/delta_index.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_packs: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message));
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().message));
}

const char* kTopics[] = {"refunds", "shipping", "invoices", "passwords", "returns", "warranty", "accounts", "billing"};

std::string text_for(int n) {
  return fmt::format("Note {} on {}: customers asking about {} get answer {} within {} days.", n, kTopics[n % 8],
                     kTopics[(n / 8) % 8], n * 13 % 977, n % 30 + 1);
}

void fill(VelmoraDB& e, int count, int offset) {
  std::vector<RecordInput> part;
  for (int n = 0; n < count; ++n) {
    RecordInput in;
    in.text = text_for(offset + n);
    in.embedding = must(embed(e, in.text), "embed");
    part.push_back(std::move(in));
    if (part.size() == 200 || n + 1 == count) {
      (void)must(record_batch(e, part), "record_batch");
      part.clear();
      // No background thread runs here: the delta is folded into the graph between parts.
      auto snap = e.current_search_state();
      if (auto folded = snap->index->compact(); !folded) die(folded.error().message);
    }
  }
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double median_mount(VelmoraDB& e, const std::string& path, const std::string& id) {
  std::vector<double> t;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = Clock::now();
    (void)must(mount_pack(e, path, {}), "mount_pack");
    t.push_back(seconds_since(t0));
    unmount_pack(e, id);
  }
  return median(t);
}

// ------------------------------------------------------------------ pack queries' recall@10

constexpr std::size_t kAnswer = 10;

double cosine(std::span<const float> a, const std::vector<float>& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    dot += static_cast<double>(a[idx]) * b[idx];
    na += static_cast<double>(a[idx]) * a[idx];
    nb += static_cast<double>(b[idx]) * b[idx];
  }
  return na == 0.0 || nb == 0.0 ? 0.0 : dot / std::sqrt(na * nb);
}

// The lane's rank over (rid, distance) hits: each record's candidate as the lane scores it,
// the first kAnswer rids by recall's rank order.
std::vector<std::string> lane_best(const MountedPack& pack, const std::vector<std::pair<std::string, double>>& hits,
                                   double now) {
  std::vector<RecallCandidate> cands;
  for (const VectorHit& h : collapse_chunk_hits(hits)) {
    auto it = pack.records.find(h.rid);
    if (it == pack.records.end() || it->second.consolidation_status != "active") continue;
    RecallCandidate c = admit_candidate_deferred(h.rid, it->second, std::max(1.0 - h.distance, 0.0), now, 0.0,
                                                 LearnedWeights{});
    c.score *= tier_multiplier(pack.trust);
    cands.push_back(std::move(c));
  }
  std::stable_sort(cands.begin(), cands.end(), rank_before);
  std::vector<std::string> out;
  for (std::size_t idx = 0; idx < kAnswer && idx < cands.size(); ++idx) out.push_back(cands[idx].rid);
  return out;
}

double overlap(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  const std::set<std::string> w(want.begin(), want.end());
  std::size_t hit = 0;
  for (const std::string& rid : got) hit += w.count(rid);
  return want.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(want.size());
}

void pack_recall_quality(VelmoraDB& host, const std::vector<std::vector<float>>& qs) {
  const auto pack = host.mounted_packs.snapshot().at(0);
  const HnswIndex& index = pack->index;
  const double now = now_secs();
  // Every live vector, once.
  std::vector<std::pair<std::string, std::span<const float>>> all;
  for (std::uint32_t node = 0; node < index.node_count(); ++node)
    if (!index.is_deleted(node)) all.emplace_back(std::string(index.key_of(node)), index.vector_of(node));
  struct Side {
    const char* name;
    std::size_t hits, ef;  // 0, 0: the lane's own search
    double vs_exact = 0.0, vs_lane = 0.0;
    std::vector<double> us = {};
  };
  const std::size_t n = static_cast<std::size_t>(pack_search_k(kAnswer));
  // The index widens any beam to twice the hits asked for: each side asks for that least beam.
  std::vector<Side> sides = {{"lane's search (80 hits, beam 200)", 0, 0},
                             {"10 hits, beam 20", kAnswer, 2 * kAnswer},
                             {"20 hits, beam 40", 2 * kAnswer, 4 * kAnswer},
                             {"40 hits, beam 80", 4 * kAnswer, 8 * kAnswer},
                             {"80 hits, beam 160", n, 2 * n}};
  double vector_recall = 0.0, lane_recall = 0.0;
  for (const auto& q : qs) {
    // Exact: every vector's distance, the nearest kAnswer keys, and the lane's best over all.
    std::vector<std::pair<std::string, double>> exact;
    exact.reserve(all.size());
    for (const auto& [key, v] : all) exact.emplace_back(key, std::clamp(1.0 - cosine(v, q), 0.0, 2.0));
    std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> nearest;
    for (std::size_t idx = 0; idx < kAnswer && idx < exact.size(); ++idx) nearest.push_back(exact[idx].first);
    const std::vector<std::string> exact_best = lane_best(*pack, exact, now);

    const auto found = index.search(q, n);
    std::vector<std::string> first;
    for (std::size_t idx = 0; idx < kAnswer && idx < found.size(); ++idx) first.push_back(found[idx].first);
    vector_recall += overlap(first, nearest);
    auto lane = must(recall_packs(host, RecallQuery::make(q, kAnswer), now, LearnedWeights{}, 0.0), "recall_packs");
    std::vector<RecallCandidate> ranked = lane.candidates;
    std::stable_sort(ranked.begin(), ranked.end(), rank_before);
    std::vector<std::string> served;
    for (const RecallCandidate& c : ranked) served.push_back(c.rid);
    lane_recall += overlap(served, exact_best);

    for (Side& side : sides) {
      const auto t0 = Clock::now();
      const auto hits = side.hits == 0 ? index.search(q, n) : index.search_with_ef(q, side.hits, side.ef);
      side.us.push_back(seconds_since(t0) * 1e6);
      const std::vector<std::string> best = lane_best(*pack, hits, now);
      side.vs_exact += overlap(best, exact_best);
      side.vs_lane += overlap(best, served);
    }
  }
  const double count = static_cast<double>(qs.size());
  std::printf("pack queries (%zu, one pack of %zu vectors), recall@%zu\n", qs.size(), all.size(), kAnswer);
  std::printf("  pack search, first 10 hits vs exact nearest 10   %.4f\n", vector_recall / count);
  std::printf("  lane's 10 vs exact best 10 by the lane's rank    %.4f\n", lane_recall / count);
  std::printf("  %-36s %10s %10s %12s\n", "searched for", "vs exact", "vs lane", "search p50");
  for (Side& side : sides)
    std::printf("  %-36s %10.4f %10.4f %9.1f us\n", side.name, side.vs_exact / count, side.vs_lane / count,
                median(side.us));
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int host_rows = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 200;
  const bool peer = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  const int profile_rounds = argc > 5 ? std::atoi(argv[5]) : 0;
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-packs-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);

  EngineRef pub = must(open_engine((dir / "pub.db").string(), 64), "open publisher");
  fill(*pub, rows, 0);
  std::optional<EmbedderIdentity> id;
  {
    auto w = pub->lock_writer();
    id = must(read_embedder_identity(*w), "identity");
  }
  if (!id) die("the publisher recorded no identity");
  PackManifest m;
  m.name = "bench";
  m.version = "1";
  m.embedder = PackEmbedder{id->name, id->digest, id->dim};
  std::vector<std::string> packs;
  double seal_s = 0.0;
  for (const char* origin : {"a", "b", "c"}) {
    m.origin = origin;
    const std::string path = (dir / fmt::format("{}.vmxpack", origin)).string();
    const auto t0 = Clock::now();
    const PackManifest sealed = must(seal_pack(*pub, path, m, std::nullopt), "seal_pack");
    if (packs.empty()) seal_s = seconds_since(t0);
    if (sealed.corpus_rows != static_cast<std::uint64_t>(rows)) die("the pack holds the wrong number of rows");
    packs.push_back(path);
  }
  auto keys = must(generate_pack_keypair(), "keypair");
  const std::string signed_path = (dir / "signed.vmxpack").string();
  fs::copy_file(packs[0], signed_path);
  (void)must(sign_pack(signed_path, keys.first), "sign_pack");

  EngineRef host = must(open_engine((dir / "host.db").string(), 64), "open host");
  fill(*host, host_rows, rows);
  must(trust_publisher(*host, keys.second, std::nullopt), "trust");

  const double unsigned_s = median_mount(*host, packs[0], "a@1");
  const double signed_s = median_mount(*host, signed_path, "a@1");
  double build_s = 0.0;
  if (peer) {
    auto pc = must(PackConnection::open(packs[0]), "open pack");
    const auto t0 = Clock::now();
    auto index = must(build_vec_index(pc.conn(), 64, nullptr), "build_vec_index");
    build_s = seconds_since(t0);
    if (index.live_count() != static_cast<std::uint64_t>(rows)) die("the index holds the wrong number of rows");
  }

  std::vector<std::vector<float>> qs;
  for (int k = 0; k < queries; ++k) qs.push_back(must(embed(*host, text_for(k * 37 + 5)), "embed query"));
  auto run = [&](std::vector<double>& out) {
    for (const auto& q : qs) {
      RecallQuery rq = RecallQuery::make(q, 10);
      rq.skip_reinforce = true;
      const auto t0 = Clock::now();
      auto r = must(recall(*host, rq), "recall");
      out.push_back(seconds_since(t0) * 1e3);
    }
  };
  // The lane alone runs on this thread from end to end: its thread CPU time is what it costs,
  // without the waits for a core that a loaded machine adds to the wall time.
  auto run_lane = [&](std::vector<double>& wall, std::vector<double>& cpu) {
    for (const auto& q : qs) {
      const RecallQuery rq = RecallQuery::make(q, 10);
      const double c0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      auto r = must(recall_packs(*host, rq, now_secs(), LearnedWeights{}, 0.0), "recall_packs");
      wall.push_back(seconds_since(t0) * 1e3);
      cpu.push_back(thread_cpu_ms() - c0);
    }
  };
  std::vector<double> none, one, three, three_beside, lane_alone, lane_cpu;
  for (int round = 0; round < 3; ++round) {
    run(none);
    (void)must(mount_pack(*host, packs[0], {}), "mount a");
    run(one);
    (void)must(mount_pack(*host, packs[1], {}), "mount b");
    (void)must(mount_pack(*host, packs[2], {}), "mount c");
    run(three);
    run_lane(lane_alone, lane_cpu);
    // The same with the machine's load figure read as none, so the packs' searches go to lane
    // workers however busy the machine is: what three packs cost where a core is spare.
    set_load_average_for_test(std::nullopt);
    run(three_beside);
    clear_load_average_for_test();
    if (round == 2) {
      std::vector<double> ignored;
      for (int extra = 0; extra < profile_rounds; ++extra) run(ignored);
    }
    unmount_all_packs(*host);
  }
  {
    // The lane finds the pack's own copy of a pack text first.
    (void)must(mount_pack(*host, packs[0], {}), "mount a");
    RecallQuery rq = RecallQuery::make(must(embed(*host, text_for(3)), "embed"), 10);
    auto found = must(recall_packs(*host, rq, now_secs(), LearnedWeights{}, 0.0), "recall_packs");
    if (found.candidates.empty() || found.candidates[0].why_retrieved.empty() ||
        found.candidates[0].why_retrieved.back() != "pack:bench")
      die("the pack lane did not find the pack's memory");
    auto f = found.fields.find(found.candidates[0].rid);
    if (f == found.fields.end() || f->second.text != text_for(3)) die("the pack lane did not serve the pack's text");
    unmount_all_packs(*host);
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("bench_packs rows=%d host=%d queries=%d load=%.1f\n", rows, host_rows, queries, load[0]);
  std::printf("seal                          %8.2f s\n", seal_s);
  if (peer) {
    std::printf("mount unsigned (stored vecs)  %8.2f s   index build alone %.2f s (%.2fx)\n", unsigned_s, build_s,
                unsigned_s / build_s);
  } else {
    std::printf("mount unsigned (stored vecs)  %8.2f s   (index build peer not run)\n", unsigned_s);
  }
  std::printf("mount signed (re-encoded)     %8.2f s   %.2fx the unsigned mount\n", signed_s, signed_s / unsigned_s);
  const double p0 = median(none), p1 = median(one), p3 = median(three);
  std::printf("recall p50 no pack            %8.3f ms\n", p0);
  std::printf("recall p50 one pack           %8.3f ms   %.2fx\n", p1, p1 / p0);
  std::printf("recall p50 three packs        %8.3f ms   %.2fx\n", p3, p3 / p0);
  const double p3b = median(three_beside);
  std::printf("recall p50 three packs beside %8.3f ms   %.2fx   (load figure read as none)\n", p3b, p3b / p0);
  std::printf("pack lane alone, three packs  %8.3f ms   thread CPU %.3f ms   (recall_packs on the caller's thread)\n",
              median(lane_alone), median(lane_cpu));
  {
    // Notes of the pack's kind that neither store holds.
    std::vector<std::vector<float>> pack_queries;
    for (int k = 0; k < queries; ++k)
      pack_queries.push_back(must(embed(*host, text_for(rows + host_rows + k * 37 + 11)), "embed query"));
    (void)must(mount_pack(*host, packs[0], {}), "mount a");
    pack_recall_quality(*host, pack_queries);
    unmount_all_packs(*host);
  }
  pub.reset();
  host.reset();
  fs::remove_all(dir);
  return 0;
}
