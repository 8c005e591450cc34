// A child made by fork() while the parent has engines, threads and the embedding work pool
// running.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedder/builtin.hpp"
#include "engine/background/materializer.hpp"
#include "engine/engine.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace {
// Set in a child made by run_in_child. Memory that the parent's other threads held when it forked
// (a drain's batch on a materializer's stack, say) is reachable from no thread of the child,
// which has only the thread that forked; the leak check a sanitized build runs at a normal exit
// would report it as leaked, so a child turns that check off.
std::atomic<bool> g_in_forked_child{false};
}  // namespace

// LeakSanitizer asks this before its check at exit (never called in other builds).
extern "C" int __lsan_is_turned_off() { return g_in_forked_child.load() ? 1 : 0; }

namespace velmoradb {
namespace {

using testing_support::open_engine_for_test;
using testing_support::TempDir;

std::vector<std::string> texts(int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.push_back("note " + std::to_string(k) + " about the tides and the harbour");
  return out;
}

// Runs `child` in a child process (which gets 20 s before SIGALRM ends it) and returns how it
// ended, as waitpid reports it.
template <class Fn>
int run_in_child(Fn&& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_in_forked_child = true;
    ::alarm(20);
    child();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The parent's embedding work pool has threads; the child has none of them, yet its own
// batches are spread over a pool of its own instead of waiting for helpers that do not exist.
TEST(ForkedChild, EmbedsWithAWorkPoolOfItsOwn) {
  const BuiltinEmbedder emb;
  auto parent = emb.embed_batch(texts(256));
  ASSERT_TRUE(parent) << parent.error().message;
  ASSERT_GT(work_pool_size(), 1u) << "the parent's pool runs helpers";
  const int status = run_in_child([&] {
    auto child = emb.embed_batch(texts(256));
    ::_exit(child && *child == *parent && work_pool_size() > 1 ? 0 : 1);
  });
  EXPECT_TRUE(exited_cleanly(status)) << "status " << status;
}

// A normal exit of the child runs the static destructors over the parent's state: nothing may
// join or free the parent's threads there.
TEST(ForkedChild, ExitsCleanlyWhileTheParentsEngineRuns) {
  TempDir dir;
  EngineRef e = open_engine_for_test(dir.file("parent.db"), kBuiltinDim);
  BackgroundWorkers workers = start_background_workers(e, 2);
  for (const std::string& t : texts(20)) {
    RecordInput in;
    in.text = t;
    ASSERT_TRUE(record_text(*e, in)) << t;
  }
  for (int round = 0; round < 5; ++round) {
    const int status = run_in_child([] { std::exit(0); });
    ASSERT_TRUE(exited_cleanly(status)) << "round " << round << ", status " << status;
  }
}

}  // namespace
}  // namespace velmoradb
