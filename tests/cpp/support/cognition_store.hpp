// A small store for the trigger and think tests: memories with chosen vectors and times,
// trigger rows with chosen status and age, and a stored trigger fired through the engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cognition/trigger_log.hpp"
#include "support/conflict_store.hpp"

namespace velmoradb::testing_support {

// A time far from the epoch and from today, so that "days ago" arithmetic stays exact.
inline constexpr double kNow = 1'800'000'000.0;

inline std::string sql_num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct CognitionStore : ConflictStore {
  explicit CognitionStore(bool encrypted = false) : ConflictStore(encrypted) {}

  // A memory with this vector; every other field at the record defaults.
  std::string vec_mem(const std::string& text, std::vector<float> v, double created_at = kNow - 60.0) {
    const std::string rid = add(text, [&](RecordInput& in) { in.embedding = v; });
    set(rid, "created_at = " + sql_num(created_at));
    return rid;
  }
  // Sets columns of one memory (`assignments` is the SET list).
  void set(const std::string& rid, const std::string& assignments) {
    exec("UPDATE memories SET " + assignments + " WHERE rid = '" + rid + "'");
  }

  // A candidate of `type` with these rids.
  static cognition::Trigger candidate(const std::string& type, std::vector<std::string> rids = {},
                                      double urgency = 0.5) {
    cognition::Trigger t;
    t.trigger_type = type;
    t.urgency = urgency;
    t.reason = "reason of " + type;
    t.suggested_action = "act";
    t.source_rids = std::move(rids);
    t.context = {{"k", 1}};
    return t;
  }
  // Stores `t` at `now`; its id.
  std::string fire(const cognition::Trigger& t, double now = kNow) {
    auto id = cognition::fire_trigger(*e, t, now);
    EXPECT_TRUE(id) << id.error().message;
    EXPECT_TRUE(id && *id) << "suppressed";
    return id && *id ? **id : std::string();
  }
  void set_trigger(const std::string& id, const std::string& assignments) {
    exec("UPDATE trigger_log SET " + assignments + " WHERE trigger_id = '" + id + "'");
  }
  std::string trigger_col(const std::string& id, const std::string& col) const {
    return one("SELECT " + col + " FROM trigger_log WHERE trigger_id = '" + id + "'");
  }
};

}  // namespace velmoradb::testing_support
