// A writer killed with SIGKILL mid-stream: on reopen every write whose call returned must be
// there and intact, and the op-log must match the rows.
//
// The writer is this test binary run again (fork + exec of /proc/self/exe) with a filter that
// selects only the disabled child test below, so the child starts as a fresh single-threaded
// process. It reports each returned write on a pipe: "<rid> <n>\n".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "base/compression.hpp"
#include "engine/engine.hpp"
#include "engine/background/materializer.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kDim = 16;
constexpr const char* kDbEnv = "VELMORADB_CRASH_CHILD_DB";
constexpr const char* kFdEnv = "VELMORADB_CRASH_CHILD_FD";

std::vector<float> vector_for(int n) {
  std::vector<float> v(kDim);
  for (std::size_t k = 0; k < kDim; ++k) v[k] = static_cast<float>((n * 31 + static_cast<int>(k) * 7) % 97) / 97.0f + 0.01f;
  return v;
}
std::string text_for(int n) { return "memory number " + std::to_string(n) + " " + std::string(n % 50, 'z'); }

// Batch records carry domain "batch": they leave no follow-up row, single writes one each.
RecordInput input_for(int n, bool batch = false) {
  RecordInput in;
  in.domain = batch ? "batch" : "general";
  in.text = text_for(n);
  in.embedding = vector_for(n);
  in.namespace_ = n % 3 == 0 ? "ns-a" : "ns-b";
  in.importance = 0.5 + (n % 5) * 0.1;
  if (n % 4 == 0) in.idempotency_key = "key-" + std::to_string(n);
  return in;
}

// Runs only in the child: records until it is killed, mixing single writes and small batches,
// with the background workers draining and compacting meanwhile. Every few hundred writes it
// closes the store (which stores the vector graph's image) and opens it again (which loads,
// catches up or rebuilds the graph), so the kill lands in any of those too.
TEST(DISABLED_CrashChild, RecordUntilKilled) {
  const char* db = std::getenv(kDbEnv);
  const char* fd_text = std::getenv(kFdEnv);
  if (db == nullptr || fd_text == nullptr) GTEST_SKIP();
  const int fd = std::atoi(fd_text);
  auto report = [&](const std::string& rid, int n) {
    const std::string line = rid + " " + std::to_string(n) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  for (int n = 0;;) {
    auto opened = open_engine(db, kDim);
    ASSERT_TRUE(opened) << opened.error().message;
    EngineRef e = std::move(*opened);
    BackgroundWorkers workers = start_background_workers(e, 2);
    for (const int cycle_end = n + 230; n < cycle_end; ++n) {
      if (n % 10 == 9) {
        std::vector<RecordInput> batch;
        for (int k = 0; k < 3; ++k) batch.push_back(input_for(n * 1000 + k, true));
        auto rids = record_batch(*e, batch);
        if (!rids) continue;  // a full delta refuses; that write never returned a rid
        for (int k = 0; k < 3; ++k) report((*rids)[static_cast<std::size_t>(k)], n * 1000 + k);
      } else {
        auto rid = record_with_idempotency(*e, input_for(n));
        if (!rid) continue;
        report(*rid, n);
      }
    }
    workers.stop();
    Status closed = close_engine(e);
    ASSERT_TRUE(closed) << closed.error().message;
  }
}

// The open's vector graph is the graph of exactly the stored rows: every hot, active memory
// under its own rid with its stored vector, nothing else live.
void expect_graph_of_rows(VelmoraDB& e) {
  const auto index = e.current_search_state()->index;
  ASSERT_EQ(index->len(), 0u) << "an open starts with an empty delta";
  const auto graph = index->cold();
  std::vector<std::pair<std::string, Bytes>> rows;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT rid, embedding FROM memories WHERE consolidation_status IN ('active', 'consolidated') AND "
        "storage_tier = 'hot' AND embedding IS NOT NULL");
    ASSERT_TRUE(st);
    ASSERT_TRUE(for_each_row(*st, [&](const Stmt& row) { rows.emplace_back(row.text(0), row.blob(1)); }));
  }
  EXPECT_EQ(graph->live_count(), rows.size());
  for (const auto& [rid, blob] : rows) {
    SCOPED_TRACE(rid);
    const std::uint32_t node = graph->node_of(rid);
    ASSERT_NE(node, HnswIndex::kNoNode) << "a stored row is missing from the graph";
    ASSERT_FALSE(graph->is_deleted(node));
    const auto v = graph->vector_of(node);
    ASSERT_EQ(embedding_to_blob(std::vector<float>(v.begin(), v.end())), blob) << "a row sits under another vector";
  }
}

TEST(Crash, EveryReturnedWriteSurvivesSigkill) {
  const fs::path dir = fs::temp_directory_path() / ("velmoradb-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "store.db").string();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string log = (dir / "child.log").string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::setenv(kDbEnv, db.c_str(), 1);
    ::setenv(kFdEnv, std::to_string(pipe_fds[1]).c_str(), 1);
    const char* argv[] = {"velmoradb_tests", "--gtest_filter=DISABLED_CrashChild.*", "--gtest_also_run_disabled_tests",
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  // Read reports until enough writes have returned, then kill the writer mid-stream.
  std::map<std::string, int> returned;
  std::string pending;
  char buf[4096];
  while (returned.size() < 1000) {
    const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got <= 0) break;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, nl));
      std::string rid;
      int n = 0;
      line >> rid >> n;
      returned[rid] = n;
      pending.erase(0, nl + 1);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Reports already in the pipe are writes that returned before the kill.
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buf, sizeof buf)) > 0) pending.append(buf, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  std::size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::istringstream line(pending.substr(0, nl));
    std::string rid;
    int n = 0;
    if (line >> rid >> n) returned[rid] = n;
    pending.erase(0, nl + 1);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: it never recorded";
  ASSERT_GE(returned.size(), 1000u);

  auto reopened = open_engine(db, kDim);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EngineRef e = std::move(*reopened);
  // Whatever the kill left (an image older than the rows, one half written, none), the graph
  // the open made holds exactly the rows; so does the one the next open takes from the image
  // this close stores.
  ASSERT_NO_FATAL_FAILURE(expect_graph_of_rows(*e));
  ASSERT_TRUE(close_engine(e));
  reopened = open_engine(db, kDim);
  ASSERT_TRUE(reopened) << reopened.error().message;
  e = std::move(*reopened);
  ASSERT_NO_FATAL_FAILURE(expect_graph_of_rows(*e));
  auto w = e->lock_writer();
  EXPECT_EQ(query_text(*w, "PRAGMA integrity_check")->value_or(""), "ok");

  for (const auto& [rid, n] : returned) {
    SCOPED_TRACE(rid);
    auto st = w->prepare("SELECT text, embedding, namespace FROM memories WHERE rid = ?1");
    ASSERT_TRUE(st);
    st->bind(1, rid);
    ASSERT_TRUE(*st->step()) << "returned write " << n << " is missing";
    EXPECT_EQ(st->text(0), text_for(n));
    EXPECT_EQ(st->blob(1), embedding_to_blob(vector_for(n)));
    EXPECT_EQ(st->text(2), input_for(n).namespace_);
  }

  // The op-log matches the rows: one applied `record` row per memory (a batch leaves no
  // follow-up row, a single write one), none without its memory, and the backlog counter
  // equals the pending rows.
  auto q = [&](const char* sql) { return query_int(*w, sql)->value_or(-1); };
  const std::int64_t memories = q("SELECT COUNT(*) FROM memories");
  EXPECT_GE(memories, static_cast<std::int64_t>(returned.size()));
  EXPECT_EQ(q("SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND applied = 1"), memories);
  EXPECT_EQ(q("SELECT COUNT(*) FROM memories m WHERE NOT EXISTS (SELECT 1 FROM oplog o WHERE o.op_type = 'record' "
              "AND o.target_rid = m.rid AND length(o.embedding_hash) = 32)"),
            0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM oplog o WHERE o.target_rid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM memories m "
              "WHERE m.rid = o.target_rid)"),
            0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM memories m WHERE (SELECT COUNT(*) FROM oplog o WHERE o.target_rid = m.rid AND "
              "o.op_type = 'materialize_record_post') != (CASE WHEN m.domain = 'batch' THEN 0 ELSE 1 END)"),
            0);
  EXPECT_EQ(static_cast<std::int64_t>(e->pending_ops.load()), q("SELECT COUNT(*) FROM oplog WHERE applied = 0"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM idempotency_claims c WHERE NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = "
              "c.rid)"),
            0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmoradb
