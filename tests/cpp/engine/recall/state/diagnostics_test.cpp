/*
 * Checks the novelty debug switch twice: first by parsing a supplied lookup without touching the
 * process environment, then by running a real recall and searching its standard error for the
 * novelty-gate lines.
 */
#include "engine/recall/state/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.hpp"
#include "engine/recall/recall.hpp"
#include "support/recall_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::EnvVar;
using testing_support::RecallStore;

TEST(DiagnosticSwitches, ReadFromTheLookupGiven) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool debug_novelty;
  };
  // Being set is what counts, not the value: "" and "0" turn the switch on just as "1" does, and
  // only null leaves it off.
  const Case cases[] = {{"unset", nullptr, false}, {"one", "1", true}, {"empty", "", true}, {"zero", "0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticSwitches s = read_diagnostic_switches([&](const char* name) -> const char* {
      return std::string(name) == "VELMORADB_DEBUG_NOVELTY" ? c.value : nullptr;
    });
    EXPECT_EQ(s.debug_novelty, c.debug_novelty);
  }
}

// What one recall of a three-record store writes to standard error.
std::string recall_stderr(RecallStore& s) {
  s.add("alpha garden note", 0.9);
  s.add("beta garden note", 0.8);
  s.add("gamma garden note", 0.7);
  ::testing::internal::CaptureStderr();
  auto found = recall(*s.e, RecallQuery::make(testing_support::unit_mix(RecallStore::kDim, 1.0), 2));
  // Ends the capture before the result is checked, so a failed recall still restores standard
  // error.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(found) << found.error().message;
  return err;
}

TEST(DiagnosticSwitches, TheNoveltyLinesFollowTheEnvironmentAsTheEngineOpened) {
  {
    EnvVar off("VELMORADB_DEBUG_NOVELTY", nullptr);
    // Must be constructed between the two EnvVar values, since the engine keeps the setting it saw
    // when it opened.
    RecallStore quiet;
    EnvVar on("VELMORADB_DEBUG_NOVELTY", "1");  // too late for this engine
    EXPECT_EQ(recall_stderr(quiet).find("[novelty-gate]"), std::string::npos);
  }
  {
    EnvVar on("VELMORADB_DEBUG_NOVELTY", "1");
    RecallStore loud;
    EnvVar off("VELMORADB_DEBUG_NOVELTY", nullptr);  // read at open: unsetting changes nothing
    EXPECT_NE(recall_stderr(loud).find("[novelty-gate]"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmoradb
