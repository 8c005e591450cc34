// A small store for the conflict tests: memories with a chosen creation time, claims and
// "relate" ops written directly, conflicts inserted through the engine, rows read back as text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/conflicts/conflict.hpp"
#include "support/lifecycle_store.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb::testing_support {

// The defaults give an asserted claim of polarity 1 created at 1000.0, the same second that mem()
// and relate() use. Rows therefore tie on time unless a test sets created_at itself.
struct ClaimRow {
  std::string ns = "default";
  int polarity = 1;
  std::string modality = "asserted";
  std::optional<double> valid_from{};
  std::optional<double> valid_to{};
  std::string extractor = "rules";
  std::optional<std::string> source{};  // source_memory_rid
  double created_at = 1000.0;
};

struct ConflictStore : LifecycleStore {
  explicit ConflictStore(bool encrypted = false) : LifecycleStore(encrypted) {}

  // A memory created at `created_at` (seconds).
  std::string mem(const std::string& text, double created_at = 1000.0, const std::string& ns = "default") {
    const std::string rid = add(text, [&](RecordInput& in) { in.namespace_ = ns; });
    // The creation time is written after the engine has stored the record. std::to_string keeps
    // six decimals, so 1000.0 goes into the SQL as 1000.000000 and anything finer than a
    // microsecond is lost.
    exec("UPDATE memories SET created_at = " + std::to_string(created_at) + " WHERE rid = '" + rid + "'");
    return rid;
  }

  void claim(const std::string& src, const std::string& rel, const std::string& dst, const ClaimRow& c = {}) {
    auto w = e->lock_writer();
    auto st = w->prepare(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, modality, valid_from, valid_to, "
        "extractor, source_memory_rid, namespace) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    ASSERT_TRUE(st) << st.error().message;
    // The binds follow the column list, where dst is ?3 and rel_type is ?4, while the parameters
    // of this function run src, rel, dst.
    st->bind(1, new_uuid_v7()).bind(2, src).bind(3, dst).bind(4, rel).bind(5, c.created_at).bind(6, c.polarity);
    st->bind(7, c.modality).bind(8, c.valid_from).bind(9, c.valid_to).bind(10, c.extractor).bind(11, c.source);
    st->bind(12, c.ns);
    auto s = st->exec();
    ASSERT_TRUE(s) << s.error().message;
  }

  // A manual relation: its claim (extractor 'manual', claim id = the op's target) and its relate op.
  std::string relate(const std::string& src, const std::string& dst, const std::string& rel) {
    const std::string id = new_uuid_v7();
    // The values are pasted into the SQL text, so names must not contain a single quote; claim()
    // binds its values and has no such limit. If a uniqueness rule rejects the row, the insert
    // does nothing, yet the op below is still logged under the new id.
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('" + id + "', '" + src + "', '" + dst +
         "', '" + rel + "', 1000.0) ON CONFLICT DO NOTHING");
    relate_op(src, dst, rel, id);
    return id;
  }
  // Logs the op without touching the claims table, so a test can build an op whose target has no
  // claim row.
  void relate_op(const std::string& src, const std::string& dst, const std::string& rel, const std::string& target) {
    nlohmann::json p = {{"edge_id", target}, {"src", src}, {"dst", dst}, {"rel_type", rel}, {"weight", 1.0},
                        {"created_at", 1000.0}};
    auto op = log_op(*e, "relate", target, p);
    ASSERT_TRUE(op) << op.error().message;
  }

  Conflict conflict(ConflictType t, const std::string& a, const std::string& b) {
    auto c = insert_conflict(*e, t, a, b, std::string("alice"), std::string("lives_in"), "test");
    // ASSERT_TRUE works only in functions returning void, so a failed insert is reported here and
    // the test goes on with a default Conflict.
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Conflict{};
  }

  std::string status_of(const std::string& rid) const {
    return one("SELECT consolidation_status FROM memories WHERE rid = '" + rid + "'");
  }
  std::string ops(const std::string& type) const {
    // COUNT(*) yields one row even when nothing matches, so the single-row check in one() holds
    // for a type that was never logged.
    return one("SELECT COUNT(*) FROM oplog WHERE op_type = '" + type + "'");
  }
};

}  // namespace velmoradb::testing_support
