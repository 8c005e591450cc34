// The writer's automatic checkpoints run on the checkpoint thread, never inside a commit,
// unless the thread falls behind by a whole threshold or is gone; the log stays bounded under
// writes that never pause, and close stops the thread without checkpointing anything.
#include "engine/open/open.hpp"
#include "engine/store/wal_checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;
using testing_support::exec;

constexpr auto kPatience = std::chrono::seconds(30);  // a failure guard, never a timing claim

std::int64_t scalar(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  return v && *v ? **v : -1;
}

// A store of `path` with the table the writes below fill.
EngineRef open_filler_store(const std::string& path) {
  EngineRef e = testing_support::open_engine_for_test(path, 8);
  exec(*e, "CREATE TABLE IF NOT EXISTS filler (x BLOB)");
  return e;
}

// One commit of about one page of new rows: one or two frames of log.
void write_page(VelmoraDB& e) { exec(e, "INSERT INTO filler (x) VALUES (randomblob(3000))"); }

// Writes until the log holds at least `frames` frames after a commit; the writes committed.
int write_until(VelmoraDB& e, int frames) {
  int commits = 0;
  while (e.wal_checkpointer.log_frames() < frames) {
    write_page(e);
    ++commits;
    if (commits > 100000) {
      ADD_FAILURE() << "the log never reached " << frames << " frames";
      break;
    }
  }
  return commits;
}

template <class Pred>
bool wait_for(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct PoolCase {
  const char* name;
  const char* read_pool;  // VELMORADB_READ_POOL, null for the default
};
const PoolCase kPools[] = {{"default_pool", nullptr}, {"no_read_pool", "0"}};

// Past the threshold, commits go on appending to the log: nothing checkpoints inside them while
// the thread is held. Once it runs its pass, the next write starts the log over, and every row
// is still there.
TEST(WalCheckpoint, ThreadCheckpointsInsteadOfTheCommit) {
  for (const PoolCase& c : kPools) {
    SCOPED_TRACE(c.name);
    EnvVar pool("VELMORADB_READ_POOL", c.read_pool);
    TempDir dir;
    EngineRef e = open_filler_store(dir.file("store.db"));
    WalCheckpointer& ckpt = e->wal_checkpointer;
    ASSERT_TRUE(ckpt.attached());
    EXPECT_EQ(ckpt.threshold(), 1000);
    EXPECT_FALSE(ckpt.thread_running()) << "no thread before the log reaches the threshold";

    ckpt.hold_passes_for_test(true);
    int commits = write_until(*e, ckpt.threshold());
    EXPECT_TRUE(ckpt.thread_running());
    // Further commits past the threshold: the log only grows, so none of them checkpointed
    // and restarted it.
    int last = ckpt.log_frames();
    for (int idx = 0; idx < 200; ++idx, ++commits) {
      write_page(*e);
      ASSERT_GT(ckpt.log_frames(), last);
      last = ckpt.log_frames();
    }
    EXPECT_EQ(ckpt.inline_checkpoints(), 0U);
    EXPECT_EQ(ckpt.passes(), 0U);

    ckpt.hold_passes_for_test(false);
    ASSERT_TRUE(wait_for([&] { return ckpt.passes() > 0; }));
    // The pass copied the log back; a write that finds it copied starts it over.
    ASSERT_TRUE(wait_for([&] {
      write_page(*e);
      ++commits;
      return ckpt.log_frames() < ckpt.threshold() / 2;
    }));
    EXPECT_EQ(ckpt.inline_checkpoints(), 0U);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), commits);
  }
}

// A thread that cannot keep up (held here) leaves the log to the commits once it is twice the
// threshold: one of them checkpoints, and the log starts over without the thread.
TEST(WalCheckpoint, CommitsCheckpointWhenTheThreadFallsBehind) {
  TempDir dir;
  EngineRef e = open_filler_store(dir.file("store.db"));
  WalCheckpointer& ckpt = e->wal_checkpointer;
  ckpt.hold_passes_for_test(true);
  int commits = write_until(*e, WalCheckpointer::kInlineFactor * ckpt.threshold());
  EXPECT_GE(ckpt.inline_checkpoints(), 1U);
  // The log starts over at the first write after a complete inline checkpoint. A read still
  // open on the older frames (the thread's connection runs one as it starts, and a loaded
  // machine can stretch it) leaves the tail for the next commit's inline checkpoint, which
  // every commit past twice the threshold runs: a few writes later the log has started over,
  // all without a pass of the thread.
  ASSERT_TRUE(wait_for([&] {
    write_page(*e);
    ++commits;
    return ckpt.log_frames() < 10;
  })) << "the inline checkpoints never let a write start the log over";
  EXPECT_EQ(ckpt.passes(), 0U);
  ckpt.hold_passes_for_test(false);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), commits);
}

// While passes are paused the thread runs none, so a truncating checkpoint of the writer's own
// (refused, not waited for, while another checkpoint runs) goes through and empties the log.
TEST(WalCheckpoint, PausedPassesLetATruncatingCheckpointThrough) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  EngineRef e = open_filler_store(path);
  WalCheckpointer& ckpt = e->wal_checkpointer;
  int commits = write_until(*e, ckpt.threshold());
  ASSERT_TRUE(ckpt.thread_running());
  ckpt.pause_passes();
  const std::uint64_t passes = ckpt.passes();
  for (int idx = 0; idx < 100; ++idx, ++commits) write_page(*e);
  {
    auto w = e->lock_writer();
    auto busy = query_int(*w, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(busy && *busy);
    EXPECT_EQ(**busy, 0) << "the truncating checkpoint was not refused";
  }
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0U);
  EXPECT_EQ(ckpt.passes(), passes);
  ckpt.resume_passes();
  commits += write_until(*e, ckpt.threshold());
  EXPECT_TRUE(wait_for([&] { return ckpt.passes() > passes; }));
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), commits);
}

// Memory stores have no log of their own: no hook, no thread, whatever they write.
TEST(WalCheckpoint, MemoryStoresHaveNone) {
  for (const char* path : {":memory:", "file::memory:?cache=shared"}) {
    SCOPED_TRACE(path);
    EngineRef e = open_filler_store(path);
    EXPECT_FALSE(e->wal_checkpointer.attached());
    for (int idx = 0; idx < 1500; ++idx) write_page(*e);
    EXPECT_FALSE(e->wal_checkpointer.thread_running());
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), 1500);
  }
}

// Two writers that never pause leave no gap between two commits for a restart: the thread's
// last pass of a round (with the writer held) and the commits' own checkpoint at twice the
// threshold keep the log bounded all the same. Every row is kept.
TEST(WalCheckpoint, LogStaysBoundedUnderWritesThatNeverPause) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  EngineRef e = open_filler_store(path);
  WalCheckpointer& ckpt = e->wal_checkpointer;
  constexpr int kWriters = 2;
  constexpr int kCommitsEach = 6000;  // about six thresholds of log in all
  std::atomic<int> largest{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int idx = 0; idx < kCommitsEach; ++idx) {
        {
          auto g = e->lock_writer();
          (void)g->exec("INSERT INTO filler (x) VALUES (randomblob(3000))");
        }
        int seen = ckpt.log_frames();
        int cur = largest.load();
        while (seen > cur && !largest.compare_exchange_weak(cur, seen)) {
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), kWriters * kCommitsEach);
  // Twice the threshold, and what the writers add while a pass of the thread holds the
  // checkpoint off, up to another threshold.
  EXPECT_LE(largest.load(), (WalCheckpointer::kInlineFactor + 1) * ckpt.threshold());
  std::error_code ec;
  const auto wal_bytes = std::filesystem::file_size(path + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LE(wal_bytes, 32U + (4096U + 24U) * static_cast<std::uintmax_t>((WalCheckpointer::kInlineFactor + 1) *
                                                                         ckpt.threshold()));
}

// Close while the thread waits on a held pass, while it runs one, and with no thread at all:
// close returns, the thread is gone, and the store reopens with every row.
TEST(WalCheckpoint, CloseStopsTheThread) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  int commits = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    EngineRef e = open_filler_store(path);
    WalCheckpointer& ckpt = e->wal_checkpointer;
    if (round == 0) ckpt.hold_passes_for_test(true);
    if (round < 5) commits += write_until(*e, ckpt.threshold() + 5 * round);
    if (round == 0) {
      ASSERT_TRUE(ckpt.thread_running());
    }
    ASSERT_TRUE(close_engine(e));
    EXPECT_FALSE(e);
  }
  EngineRef e = testing_support::open_engine_for_test(path, 8);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM filler"), commits);
  // An engine dropped without close ends its thread the same way.
  write_until(*e, e->wal_checkpointer.threshold());
  e.reset();
}

}  // namespace
}  // namespace velmoradb
