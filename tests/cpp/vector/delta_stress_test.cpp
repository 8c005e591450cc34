// Writers reserve, publish and withdraw, readers search, and the compactor folds the delta
// into new graphs, all at once. A published key must be found by every search that starts
// after its publication; a withdrawn key must never be found. Run under ThreadSanitizer
// (-DVELMORADB_TSAN=ON) to check the locking as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::size_t kDim = 8;

// Distinct directions per key, so a key is its own nearest neighbour.
std::vector<float> vector_for(std::uint64_t id) {
  std::mt19937_64 rng(id * 7919 + 1);
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(DeltaStress, ConcurrentWritersReadersAndCompactorNeverLoseAPublishedKey) {
  auto delta = DeltaIndex::create(HnswIndex::create(kDim), 64, 1);
  Compactor compactor([delta] { return delta; }, std::chrono::milliseconds(5));
  compactor.start();

  constexpr int kWriters = 3;
  constexpr std::uint64_t kOpsPerWriter = 300;
  std::atomic<std::uint64_t> seq{0};
  std::mutex published_mu;  // guards published
  std::vector<std::uint64_t> published;
  std::atomic<bool> writers_done{false};
  std::atomic<int> misses{0};
  std::atomic<int> ghosts{0};
  std::atomic<std::uint64_t> searches{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (std::uint64_t op = 0; op < kOpsPerWriter; ++op) {
        const std::uint64_t id = static_cast<std::uint64_t>(w) * 1000000 + op;
        const bool keep = rng() % 4 != 0;
        const std::string key = (keep ? "p" : "x") + std::to_string(id);
        const std::uint64_t my_seq = ++seq;
        for (;;) {
          auto added = delta->upsert(key, vector_for(id), my_seq, false);
          if (added.has_value()) break;
          ASSERT_EQ(added.error().kind, ErrorKind::Backpressure);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        PendingVectorGuard guard = PendingVectorGuard::create(delta, key, my_seq);
        if (keep) {
          guard.mark_committed();
          ASSERT_TRUE(guard.publish());
          std::lock_guard<std::mutex> lk(published_mu);
          published.push_back(id);
        }  // otherwise the guard withdraws on scope exit
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!writers_done.load()) {
        std::uint64_t id = 0;
        {
          std::lock_guard<std::mutex> lk(published_mu);
          if (published.empty()) continue;
          id = published[rng() % published.size()];
        }
        const auto hits = delta->search(vector_for(id), 5);
        ASSERT_TRUE(hits.has_value());
        bool found = false;
        for (const VectorHit& h : *hits) {
          if (h.rid == "p" + std::to_string(id)) found = true;
          if (h.rid[0] == 'x') ++ghosts;
        }
        if (!found) ++misses;
        ++searches;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  compactor.stop();

  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(ghosts.load(), 0);
  EXPECT_GT(searches.load(), 0u);
  // Fold what is left and check every published key in the final graph alone.
  ASSERT_TRUE(delta->compact().has_value());
  EXPECT_EQ(delta->len(), 0u);
  const auto cold = delta->cold();
  EXPECT_EQ(cold->live_count(), published.size());
  for (const std::uint64_t id : published) EXPECT_TRUE(cold->contains("p" + std::to_string(id))) << id;
}

}  // namespace
}  // namespace velmoradb
