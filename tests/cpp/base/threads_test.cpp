/*
 * Checks that a thread started through start_named_thread already carries its name when its body
 * runs, and that the body keeps captures moved into it.
 */
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace velmoradb {
namespace {

// Reads the name of the calling thread, so it must be called from inside the body under test.
std::string own_thread_name() {
  char buf[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
  return buf;
}

TEST(NamedThread, NamesItselfBeforeItsBodyRunsCutToFifteenBytes) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {{"velmoradb-lane", "velmoradb-lane"},
                        {"velmoradb-close", "velmoradb-close"},  // exactly 15 bytes
                        {"velmoradb-compactor", "velmoradb-compa"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // `seen` is written on the new thread; the join makes it readable here without a race.
    std::thread t = start_named_thread(c.name, [&] { seen = own_thread_name(); });
    t.join();
    EXPECT_EQ(seen, c.want);
  }
}

TEST(NamedThread, TheBodyKeepsWhatItCaptured) {
  int ran = 0;
  std::string moved = "kept";
  std::thread t = start_named_thread("velmoradb-test", [&ran, text = std::move(moved)] { ran = text == "kept" ? 1 : 2; });
  t.join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velmoradb
