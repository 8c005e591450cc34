/*
 * Checks the link layer on in-memory stores: the type vocabulary, creating and removing links, the
 * special rules for supersedes links, and the lookup of a record's successor. Tests reach a state
 * either through link_core, link and unlink, which check their input and write the op log, or
 * through rows inserted directly, which skip both. Supersedes is the strict type: its endpoints
 * must be live and share a namespace, a target has one selected successor, and no cycle may form.
 * Removing such a link retracts the row and picks a new successor, while links of other types are
 * deleted. Many checks count op-log rows too, because a link change and its log row must stand or
 * fall together.
 */
#include "engine/lifecycle/links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/codec.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::FixedClock;
using testing_support::sql_rows;

const LinkType kSupersedes = LinkType::named(LinkKind::Supersedes);

// Without a type the spec is a supersedes link, so a plain spec("b") is subject to the endpoint,
// conflict and cycle rules.
LinkSpec spec(std::string target, LinkType type = kSupersedes) { return LinkSpec{std::move(target), std::move(type)}; }

// Gives 32 hex digits, a 16-byte blob with the number in its low half, high byte first: 10 becomes
// 31 digits ending in "00...0a" after the padding zeros. SQLite compares blobs byte by byte, so
// clocks built this way sort in the order of their numbers. The buffer holds 16 digits and the
// terminating zero.
std::string hlc_hex(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(16, '0') + buf;
}

// An in-memory store with rows written straight into `memories` and `record_links`.
struct LinkStore : testing_support::WriterSql {
  static constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                        7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

  explicit LinkStore(bool encrypted = false)
      : WriterSql{testing_support::open_memory_engine(
            4, encrypted ? std::optional<testing_support::MasterKey>(kKey) : std::nullopt)} {}
  // Counts the rows that come back, so callers pass SELECT * and not SELECT COUNT(*), which would
  // give 1 whatever the count.
  std::size_t count(const std::string& sql) const { return rows(sql).size(); }
  // The metadata goes through the store's cipher, so code that reads it works the same on plain
  // and encrypted stores. Values are pasted into the SQL text and must not contain a single quote.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void memory(const std::string& rid, const std::string& ns = "default", const std::string& status = "active",
              const std::string& metadata = "{}") const {
    auto stored = encrypt_text_field(e->cipher_ptr(), metadata);
    ASSERT_TRUE(stored);
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, consolidation_status, "
         "metadata) VALUES ('" + rid + "', 't', 0, 0, 0, '" + ns + "', '" + status + "', '" + *stored + "')");
  }
  // Writes the row without endpoint, conflict or cycle checks and without an op-log row. That
  // makes states possible which link_core refuses, such as two selected successors of one target,
  // and lets the caller choose the id and clock that decide between them.
  void raw_link(const std::string& id, const std::string& src, const std::string& dst, std::uint64_t hlc,
                const std::string& selection = "selected", const std::string& status = "active",
                const std::string& type = "supersedes") const {
    exec("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, "
         "created_at, hlc, origin_actor) VALUES ('" + id + "', '" + src + "', '" + dst + "', '" + type + "', '" +
         status + "', '" + selection + "', 0, x'" + hlc_hex(hlc) + "', 'peer')");
  }
  std::string selection_of(const std::string& id) const {
    auto r = rows("SELECT selection_state FROM record_links WHERE link_id = '" + id + "'");
    return r.empty() ? "<none>" : r[0];
  }
  // Returns a map from each superseded rid to its successor, that is from link target to link
  // source. The writer lock is held for this call only.
  std::unordered_map<std::string, std::string> superseded(std::vector<std::string> rids) const {
    auto w = e->lock_writer();
    auto m = superseded_by_map(*w, rids);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : std::unordered_map<std::string, std::string>{};
  }
};

// --- link type vocabulary ---

TEST(LinksType, ParseTable) {
  struct Case {
    const char* in;
    LinkType want;
    const char* name;
    double weight;
  };
  // Only the exact lowercase names give built-in types. Otherwise one leading "custom:" is removed
  // and the rest is the custom name: "custom:custom:x" becomes custom "custom:x", and writing it
  // out puts the single prefix back. Text without that prefix, such as "Supersedes" or "supports "
  // with its trailing space, is kept whole as a custom name. Custom types weigh 0.5 even when
  // their name looks built in.
  const Case kCases[] = {
      {"advances", LinkType::named(LinkKind::Advances), "advances", 1.0},
      {"supersedes", kSupersedes, "supersedes", 1.0},
      {"contradicts", LinkType::named(LinkKind::Contradicts), "contradicts", 0.3},
      {"supports", LinkType::named(LinkKind::Supports), "supports", 1.0},
      {"questions", LinkType::named(LinkKind::Questions), "questions", 0.3},
      {"derived_from", LinkType::named(LinkKind::DerivedFrom), "derived_from", 0.6},
      {"custom:cites", LinkType::custom("cites"), "custom:cites", 0.5},
      {"custom:supports", LinkType::custom("supports"), "custom:supports", 0.5},
      {"custom:", LinkType::custom(""), "custom:", 0.5},
      {"custom:custom:x", LinkType::custom("custom:x"), "custom:custom:x", 0.5},
      {"Supersedes", LinkType::custom("Supersedes"), "custom:Supersedes", 0.5},
      {"supports ", LinkType::custom("supports "), "custom:supports ", 0.5},
      {"Custom:x", LinkType::custom("Custom:x"), "custom:Custom:x", 0.5},
      {"", LinkType::custom(""), "custom:", 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const LinkType got = parse_link_type(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(link_type_name(got), c.name);
    EXPECT_EQ(parse_link_type(link_type_name(got)), got);  // the stored text reads back as the same type
    EXPECT_EQ(link_type_recall_weight(got), c.weight);
  }
}

TEST(LinksType, StatusAndSelectionTexts) {
  for (auto s : {LinkStatus::Active, LinkStatus::BrokenSourceForgotten, LinkStatus::BrokenTargetForgotten})
    EXPECT_EQ(parse_link_status(link_status_name(s)), s);
  for (auto s : {SelectionState::Selected, SelectionState::RejectedConflict, SelectionState::Retracted})
    EXPECT_EQ(parse_selection_state(selection_state_name(s)), s);
  EXPECT_EQ(link_status_name(LinkStatus::BrokenTargetForgotten), "broken_target_forgotten");
  EXPECT_EQ(selection_state_name(SelectionState::RejectedConflict), "rejected_conflict");
  // Unlike link types, where unknown text becomes a custom type, an unknown status or selection
  // state is refused. The match is case-sensitive.
  EXPECT_FALSE(parse_link_status("Active"));
  EXPECT_FALSE(parse_selection_state("deselected"));
}

// --- link_core and link ---

TEST(LinksCreate, InputChecksComeFirstAndWriteNothing) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  struct Case {
    const char* src;
    const char* dst;
    const char* message;
  };
  // The order of the checks shows in the first row: both rids are empty, yet the source is
  // reported, not the target or a self-link. No memory rows exist, so looking up the supersedes
  // endpoints first would have given InvalidLinkEndpoints instead.
  const Case kCases[] = {
      {"", "", "invalid input: link: source_rid must be non-empty"},
      {"a", "", "invalid input: link: target_rid must be non-empty"},
      {"a", "a", "invalid input: link: a record cannot link to itself"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto r = link_core(*s.e, c.src, spec(c.dst));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 0u);
  EXPECT_EQ(s.count("SELECT * FROM oplog"), 0u);
}

TEST(LinksCreate, LinkRowAndOpLogRowShareIdTimeAndClock) {
  // Fixing the time lets the created_at value be compared as exact text, 1750000000.0, in both the
  // row and the payload.
  FixedClock clock(1.75e9);
  LinkStore s;
  ASSERT_TRUE(s.e);
  auto made = link_core(*s.e, "src-rid", spec("dst-rid", LinkType::named(LinkKind::DerivedFrom)));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->inserted);
  // The last column is a comparison, since the actor id differs between stores: 1 means that the
  // link carries this store's own id.
  EXPECT_EQ(s.rows("SELECT link_id, source_rid, target_rid, link_type, status, selection_state, created_at, "
                   "origin_actor = (SELECT value FROM meta WHERE key = 'actor_id') FROM record_links"),
            std::vector<std::string>{made->link_id + "|src-rid|dst-rid|derived_from|active|selected|1750000000.0|1"});
  // One row of each, joined on id, time and clock.
  EXPECT_EQ(s.rows("SELECT o.op_type, o.target_rid, o.applied, o.embedding_hash IS NULL, o.actor_id = o.origin_actor "
                   "FROM oplog o JOIN record_links l ON o.op_id = l.link_id AND o.timestamp = l.created_at "
                   "AND o.hlc = l.hlc"),
            std::vector<std::string>{"link|src-rid|1|1|1"});
  const std::string payload = s.rows("SELECT payload FROM oplog")[0];
  const std::string hlc = s.rows("SELECT hex(hlc) FROM record_links")[0];
  // SQLite's hex() gives upper case, while the payload holds the clock in lower case.
  std::string lower_hlc;
  for (char c : hlc) lower_hlc += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The payload is compared byte for byte, so its keys must stay in alphabetical order and the
  // link's id must stay under edge_id.
  EXPECT_EQ(payload, "{\"created_at\":1750000000.0,\"edge_hlc_hex\":\"" + lower_hlc + "\",\"edge_id\":\"" +
                         made->link_id +
                         "\",\"link_type\":\"derived_from\",\"selection_state\":\"selected\",\"source_rid\":\"src-"
                         "rid\",\"target_rid\":\"dst-rid\"}");
}

TEST(LinksCreate, EncryptedStoreSealsTheLinkPayload) {
  LinkStore s(/*encrypted=*/true);
  ASSERT_TRUE(s.e);
  ASSERT_TRUE(link_core(*s.e, "a", spec("b", LinkType::named(LinkKind::Supports))));
  const std::string stored = s.rows("SELECT payload FROM oplog WHERE op_type = 'link'")[0];
  // The stored text must be recognisable as sealed before it is opened. Only opening it with the
  // store's cipher gives back the JSON.
  ASSERT_TRUE(is_sealed_oplog_payload(stored));
  auto opened = open_oplog_payload(s.e->cipher_ptr(), stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::parse(*opened)["link_type"], "supports");
}

TEST(LinksCreate, ExistingLinkIsReturnedWithoutWritesOrLabels) {
  FixedClock clock(1.75e9);
  LinkStore s;
  ASSERT_TRUE(s.e);
  // Both endpoints get a recall impression at the fixed time, so that linking them has something
  // to label.
  for (const char* rid : {"a", "b"})
    s.exec(std::string("INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
                       "f_importance, f_valence, score, weight_generation, created_at) VALUES ('ep', '") +
           rid + "', 1, 0, 0, 0, 0, 0, 0, 0, 1.75e9)");
  auto first = link(*s.e, "a", spec("b", LinkType::named(LinkKind::Supports)));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(s.rows("SELECT rid, source FROM ranking_labels ORDER BY rid"),
            (std::vector<std::string>{"a|caller_used", "b|caller_used"}));
  // Cleared so that the zero count below shows that the second call wrote no labels of its own.
  s.exec("DELETE FROM ranking_labels");
  auto again = link(*s.e, "a", spec("b", LinkType::named(LinkKind::Supports)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 1u);
  EXPECT_EQ(s.count("SELECT * FROM oplog"), 1u);
  EXPECT_EQ(s.count("SELECT * FROM ranking_labels"), 0u);
  // Case makes a different type: `Supports` is custom:Supports, a second link.
  auto custom = link_core(*s.e, "a", spec("b", parse_link_type("Supports")));
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->inserted);
  EXPECT_EQ(s.rows("SELECT link_type FROM record_links ORDER BY link_type"),
            (std::vector<std::string>{"custom:Supports", "supports"}));
}

TEST(LinksCreate, FailedOpLogInsertLeavesNoLinkRow) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // The trigger sits on oplog_rows, the table behind the inserts, and refuses only link
  // operations. The link row is thus accepted and its log row is not, which is the case where half
  // a change could stay behind.
  s.exec("CREATE TRIGGER refuse_link BEFORE INSERT ON oplog_rows WHEN new.op_type = 'link' "
         "BEGIN SELECT RAISE(ABORT, 'oplog refused'); END");
  auto r = link_core(*s.e, "a", spec("b", LinkType::named(LinkKind::Advances)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 0u);
  // The failure must also end the transaction, or the next write on this connection would run
  // inside it.
  auto w = s.e->lock_writer();
  EXPECT_FALSE(w->in_transaction());
}

// --- supersedes endpoint rules ---

TEST(LinksSupersedes, EndpointRulesTable) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    LinkType type;
    ErrorKind kind;  // Database stands for success here
    const char* message;
  };
  // A consolidated target still counts as live; a tombstoned one does not. The last three rows
  // show that types other than supersedes skip these rules altogether: their records may be
  // absent, lie in different namespaces or be tombstoned. "Supersedes" with a capital is a custom
  // type and so goes free as well.
  const Case kCases[] = {
      {"source_missing", "ghost", "live", kSupersedes, ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: supersedes source ghost not found"},
      {"target_missing", "live", "ghost", kSupersedes, ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: supersedes target ghost not found"},
      {"target_tombstoned", "live", "dead", kSupersedes, ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: supersedes endpoints must be live (source active, target tombstoned)"},
      {"source_tombstoned", "dead", "live", kSupersedes, ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: supersedes endpoints must be live (source tombstoned, target active)"},
      {"namespaces_differ", "live", "elsewhere", kSupersedes, ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: supersedes endpoints must share a namespace (default vs work)"},
      {"consolidated_target_ok", "live", "merged", kSupersedes, ErrorKind::Database, nullptr},
      {"other_types_need_no_records", "ghost", "nobody", LinkType::named(LinkKind::DerivedFrom), ErrorKind::Database,
       nullptr},
      {"other_types_cross_namespaces", "live", "elsewhere", LinkType::named(LinkKind::Questions),
       ErrorKind::Database, nullptr},
      {"capital_supersedes_is_custom", "ghost", "dead", parse_link_type("Supersedes"), ErrorKind::Database, nullptr},
  };
  // Each case gets a new store, so a link made by an earlier case cannot cause a conflict or a
  // cycle in a later one.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkStore s;
    ASSERT_TRUE(s.e);
    s.memory("live");
    s.memory("dead", "default", "tombstoned");
    s.memory("merged", "default", "consolidated");
    s.memory("elsewhere", "work");
    auto r = link_core(*s.e, c.src, spec(c.dst, c.type));
    // A null message marks a case that must succeed; its kind is not looked at.
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->inserted);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(s.count("SELECT * FROM record_links"), 0u);
    EXPECT_EQ(s.count("SELECT * FROM oplog"), 0u);
  }
}

TEST(LinksSupersedes, NullStatusOfAnEndpointIsADatabaseError) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  s.memory("a");
  s.memory("b");
  // A status that cannot be read is reported as a failed read. It is not treated as a record that
  // is merely not live, which would be InvalidLinkEndpoints.
  s.exec("UPDATE memories SET consolidation_status = NULL WHERE rid = 'b'");
  auto r = link_core(*s.e, "a", spec("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
}

TEST(LinksSupersedes, ConflictAndCycle) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  for (const char* rid : {"A", "B", "C"}) s.memory(rid);
  auto ab = link_core(*s.e, "A", spec("B"));
  auto bc = link_core(*s.e, "B", spec("C"));
  ASSERT_TRUE(ab && bc);

  // A has no successor, so the conflict rule lets this through. The walk from the target then goes
  // A -> B -> C and meets the source C.
  auto cycle = link_core(*s.e, "C", spec("A"));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, ErrorKind::SupersedeCycle);
  EXPECT_EQ(cycle.error().message, "supersede cycle: linking C -> A would create a cycle");

  // A two-cycle: A has no successor, so no conflict, but B -> A closes A -> B.
  auto back = link_core(*s.e, "B", spec("A"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, ErrorKind::SupersedeCycle);
  EXPECT_EQ(back.error().message, "supersede cycle: linking B -> A would create a cycle");

  // No cycle would form here, since C supersedes nothing. The link is refused because B is already
  // the successor of C.
  auto conflict = link_core(*s.e, "A", spec("C"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::SupersedeConflict);
  EXPECT_EQ(conflict.error().message, "supersede conflict: C already has an active successor B (edge " +
                                          bc->link_id + "); dispute it or supersede the successor instead");
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 2u);
  // The refused links left no trace: B is superseded by A, C by B, and A, which has no successor,
  // is absent from the map.
  EXPECT_EQ(s.superseded({"A", "B", "C"}), (std::unordered_map<std::string, std::string>{{"B", "A"}, {"C", "B"}}));
}

TEST(LinksSupersedes, BrokenAndRetractedLinksNeitherConflictNorCloseCycles) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  for (const char* rid : {"A", "B", "C"}) s.memory(rid);
  s.raw_link("l-broken", "B", "A", 1, "selected", "broken_source_forgotten");
  s.raw_link("l-retracted", "C", "B", 2, "retracted");
  // B's only other successor is retracted (no conflict), and the edge B -> A that A -> B would
  // close into a cycle is broken (not walked).
  auto r = link_core(*s.e, "A", spec("B"));
  ASSERT_TRUE(r) << r.error().message;
  // C -> B is retracted, so B's only selected active successor is A now.
  EXPECT_EQ(s.superseded({"A", "B"}), (std::unordered_map<std::string, std::string>{{"B", "A"}}));
}

// A chain R0 -> R1 -> ... -> R(n-1), each superseding the next, and a new link from X to R0.
void chain(const LinkStore& s, int n) {
  std::string sql = "BEGIN;";
  for (int idx = 0; idx + 1 < n; ++idx)
    sql += "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, origin_actor) "
           "VALUES ('c" + std::to_string(idx) + "', 'R" + std::to_string(idx) + "', 'R" + std::to_string(idx + 1) +
           "', 'supersedes', 0, x'00', 'peer');";
  s.exec(sql + "COMMIT;");
}

TEST(LinksSupersedes, ChainLimit) {
  {
    LinkStore s;
    ASSERT_TRUE(s.e);
    s.memory("X");
    s.memory("R0");
    chain(s, 1002);  // the walk from R0 expands 1001 rids with R1001 still queued
    auto r = link_core(*s.e, "X", spec("R0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ChainLimitExceeded);
    EXPECT_EQ(r.error().message, "chain traversal limit (1000) exceeded walking from R0");
    auto w = s.e->lock_writer();
    // Asked directly, the walk reports the limit as an ordinary outcome; it is link_core that
    // turns it into an error.
    auto walk = supersedes_path_exists(w, "R0", "X");
    ASSERT_TRUE(walk);
    EXPECT_EQ(*walk, WalkOutcome::LimitReached);
    auto found = supersedes_path_exists(w, "R0", "R1001");  // reached before the limit test
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, WalkOutcome::PathFound);
  }
  {
    LinkStore s;
    ASSERT_TRUE(s.e);
    s.memory("X");
    s.memory("R0");
    // The longest chain that can still be linked to: the rids R0 to R1000, one fewer than in the
    // block above.
    chain(s, 1001);  // the queue runs empty after 1001 expansions
    auto r = link_core(*s.e, "X", spec("R0"));
    ASSERT_TRUE(r) << r.error().message;
  }
}

TEST(LinksWalk, Outcomes) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // The live supersedes edges are A -> B -> C only. The other three rows each leave that path and
  // break one condition: selection, status or type. The walk runs from source to target, so C does
  // not lead back to A.
  s.raw_link("l1", "A", "B", 1);
  s.raw_link("l2", "B", "C", 2);
  s.raw_link("l3", "C", "D", 3, "rejected_conflict");
  s.raw_link("l4", "B", "E", 4, "selected", "broken_target_forgotten");
  s.raw_link("l5", "B", "F", 5, "selected", "active", "supports");
  struct Case {
    const char* start;
    const char* sought;
    WalkOutcome want;
  };
  const Case kCases[] = {
      {"A", "C", WalkOutcome::PathFound},  {"C", "A", WalkOutcome::NoPath},
      {"A", "A", WalkOutcome::NoPath},     // the start itself is never compared
      {"A", "D", WalkOutcome::NoPath},     // rejected edges are not walked
      {"A", "E", WalkOutcome::NoPath},     // broken edges are not walked
      {"A", "F", WalkOutcome::NoPath},     // other types are not walked
      {"lonely", "A", WalkOutcome::NoPath},
  };
  auto w = s.e->lock_writer();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.start) + "->" + c.sought);
    auto r = supersedes_path_exists(w, c.start, c.sought);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

// --- reselection ---

TEST(LinksReselect, LatestCandidateWinsUnlessItClosesACycle) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> candidates;  // id, source, hlc
    std::vector<std::string> extra_edges;  // "id:source>target" selected supersedes edges
    std::optional<std::string> winner;
    std::vector<std::string> rejected;
  };
  // In the tie the ids are listed with l-b first, so l-b wins by its greater id and not by being
  // inserted last. In the cycle case l-b has the later clock, 20 against 10, but T already
  // supersedes S2, so S2 -> T would close a loop and the older l-a wins. When each candidate would
  // close a loop there is no winner, and the target is left without a successor.
  const std::vector<Case> kCases = {
      {"later_hlc_wins", {{"l-a", "S1", 10}, {"l-b", "S2", 20}}, {}, "l-b", {"l-a"}},
      {"equal_hlc_greater_id_wins", {{"l-b", "S1", 10}, {"l-a", "S2", 10}}, {}, "l-b", {"l-a"}},
      {"cycle_candidate_skipped", {{"l-a", "S1", 10}, {"l-b", "S2", 20}}, {"e1:T>S2"}, "l-a", {"l-b"}},
      {"every_candidate_cycles", {{"l-a", "S1", 10}}, {"e1:T>S1"}, std::nullopt, {"l-a"}},
      {"no_candidates", {}, {}, std::nullopt, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkStore s;
    ASSERT_TRUE(s.e);
    // The rows are all inserted as selected, so the target may start with two selected successors,
    // and the reselection has to bring that down to one.
    for (const auto& [id, src, hlc] : c.candidates) s.raw_link(id, src, "T", hlc);
    for (const std::string& edge : c.extra_edges) {
      // For "e1:T>S2" the colon is at 2 and the arrow at 4, which gives the id "e1", the source
      // "T" and the target "S2".
      auto colon = edge.find(':'), arrow = edge.find('>');
      s.raw_link(edge.substr(0, colon), edge.substr(colon + 1, arrow - colon - 1), edge.substr(arrow + 1), 1);
    }
    // Its clock of 99 is later than the others, so it would win if retracted rows took part.
    s.raw_link("l-gone", "S9", "T", 99, "retracted");  // never a candidate
    Reselection got;
    {
      // The inner block releases the writer lock before the checks below read the store again.
      auto w = s.e->lock_writer();
      auto r = reselect_supersedes_winner(w, "T");
      ASSERT_TRUE(r) << r.error().message;
      got = *r;
    }
    EXPECT_EQ(got.winner ? std::optional<std::string>(got.winner->link_id) : std::nullopt, c.winner);
    std::vector<std::string> rejected;
    // A loser must be both reported in the result and marked in its row.
    for (const auto& cand : got.rejected) {
      rejected.push_back(cand.link_id);
      EXPECT_EQ(s.selection_of(cand.link_id), "rejected_conflict");
    }
    EXPECT_EQ(rejected, c.rejected);
    if (c.winner) {
      EXPECT_EQ(s.selection_of(*c.winner), "selected");
    }
    EXPECT_EQ(s.selection_of("l-gone"), "retracted");
    // Counts the selected rows of the target directly, so a loser that was left selected but not
    // reported would show up here.
    EXPECT_EQ(s.count("SELECT * FROM record_links WHERE target_rid = 'T' AND selection_state = 'selected'"),
              c.winner ? 1u : 0u);
  }
}

// --- unlink ---

TEST(LinksUnlink, RetractingTheSuccessorPromotesTheRejectedCandidate) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  for (const char* rid : {"old", "new", "newer"}) s.memory(rid);
  // An older candidate that has already lost. Being rejected, it does not count as a successor, so
  // the link from "newer" below meets no conflict.
  s.raw_link("l-new", "new", "old", 10, "rejected_conflict");
  auto made = link_core(*s.e, "newer", spec("old"));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(s.superseded({"old"}).at("old"), "newer");

  // Retracting the selected link makes unlink choose again among the remaining candidates, and
  // l-new is the only one left.
  auto r = unlink(*s.e, "newer", "old", kSupersedes);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.selection_of(made->link_id), "retracted");
  EXPECT_EQ(s.selection_of("l-new"), "selected");
  EXPECT_EQ(s.superseded({"old"}).at("old"), "new");
  // One row logs the whole operation. Its target_rid column holds the link's source, "newer", and
  // the promotion of l-new is not mentioned in the payload.
  EXPECT_EQ(s.rows("SELECT target_rid, payload, applied FROM oplog WHERE op_type = 'unlink'"),
            std::vector<std::string>{
                "newer|{\"link_type\":\"supersedes\",\"source_rid\":\"newer\",\"target_rid\":\"old\"}|1"});

  // A second unlink, and an unlink of nothing, change and log nothing.
  auto again = unlink(*s.e, "newer", "old", kSupersedes);
  auto none = unlink(*s.e, "x", "y", kSupersedes);
  ASSERT_TRUE(again && none);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*none);
  EXPECT_EQ(s.count("SELECT * FROM oplog WHERE op_type = 'unlink'"), 1u);

  // Linking the pair again follows the rules of a new link: "old" has a selected successor now,
  // so the retracted row is not reported as a live link.
  auto relink = link_core(*s.e, "newer", spec("old"));
  ASSERT_FALSE(relink);
  EXPECT_EQ(relink.error().kind, ErrorKind::SupersedeConflict);
  EXPECT_EQ(s.selection_of(made->link_id), "retracted");
  EXPECT_EQ(s.superseded({"old"}).at("old"), "new");
}

TEST(LinksUnlink, RelinkAfterUnlinkReselectsTheRetractedRow) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  for (const char* rid : {"old", "newer"}) s.memory(rid);
  auto made = link_core(*s.e, "newer", spec("old"));
  ASSERT_TRUE(made) << made.error().message;
  auto r = unlink(*s.e, "newer", "old", kSupersedes);
  ASSERT_TRUE(r && *r);
  // The only candidate was retracted, so nothing is promoted and "old" has no successor at all.
  EXPECT_FALSE(s.superseded({"old"}).contains("old"));

  auto relink = link_core(*s.e, "newer", spec("old"));
  ASSERT_TRUE(relink) << relink.error().message;
  // The call reports an insertion although no row is added: the retracted row is selected again
  // under its old id. It is a real change, which is why the op log gets a second link entry while
  // the table keeps one row.
  EXPECT_TRUE(relink->inserted);
  EXPECT_EQ(relink->link_id, made->link_id);
  EXPECT_EQ(s.selection_of(made->link_id), "selected");
  EXPECT_EQ(s.superseded({"old"}).at("old"), "newer");
  EXPECT_EQ(s.count("SELECT * FROM oplog WHERE op_type = 'link'"), 2u);
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 1u);
  // Once live again, a further link of the pair changes nothing.
  auto again = link_core(*s.e, "newer", spec("old"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(s.count("SELECT * FROM oplog WHERE op_type = 'link'"), 2u);
}

TEST(LinksUnlink, BrokenSupersedesLinkCanBeRetracted) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // The row is already broken, yet unlink must still find it. Only its selection state changes;
  // the status goes on recording why it broke.
  s.raw_link("l1", "a", "b", 1, "selected", "broken_target_forgotten");
  auto r = unlink(*s.e, "a", "b", kSupersedes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.rows("SELECT status, selection_state FROM record_links"),
            std::vector<std::string>{"broken_target_forgotten|retracted"});
}

TEST(LinksUnlink, OtherTypesAreDeletedAndCanBeRelinked) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  auto first = link_core(*s.e, "a", spec("b", LinkType::custom("cites")));
  ASSERT_TRUE(first);
  // Custom names are compared exactly, so "Cites" matches nothing. That is reported as false, not
  // as an error.
  auto wrong_case = unlink(*s.e, "a", "b", LinkType::custom("Cites"));
  ASSERT_TRUE(wrong_case);
  EXPECT_FALSE(*wrong_case);
  // The parsed form "custom:cites" and LinkType::custom("cites") are the same type, so either one
  // finds the link.
  auto r = unlink(*s.e, "a", "b", parse_link_type("custom:cites"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // No retracted row is kept for these types, unlike supersedes.
  EXPECT_EQ(s.count("SELECT * FROM record_links"), 0u);
  EXPECT_EQ(s.rows("SELECT payload FROM oplog WHERE op_type = 'unlink'"),
            std::vector<std::string>{"{\"link_type\":\"custom:cites\",\"source_rid\":\"a\",\"target_rid\":\"b\"}"});
  auto second = link_core(*s.e, "a", spec("b", LinkType::custom("cites")));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->inserted);
  // The old row is gone, so linking again makes a new link with a new id.
  EXPECT_NE(second->link_id, first->link_id);
}

// The change, the reselection and the op-log row go together: a failed op-log insert leaves
// the link as it was, so no local change exists that a peer would never learn of.
TEST(LinksUnlink, FailedOpLogRowUndoesTheChange) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // Retracting q's supersedes link would promote this rejected one. The rollback therefore has two
  // row changes to undo, not just one.
  s.raw_link("l-rejected", "p", "t", 1, "rejected_conflict");
  s.raw_link("l-selected", "q", "t", 2);
  s.raw_link("l-other", "q", "t", 3, "selected", "active", "supports");
  s.exec("CREATE TRIGGER refuse_unlink BEFORE INSERT ON oplog_rows WHEN new.op_type = 'unlink' "
         "BEGIN SELECT RAISE(ABORT, 'oplog refused'); END");
  // The two types take different paths: supersedes is retracted and reselected, supports is
  // deleted. Both must be undone when the log row is refused.
  for (const LinkType& type : {kSupersedes, LinkType::named(LinkKind::Supports)}) {
    auto r = unlink(*s.e, "q", "t", type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
  }
  EXPECT_EQ(s.rows("SELECT link_id, selection_state FROM record_links ORDER BY link_id"),
            (std::vector<std::string>{"l-other|selected", "l-rejected|rejected_conflict", "l-selected|selected"}));
  auto w = s.e->lock_writer();
  EXPECT_FALSE(w->in_transaction());
}

// --- superseded_by_map ---

TEST(LinksSupersededBy, MapOverMoreRidsThanOneStatementCanBind) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // SQLite binds at most 32766 parameters to a statement by default, so 40000 rids cannot go into
  // a single one.
  constexpr int kRids = 40000;
  std::vector<std::string> rids;
  for (int idx = 0; idx < kRids; ++idx) rids.push_back("r" + std::to_string(idx));
  // The superseded rids lie at both ends of the list and on either side of 500 and 32766, where an
  // error at the border of a batch would lose or misplace an entry.
  const std::vector<int> superseded = {0, 499, 500, 501, 32765, 32766, 32767, kRids - 1};
  std::unordered_map<std::string, std::string> want;
  for (int idx : superseded) {
    s.raw_link("l" + std::to_string(idx), "succ" + std::to_string(idx), rids[static_cast<std::size_t>(idx)],
               static_cast<std::uint64_t>(idx));
    want[rids[static_cast<std::size_t>(idx)]] = "succ" + std::to_string(idx);
  }
  // Rows outside the projection, and a selected one whose target is not asked for.
  s.raw_link("x1", "s", "r10", 1, "rejected_conflict");
  s.raw_link("x2", "s", "r11", 1, "retracted");
  s.raw_link("x3", "s", "r12", 1, "selected", "broken_source_forgotten");
  s.raw_link("x4", "s", "r13", 1, "selected", "active", "supports");
  s.raw_link("x5", "s", "not-asked", 1);
  rids.push_back("r0");  // a duplicate changes nothing
  EXPECT_EQ(s.superseded(rids), want);
  // An empty list of rids gives an empty map, not an error.
  EXPECT_TRUE(s.superseded({}).empty());
}

// --- reification of the legacy metadata key ---

TEST(LinksReify, LinksLegacyKeysOnceAndSkipsTheRest) {
  // In the encrypted round the metadata is stored sealed, so the legacy key can be found only
  // after decryption. The results must be the same in both rounds.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    LinkStore s(encrypted);
    ASSERT_TRUE(s.e);
    s.memory("old1");
    s.memory("old2");
    // Only this record and the next one hold a usable key: a non-empty string at the top level
    // that names another record. Further keys beside it, like "x", do not matter.
    s.memory("new1", "default", "active", R"({"supersedes":"old1"})");
    s.memory("new2", "default", "active", R"({"supersedes":"old2","x":1})");
    // Linking this would fail with InvalidInput and stop the run, so a record that names itself
    // has to be passed over before any link is tried. The rows below are skipped for their shape:
    // a number, an empty string, an array at the top level and JSON cut off before its closing
    // brace.
    s.memory("self", "default", "active", R"({"supersedes":"self"})");
    s.memory("number", "default", "active", R"({"supersedes":7})");
    s.memory("empty", "default", "active", R"({"supersedes":""})");
    s.memory("array", "default", "active", R"([{"supersedes":"old1"}])");
    s.memory("broken", "default", "active", R"({"supersedes":"old1")");
    // Not active: never read (linking them would fail on the tombstone, or conflict with new1).
    s.memory("gone", "default", "tombstoned", R"({"supersedes":"old1"})");
    s.memory("merged", "default", "consolidated", R"({"supersedes":"old1"})");

    auto first = reify_supersedes_links(*s.e);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, 2u);
    EXPECT_EQ(s.superseded({"old1", "old2"}),
              (std::unordered_map<std::string, std::string>{{"old1", "new1"}, {"old2", "new2"}}));
    EXPECT_EQ(s.count("SELECT * FROM oplog WHERE op_type = 'link'"), 2u);

    auto second = reify_supersedes_links(*s.e);
    ASSERT_TRUE(second);
    // The count covers links that already exist, so a repeated run gives 2 again. The row counts
    // below show that it wrote nothing.
    EXPECT_EQ(*second, 2u);
    EXPECT_EQ(s.count("SELECT * FROM record_links"), 2u);
    EXPECT_EQ(s.count("SELECT * FROM oplog"), 2u);
  }
}

TEST(LinksReify, StopsAtTheFirstFailingRecord) {
  LinkStore s;
  ASSERT_TRUE(s.e);
  // The key is well formed but its target does not exist. That is not skipped like a malformed
  // key: the link error ends the run and reaches the caller.
  s.memory("dangling", "default", "active", R"({"supersedes":"nobody"})");
  auto r = reify_supersedes_links(*s.e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidLinkEndpoints);
  EXPECT_EQ(r.error().message, "invalid link endpoints: supersedes target nobody not found");

  LinkStore n;
  ASSERT_TRUE(n.e);
  n.memory("a", "default", "active", R"({"supersedes":"b"})");
  n.memory("b");
  // NULL metadata is a failed read, not an absent key. The record "a" has a valid link to make,
  // yet none may be written.
  n.exec("UPDATE memories SET metadata = NULL WHERE rid = 'b'");
  auto null_meta = reify_supersedes_links(*n.e);
  ASSERT_FALSE(null_meta);
  EXPECT_EQ(null_meta.error().kind, ErrorKind::Database);
  EXPECT_EQ(n.count("SELECT * FROM record_links"), 0u);  // the read fails before any link
}

}  // namespace
}  // namespace velmoradb
