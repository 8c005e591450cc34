/*
 * Checks the life of a session: starting it, stamping its id on memories written in its namespace,
 * ending or abandoning it, and reading it back. The sessions table is the lasting record, while
 * the engine's active_sessions map tells the write path which id to stamp, so many tests compare
 * the two after a change. Start times decide which session is latest and which is stale, so tests
 * that depend on them fix the clock. The last test drives the map by itself, without a store.
 */
#include "engine/sessions/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/open/open.hpp"
#include "engine/sessions/state/active_sessions.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

// Adds session shortcuts to the lifecycle store. The flag is passed on so that one test can run
// against an encrypted store.
struct SessionStore : LifecycleStore {
  explicit SessionStore(bool encrypted = false) : LifecycleStore(encrypted) {}

  std::string start(const std::string& ns, const std::string& client,
                    const nlohmann::json& metadata = nlohmann::json::object()) {
    auto id = session_start(*e, ns, client, metadata);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : std::string();
  }
  // No session id is passed in: whether the memory gets one depends on what the active session map
  // holds for the namespace at the moment of the write.
  std::string mem(const std::string& ns, double valence = 0.0) {
    return add("note " + ns, [&](RecordInput& in) {
      in.namespace_ = ns;
      in.valence = valence;
    });
  }
  // Takes everything that follows FROM, so a WHERE clause can be part of the argument.
  std::string count(const std::string& sql) const { return one("SELECT COUNT(*) FROM " + sql); }
  std::string column(const std::string& col, const std::string& id) const {
    return one("SELECT " + col + " FROM sessions WHERE session_id = '" + id + "'");
  }
};

// --- starting ---

TEST(SessionStart, OneActivePerNamespaceAndClient) {
  SessionStore s;
  const std::string a = s.start("ns", "A");
  // The second start for the same namespace and client is refused outright: it neither returns the
  // existing id nor replaces it, and the row count, the oplog and the map stay as the first start
  // left them.
  auto again = session_start(*s.e, "ns", "A", nlohmann::json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::SessionConflict);
  EXPECT_EQ(again.error().message, "session conflict: active session already exists for namespace=ns, client_id=A");
  EXPECT_EQ(s.count("sessions"), "1");
  EXPECT_EQ(s.count("oplog WHERE op_type = 'session_start'"), "1");
  EXPECT_EQ(s.e->active_sessions.get("ns"), a);

  // A different client may start in the same namespace. The map now answers with the newer
  // session, but A's row stays active.
  const std::string b = s.start("ns", "B");
  EXPECT_EQ(s.e->active_sessions.get("ns"), b);
  EXPECT_EQ(s.column("status", a), "active");
  EXPECT_EQ(s.column("status", b), "active");
}

TEST(SessionStart, StoresTheRowAndLogsItsPayloadInKeyOrder) {
  // Has to be in place before the session starts, because started_at is compared exactly in both
  // the row and the payload.
  FixedClock clock(1000.5);
  SessionStore s;
  const std::string id = s.start("", "", nlohmann::json::object());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(s.one("SELECT namespace || '|' || client_id || '|' || status || '|' || started_at || '|' || metadata || '|' "
                  "|| memory_count || '|' || topics || '|' || length(hlc) || '|' || (origin_actor = '" +
                  s.e->actor_id + "') FROM sessions"),
            "default||active|1000.5|{}|0|[]|16|1");  // a blank namespace is the default one
  // The payload is compared as text. A plain nlohmann::json object keeps its keys sorted, which
  // gives this order whatever the order of assignment.
  EXPECT_EQ(s.one("SELECT payload FROM oplog WHERE op_type = 'session_start' AND target_rid = '" + id + "'"),
            R"({"client_id":"","namespace":"default","session_id":")" + id + R"(","started_at":1000.5})");
}

// --- the write path stamps ---

TEST(SessionStamping, DirectAndBatchWritesCarryTheSessionAndCount) {
  SessionStore s;
  const std::string sid = s.start("work", "A");
  const std::string direct = s.mem("work");
  // No session is active in this namespace, so the write succeeds and session_id stays NULL.
  const std::string elsewhere = s.mem("home");
  std::vector<RecordInput> batch(2);
  for (std::size_t idx = 0; idx < batch.size(); ++idx) {
    batch[idx].text = "batch " + std::to_string(idx);
    batch[idx].namespace_ = "work";
    batch[idx].embedding = {0.5f, 1.0f, static_cast<float>(idx), 2.0f};
  }
  auto rids = record_batch(*s.e, batch);
  ASSERT_TRUE(rids) << rids.error().message;
  EXPECT_EQ(s.count("memories WHERE session_id = '" + sid + "'"), "3");
  EXPECT_EQ(s.one("SELECT session_id IS NULL FROM memories WHERE rid = '" + elsewhere + "'"), "1");
  // The counter goes up by rows and not by calls: one direct write plus a batch of two gives 3.
  EXPECT_EQ(s.column("memory_count", sid), "3");
}

// The map keyed by namespace alone would lose the namespace when the later of two clients'
// sessions ends, and stop stamping the earlier client's still-active session.
TEST(SessionStamping, AnotherClientsActiveSessionKeepsStampingAfterAnEnd) {
  SessionStore s;
  const std::string a = s.start("ns", "A");
  const std::string b = s.start("ns", "B");
  // Ends the later of the two, so the map has to fall back to A's session, and the next write is
  // stamped with it and counted there.
  ASSERT_TRUE(session_end(*s.e, b, std::nullopt));
  EXPECT_EQ(s.e->active_sessions.get("ns"), a);
  const std::string rid = s.mem("ns");
  EXPECT_EQ(s.one("SELECT session_id FROM memories WHERE rid = '" + rid + "'"), a);
  EXPECT_EQ(s.column("memory_count", a), "1");

  ASSERT_TRUE(session_end(*s.e, a, std::nullopt));
  EXPECT_EQ(s.e->active_sessions.get("ns"), std::nullopt);
  // With both sessions ended, writing still works; the memory simply carries no session.
  const std::string unstamped = s.mem("ns");
  EXPECT_EQ(s.one("SELECT session_id IS NULL FROM memories WHERE rid = '" + unstamped + "'"), "1");
}

TEST(SessionStamping, OpenLoadsTheLatestStartOfEachNamespace) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "s.db").string();
  // Declared outside the block because the ids must outlive the first engine, which is closed
  // before the same file is opened again.
  std::string a, b;
  {
    EngineRef e = testing_support::open_engine_for_test(path, 4);
    {
      // The inner scope drops this clock before the next one is set, giving the starts a clear
      // order: A at 100, B at 200.
      FixedClock clock(100.0);
      a = *session_start(*e, "ns", "A", nlohmann::json::object());
    }
    FixedClock clock(200.0);
    b = *session_start(*e, "ns", "B", nlohmann::json::object());
    ASSERT_TRUE(close_engine(e));
  }
  EngineRef e = testing_support::open_engine_for_test(path, 4);
  // The second engine started no session itself, so this answer can only come from the rows in the
  // file.
  EXPECT_EQ(e->active_sessions.get("ns"), b);
  ASSERT_TRUE(session_end(*e, b, std::nullopt));
  // Ending B uncovers A, so opening must have loaded both clients' sessions and not just the
  // latest one of the namespace.
  EXPECT_EQ(e->active_sessions.get("ns"), a);
}

// --- ending ---

TEST(SessionEnd, FreezesExactCountAverageValenceAndTopics) {
  SessionStore s;
  const std::string sid = s.start("ns", "A");
  const std::string m1 = s.mem("ns", 0.2);
  const std::string m2 = s.mem("ns", 0.4);
  // Creates 25 entities, more than the limit of 20 topics. Odd numbers go to m1 and even ones to
  // m2, 12 and 13 in all, so neither memory could fill the list alone.
  for (int idx = 0; idx < 25; ++idx) {
    const std::string name = "entity" + std::to_string(idx);
    s.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('" + name + "', 1, 1)");
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + (idx % 2 ? m1 : m2) + "', '" + name +
           "')");
  }
  // The running count is only a hint: the end counts the stamped rows themselves.
  s.exec("UPDATE sessions SET memory_count = 99 WHERE session_id = '" + sid + "'");

  auto sum = session_end(*s.e, sid, std::string("done for today"));
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->session_id, sid);
  EXPECT_EQ(sum->memory_count, 2);
  // The mean of 0.2 and 0.4. EXPECT_DOUBLE_EQ allows for the rounding of a binary sum.
  EXPECT_DOUBLE_EQ(sum->avg_valence, 0.3);
  EXPECT_EQ(sum->topics.size(), kMaxSessionTopics);
  EXPECT_GE(sum->duration_secs, 0.0);
  EXPECT_EQ(s.column("status || '|' || memory_count || '|' || summary", sid), "ended|2|done for today");
  EXPECT_EQ(nlohmann::json::parse(s.column("topics", sid)).size(), 20u);
  EXPECT_EQ(s.e->active_sessions.get("ns"), std::nullopt);

  const auto payload = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'session_end'"));
  // Parsing sorts the keys, so this pins which keys are logged and not their order in the stored
  // text. Topics and the summary are not among them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"avg_valence", "duration_secs", "ended_at", "memory_count", "session_id"}));
  EXPECT_EQ(payload["memory_count"], 2);
  EXPECT_EQ(s.one("SELECT target_rid FROM oplog WHERE op_type = 'session_end'"), sid);
}

// With no memories to average, the end stores 0.0 and an empty list instead of NULL. Only the
// summary is NULL, because none was given.
TEST(SessionEnd, AnEmptySessionFreezesZeros) {
  SessionStore s;
  const std::string sid = s.start("ns", "A");
  auto sum = session_end(*s.e, sid, std::nullopt);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->memory_count, 0);
  EXPECT_EQ(sum->avg_valence, 0.0);
  EXPECT_TRUE(sum->topics.empty());
  EXPECT_EQ(s.column("avg_valence || '|' || topics || '|' || (summary IS NULL)", sid), "0.0|[]|1");
}

// A repeated end used to overwrite the frozen statistics and log a second `session_end`.
TEST(SessionEnd, OnlyAnActiveSessionEnds) {
  SessionStore s;
  const std::string ended = s.start("ns", "A");
  ASSERT_TRUE(session_end(*s.e, ended, std::string("first")));
  // A snapshot of the row after the valid end; the refused second end has to leave it exactly like
  // this.
  const std::string frozen = s.column("ended_at || '|' || summary || '|' || memory_count", ended);
  s.mem("ns");  // unstamped now; a second end must not recount anything

  auto again = session_end(*s.e, ended, std::string("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(again.error().message,
            "invalid input: session_end: session " + ended + " is already ended; only an active session can be ended");
  EXPECT_EQ(s.column("ended_at || '|' || summary || '|' || memory_count", ended), frozen);

  // An abandoned session is refused with the same error kind as an ended one, while an id without
  // a row gives NotFound.
  const std::string abandoned = s.start("ns", "B");
  s.exec("UPDATE sessions SET status = 'abandoned' WHERE session_id = '" + abandoned + "'");
  auto gone = session_end(*s.e, abandoned, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::InvalidInput);

  auto unknown = session_end(*s.e, "no-such-session", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().message, "memory not found: session_end: session no-such-session does not exist");
  // Of the four attempts in this test only the first was accepted, so there is one log entry.
  EXPECT_EQ(s.count("oplog WHERE op_type = 'session_end'"), "1");
}

// Asks SQLite for the plan of the engine's own query constants. The point is that the index is
// searched by namespace and session together; a change to either query or to the index that loses
// this would make ending a session read more rows than its own.
TEST(SessionEnd, CountsThroughTheNamespaceSessionIndex) {
  SessionStore s;
  auto w = s.e->lock_writer();
  const std::string plans = testing_support::sql_rows(*w, std::string("EXPLAIN QUERY PLAN ") + kSessionMemoryStatsSql)
                                .front();
  EXPECT_NE(plans.find("USING INDEX idx_memories_session (namespace=? AND session_id=?)"), std::string::npos) << plans;
  // The topics query can have several plan steps, so the rows are joined and the index may appear
  // in any of them. Leaving out "USING INDEX" from the searched text also lets a covering index
  // match.
  std::string topics;
  for (const std::string& row : testing_support::sql_rows(*w, std::string("EXPLAIN QUERY PLAN ") + kSessionTopicsSql))
    topics += row + "\n";
  EXPECT_NE(topics.find("idx_memories_session (namespace=? AND session_id=?)"), std::string::npos) << topics;
}

// --- abandoning ---

TEST(SessionAbandonStale, SweepsStrictlyEarlierStartsAndReloadsTheMap) {
  SessionStore s;
  std::string old_one, current;
  {
    FixedClock clock(100.0);
    old_one = s.start("a", "A");
  }
  FixedClock clock(200.0);
  current = s.start("b", "B");
  // Written at 200 into the session started at 100. It is counted there but does not save the
  // session, since staleness goes by the start time and not by the last write.
  s.mem("a");

  // With an age of 0.0 at time 200 the cutoff is 200 itself. The start at 100 lies before it and
  // is swept; the one at exactly 200 is not.
  auto n = session_abandon_stale(*s.e, 0.0);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  // Unlike an end, a sweep leaves avg_valence NULL.
  EXPECT_EQ(s.column("status || '|' || ended_at || '|' || memory_count || '|' || (avg_valence IS NULL)", old_one),
            "abandoned|200.0|1|1");
  EXPECT_EQ(s.column("status", current), "active");
  EXPECT_EQ(s.e->active_sessions.get("a"), std::nullopt);
  EXPECT_EQ(s.e->active_sessions.get("b"), current);
  // These are the two starts; the sweep adds no session entry of its own to the oplog.
  EXPECT_EQ(s.count("oplog WHERE op_type LIKE 'session%'"), "2");

  // A sweep that changes nothing leaves the map as it is, even where it differs from the table.
  s.e->active_sessions.insert("c", "C", "not-a-row");
  // The stale session is already abandoned and the other is not older than the cutoff, so nothing
  // is left to sweep and the made-up map entry survives.
  auto none = session_abandon_stale(*s.e, 0.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(s.e->active_sessions.get("c"), "not-a-row");
}

// --- reading ---

TEST(SessionReads, ActiveAndHistoryReadTheTable) {
  SessionStore s;
  std::string first, second;
  {
    FixedClock clock(10.0);
    first = s.start("ns", "A", nlohmann::json{{"b", 1}, {"a", "x"}});
  }
  // The first session must end before the same client can start again; a second start would
  // otherwise be a conflict.
  ASSERT_TRUE(session_end(*s.e, first, std::string("wrap")));
  {
    FixedClock clock(20.0);
    second = s.start("ns", "A");
  }
  // Started last in the namespace, so the reads below for client A show that both lookups go by
  // client and not just by namespace.
  s.start("ns", "B");

  auto active = active_session(*s.e, "ns", "A");
  ASSERT_TRUE(active) << active.error().message;
  ASSERT_TRUE(*active);
  EXPECT_EQ((*active)->session_id, second);
  EXPECT_EQ((*active)->ended_at, std::nullopt);
  EXPECT_EQ((*active)->avg_valence, std::nullopt);
  // Having no active session is a normal result: the call succeeds and holds an empty optional.
  EXPECT_EQ(*active_session(*s.e, "ns", "C"), std::nullopt);

  auto history = session_history(*s.e, "ns", "A", 10);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 2u);
  // History runs from the newest start to the oldest, 20 before 10, and contains active as well as
  // ended sessions.
  EXPECT_EQ((*history)[0].session_id, second);
  const Session& ended = (*history)[1];
  EXPECT_EQ(ended.status, "ended");
  EXPECT_EQ(ended.summary, "wrap");
  EXPECT_EQ(ended.metadata, (nlohmann::json{{"a", "x"}, {"b", 1}}));
  // The limit is taken literally: 0 returns no rows and does not mean unlimited.
  EXPECT_TRUE(session_history(*s.e, "ns", "A", 0)->empty());
  EXPECT_EQ(session_history(*s.e, "ns", "A", 1)->size(), 1u);
}

TEST(SessionReads, RowFieldsThatDoNotParseReadAsEmptyAndWrongTypesFail) {
  SessionStore s;
  const std::string id = s.start("ns", "A");
  // The topics value is valid JSON of the wrong shape, while the metadata is not JSON at all. Both
  // fall back to an empty value, so one damaged field does not make the session unreadable.
  s.exec("UPDATE sessions SET topics = '{\"not\": \"a list\"}', metadata = '{broken' WHERE session_id = '" + id + "'");
  auto read = active_session(*s.e, "ns", "A");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE((*read)->topics.empty());
  EXPECT_EQ((*read)->metadata, nlohmann::json::object());

  // SQLite keeps text that it cannot convert to a number, so the update succeeds and the mismatch
  // surfaces only on reading, as a Database error and not as a zero.
  s.exec("UPDATE sessions SET memory_count = 'many' WHERE session_id = '" + id + "'");
  auto bad = active_session(*s.e, "ns", "A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Database);
}

TEST(SessionReads, SummaryAndMetadataAreSealedOnAnEncryptedStore) {
  SessionStore s(true);
  const std::string id = s.start("ns", "A", nlohmann::json{{"secret", "plan"}});
  ASSERT_TRUE(session_end(*s.e, id, std::string("the summary")));
  // Reads the columns directly, past the engine's decryption, to show that neither plaintext is
  // stored; session_history then has to return both values unchanged.
  const std::string stored = s.column("summary || '|' || metadata", id);
  EXPECT_EQ(stored.find("the summary"), std::string::npos);
  EXPECT_EQ(stored.find("plan"), std::string::npos);
  auto history = session_history(*s.e, "ns", "A", 10);
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(history->front().summary, "the summary");
  EXPECT_EQ(history->front().metadata, (nlohmann::json{{"secret", "plan"}}));
}

// --- the map ---

TEST(ActiveSessionMap, FallsBackPerNamespaceAndReplacesWhole) {
  ActiveSessionMap map;
  map.insert("ns", "A", "a1");
  map.insert("ns", "B", "b1");
  map.insert("other", "A", "o1");
  EXPECT_EQ(map.get("ns"), "b1");
  map.insert("ns", "A", "a2");  // the client's new session replaces its old entry and is latest
  EXPECT_EQ(map.get("ns"), "a2");
  map.remove_session("a2");
  // The answer is b1 and not a1, because a2 took the place of a1 instead of being stacked on top
  // of it.
  EXPECT_EQ(map.get("ns"), "b1");
  // The snapshot gives one id per namespace, the one that get returns.
  EXPECT_EQ(map.snapshot(), (SessionStamps{{"ns", "b1"}, {"other", "o1"}}));
  map.remove_session("b1");
  EXPECT_EQ(map.get("ns"), std::nullopt);
  // The later entry of a namespace wins, so the list must be in start order. Only x2 is reported
  // for x, and the namespaces held before are gone.
  map.replace_all({{"x", "A", "x1"}, {"x", "B", "x2"}});
  EXPECT_EQ(map.session_ids(), (std::vector<std::string>{"x2"}));
  EXPECT_EQ(map.get("other"), std::nullopt);
}

}  // namespace
}  // namespace velmoradb
