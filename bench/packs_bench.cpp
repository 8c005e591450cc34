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
// Result checks: the pack's row count, the index's live count, and that the pack lane serves
// the pack's own copy of a pack text first (why_retrieved ending "pack:bench").
#include <unistd.h>

#include <algorithm>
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
  std::vector<double> none, one, three, three_beside;
  for (int round = 0; round < 3; ++round) {
    run(none);
    (void)must(mount_pack(*host, packs[0], {}), "mount a");
    run(one);
    (void)must(mount_pack(*host, packs[1], {}), "mount b");
    (void)must(mount_pack(*host, packs[2], {}), "mount c");
    run(three);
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
  pub.reset();
  host.reset();
  fs::remove_all(dir);
  return 0;
}
