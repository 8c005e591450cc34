/*
 * Checks how links between records are listed, how recall follows them to bring in further
 * records, and how a new memory and its links are stored in one call. Each test builds its own
 * store, adds records, ties them with links and then compares what the calls return, often
 * together with row counts read by SQL. States such as a lost selection, a tombstone or an open
 * conflict are written by SQL after the records exist, so the order of the steps in a test
 * matters.
 */
#include "engine/lifecycle/linked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lifecycle/forget.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

const LinkType kContradicts = LinkType::named(LinkKind::Contradicts);
const LinkType kSupports = LinkType::named(LinkKind::Supports);
const LinkType kSupersedes = LinkType::named(LinkKind::Supersedes);
const LinkType kDerived = LinkType::named(LinkKind::DerivedFrom);

// Flattens each record to "rid:type:direction", so one vector comparison checks the records, their
// order, their link types and their directions at once.
std::vector<std::string> others(const std::vector<LinkedRecord>& ls) {
  std::vector<std::string> out;
  for (const LinkedRecord& l : ls) out.push_back(l.rid + ":" + l.link_type + ":" + l.direction);
  return out;
}

TEST(LinkedRecords, ContradictsIsListedFromBothSides) {
  LifecycleStore s;
  const std::string a = s.add("a"), b = s.add("b");
  ASSERT_TRUE(link(*s.e, a, LinkSpec{b, kContradicts}));
  struct Case {
    const char* name;
    std::string rid;
    LinkDirection dir;
    std::optional<LinkType> type;
    std::vector<std::string> want;
  };
  // The single stored row runs a -> b. Asking b for outbound links still returns it, because
  // contradicts holds both ways, while the direction text keeps the stored orientation: inbound
  // seen from b, outbound seen from a. Asking for both directions must not list the row twice, and
  // an unknown rid gives an empty list, not an error.
  const Case kCases[] = {
      {"b_outbound", b, LinkDirection::Outbound, std::nullopt, {a + ":contradicts:inbound"}},
      {"a_inbound", a, LinkDirection::Inbound, std::nullopt, {b + ":contradicts:outbound"}},
      {"b_both_once", b, LinkDirection::Both, std::nullopt, {a + ":contradicts:inbound"}},
      {"b_outbound_supports", b, LinkDirection::Outbound, kSupports, {}},
      {"b_outbound_contradicts", b, LinkDirection::Outbound, kContradicts, {a + ":contradicts:inbound"}},
      {"unknown", "nobody", LinkDirection::Both, std::nullopt, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = linked_records(*s.e, c.rid, c.dir, c.type);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(others(*got), c.want);
  }
}

TEST(LinkedRecords, BrokenAndUnselectedLinksAreNotListed) {
  LifecycleStore s;
  const std::string a = s.add("a"), b = s.add("b"), c = s.add("c");
  ASSERT_TRUE(link(*s.e, a, LinkSpec{b, kSupports}));
  ASSERT_TRUE(link(*s.e, a, LinkSpec{c, kSupports}));
  // The two links drop out for different reasons: a -> c loses its selection here, while a -> b
  // loses its target through forget below.
  s.exec("UPDATE record_links SET selection_state = 'rejected_conflict' WHERE target_rid = '" + c + "'");
  ASSERT_TRUE(forget(*s.e, b));
  auto got = linked_records(*s.e, a, LinkDirection::Both, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// A store whose episodic recall finds only `parent`; `child` is semantic, so only the link
// expansion (which applies no type filter) can bring it in.
struct RecallStore {
  LifecycleStore s;
  std::string parent, child;
  std::vector<float> query = {1.0f, 1.0f, 0.5f, 0.25f};  // the first record's vector
  RecallStore() {
    parent = s.add("parent");
    child = s.add("child", [](RecordInput& in) { in.memory_type = "semantic"; });
  }
  RecallQuery episodic(std::uint64_t top_k) const {
    RecallQuery q = RecallQuery::make(query, top_k);
    q.skip_reinforce = true;
    // The parent passes this filter because add gives a record the episodic type unless told
    // otherwise; the child was stored as semantic and fails it.
    q.memory_type = "episodic";
    return q;
  }
};

TEST(RecallWithLinks, DerivedFromParentAddsTheLinkedRecordAtAQuarterOfWeightTimesScore) {
  RecallStore f;
  ASSERT_TRUE(link(*f.s.e, f.parent, LinkSpec{f.child, kDerived}));
  // There is one link to follow, so a limit of 5 must give the same two results as a limit of 1.
  for (std::uint64_t expand : {1u, 5u}) {
    SCOPED_TRACE(expand);
    auto both = recall_with_links(*f.s.e, f.episodic(2), expand);
    ASSERT_TRUE(both) << both.error().message;
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[0].rid, f.parent);
    const RecallResult& linked = (*both)[1];
    EXPECT_EQ(linked.rid, f.child);
    // The weight of derived_from is 0.6, so a parent that scores 0.8 gives its child 0.6 * 0.8 *
    // 0.25 = 0.12. The tolerance allows for the factors being multiplied in another order.
    EXPECT_NEAR(linked.score, 0.6 * (*both)[0].score * 0.25, 1e-12);
    // The child was not matched by its vector, so its whole score is booked as graph proximity and
    // its similarity stays zero.
    EXPECT_EQ(linked.scores.graph_proximity, linked.score);
    EXPECT_EQ(linked.scores.similarity, 0.0);
    EXPECT_EQ(linked.why_retrieved, (std::vector<std::string>{"linked via derived_from from " + f.parent}));
    EXPECT_EQ(linked.text, "child");
  }
  // expand_links 0 is plain recall.
  auto plain = recall_with_links(*f.s.e, f.episodic(2), 0);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  // A namespace the linked record is not in keeps it out; a tombstoned one is never added.
  RecallQuery other_ns = f.episodic(2);
  other_ns.namespace_ = "default";
  // Only the child moves. The parent stays in "default" and is the one result left.
  f.s.exec("UPDATE memories SET namespace = 'elsewhere' WHERE rid = '" + f.child + "'");
  auto filtered = recall_with_links(*f.s.e, other_ns, 1);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
  // This query sets no namespace, so the tombstone alone has to keep the child out.
  f.s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + f.child + "'");
  auto gone = recall_with_links(*f.s.e, f.episodic(2), 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), 1u);
  // With no room for results, expansion must not add any of its own.
  auto zero = recall_with_links(*f.s.e, f.episodic(0), 1);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
}

TEST(RecallWithLinks, SupersededResultIsDemotedByHalf) {
  testing_support::FixedClock clock(1'800'000'000.0);  // both recalls score at one instant
  RecallStore f;
  ASSERT_TRUE(set_status_read_policy(*f.s.e, false));  // superseded records stay eligible
  // The child is the source and the parent the target, so the parent, which recall finds by
  // itself, is the superseded one.
  ASSERT_TRUE(link(*f.s.e, f.child, LinkSpec{f.parent, kSupersedes}));
  auto plain = recall_with_links(*f.s.e, f.episodic(1), 0);
  ASSERT_TRUE(plain && plain->size() == 1);
  // There is one slot, and the parent must keep it. Its score is halved, say from 0.8 to 0.4,
  // while a record linked from it would earn at most a quarter, 0.2.
  auto demoted = recall_with_links(*f.s.e, f.episodic(1), 1);
  ASSERT_TRUE(demoted && demoted->size() == 1);
  EXPECT_EQ(demoted->front().rid, f.parent);
  EXPECT_DOUBLE_EQ(demoted->front().score, plain->front().score * 0.5);
  EXPECT_EQ(demoted->front().why_retrieved.back(), "demoted: superseded by a newer record");
}

// A record reached over a link is served beside recall's own results and tells the same truth
// about itself: the record a supersedes link points at is superseded, and an open conflict
// naming it is noted, as recall notes them.
TEST(RecallWithLinks, ALinkedRecordKeepsItsSupersededStatusAndDisputes) {
  RecallStore f;
  // Semantic like the child, so the rival can also enter the results only over its link.
  const std::string rival = f.s.add("rival", [](RecordInput& in) { in.memory_type = "semantic"; });
  // The parent supersedes the child here, the reverse of the demotion test, so the warning belongs
  // on the linked record and not on the recalled one.
  ASSERT_TRUE(link(*f.s.e, f.parent, LinkSpec{f.child, kSupersedes}));
  ASSERT_TRUE(link(*f.s.e, f.parent, LinkSpec{rival, kDerived}));
  // The other side of the conflict, "someone", was never added as a record, so the note has to
  // work from the rid in the conflict row alone.
  f.s.exec("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, detected_at, "
           "detected_by, detection_reason, hlc, origin_actor) VALUES ('k1', 'contradiction', 'high', 'open', '" +
           rival + "', 'someone', 0, 'test', 'why', x'00', 'local')");
  auto got = recall_with_links(*f.s.e, f.episodic(3), 1);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].rid, f.parent);
  EXPECT_FALSE((*got)[0].superseded);
  // Records are matched by rid because the order of the two linked ones is not part of what is
  // checked.
  for (const RecallResult& r : *got) {
    SCOPED_TRACE(r.rid);
    if (r.rid == f.child) {
      EXPECT_TRUE(r.superseded);
      EXPECT_EQ(r.superseded_by, f.parent);
      // The whole list is compared, so the link reason must come first and the warning second,
      // with nothing else between or after them.
      EXPECT_EQ(r.why_retrieved, (std::vector<std::string>{
                                     "linked via supersedes from " + f.parent,
                                     "\u26a0 superseded by a newer record \u2014 likely outdated"}));
      EXPECT_TRUE(r.disputed_with.empty());
    } else if (r.rid == rival) {
      EXPECT_FALSE(r.superseded);
      EXPECT_EQ(r.superseded_by, std::nullopt);
      EXPECT_EQ(r.disputed_with, std::vector<std::string>{"someone"});
      EXPECT_EQ(r.why_retrieved.back(),
                "\u26a0 unresolved high conflict (contradiction) with someone \u2014 verify before relying");
    }
  }
}

TEST(RecordWithLinks, AnInvalidLinkLeavesNothingAndARetryRecordsOnce) {
  LifecycleStore s;
  // The new record does not go into namespace "x", so a supersedes link to this one would cross
  // namespaces.
  const std::string target = s.add("target"), other = s.add("other", [](RecordInput& in) { in.namespace_ = "x"; });
  RecordInput in;
  in.text = "new memory";
  in.embedding = {0.3f, 0.3f, 0.3f, 0.3f};
  struct Case {
    const char* name;
    LinkSpec bad;
    ErrorKind kind;
  };
  const Case kCases[] = {
      {"empty_target", LinkSpec{"", kSupports}, ErrorKind::InvalidInput},
      {"missing_supersedes_target", LinkSpec{"missing", kSupersedes}, ErrorKind::InvalidLinkEndpoints},
      {"other_namespace", LinkSpec{other, kSupersedes}, ErrorKind::InvalidLinkEndpoints},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The bad spec sits between two good ones. Code that wrote as it went would already have
    // stored the memory and the first link when it failed.
    auto r = record_with_links(*s.e, in, {LinkSpec{target, kSupports}, c.bad, LinkSpec{target, kDerived}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // The two rows are the target and the other record added above.
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories"), "2");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_links"), "0");
  }
  // The same input succeeds once the bad spec is gone. The two links share a target but differ in
  // type, so both are stored.
  auto ok = record_with_links(*s.e, in, {LinkSpec{target, kSupports}, LinkSpec{target, kSupersedes}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories"), "3");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_links WHERE source_rid = '" + *ok + "'"), "2");
  // The target now has a successor: a second supersedes is refused before anything is written.
  auto conflict = record_with_links(*s.e, in, {LinkSpec{target, kSupersedes}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::SupersedeConflict);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories"), "3");
}

TEST(RecordWithLinksPartial, OutcomePerSpec) {
  LifecycleStore s;
  const std::string target = s.add("target");
  RecordInput in;
  in.text = "new memory";
  in.embedding = {0.3f, 0.3f, 0.3f, 0.3f};
  // A good spec, its exact duplicate and an invalid one. Unlike record_with_links, a failing spec
  // here does not fail the call.
  auto r = record_with_links_partial(*s.e, in, {LinkSpec{target, kSupports}, LinkSpec{target, kSupports},
                                                LinkSpec{"", kSupports}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->second.size(), 3u);
  // Outcomes stand in the order of the specs, so index 1 is the duplicate and index 2 the empty
  // target.
  EXPECT_EQ(r->second[0].result, LinkResult::Inserted);
  EXPECT_EQ(r->second[1].result, LinkResult::AlreadyExists);
  EXPECT_EQ(r->second[2].result, LinkResult::Failed);
  EXPECT_EQ(r->second[2].error, "invalid input: link: target_rid must be non-empty");
  EXPECT_EQ(r->second[0].link_type, "supports");
  auto empty = record_with_links_partial(*s.e, in, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->second.empty());
}

}  // namespace
}  // namespace velmoradb
