/*
 * Covers how the store learns which words are alternatives to one another, such as mysql and
 * postgresql in databases. Members reach a category in two ways: learn_category_members takes
 * terms with a source, and reclassify_conflict compares the words of a conflict's two memories and
 * learns from those that differ. Sources are ranked, so a weaker one does not overwrite a stronger
 * one. Both paths log to oplog, and reclassification reads its own earlier entries there to notice
 * a pair that comes up again.
 */
#include "engine/conflicts/substitution.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/conflicts/conflict_reclassify.hpp"
#include "support/conflict_store.hpp"

namespace velmoradb {
namespace {

using testing_support::ConflictStore;

TEST(WordSet, SplitsTrimsAndLowerCases) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  // Results are sorted and free of duplicates, so three spellings of Next.js give one entry. Marks
  // are trimmed from the ends of a word, not from inside it: next.js and of_the stay whole, while
  // 100% becomes 100 and C++ becomes c. Lower-casing reaches beyond ASCII, as ÜBER shows.
  const Case kCases[] = {
      {"I moved from Postgres, to MySQL!", {"from", "i", "moved", "mysql", "postgres", "to"}},
      {"(Next.js), next.js and NEXT.JS", {"and", "next.js"}},
      {"  -- ... \t\n", {}},
      {"", {}},
      {"Größe ÜBER straße", {"größe", "straße", "über"}},
      {"100% of_the C++", {"100", "c", "of_the"}},
  };
  for (const Case& k : kCases) EXPECT_EQ(word_set(k.in), k.want) << k.in;
}

// Formats a category as name|status|conflict_mode|member_count. Failure is reported with EXPECT
// because the fatal ASSERT macros need a function that returns void.
std::vector<std::string> category_rows(VelmoraDB& e) {
  auto cats = substitution_categories(e);
  EXPECT_TRUE(cats) << cats.error().message;
  std::vector<std::string> out;
  for (const SubstitutionCategory& c : *cats)
    out.push_back(c.name + "|" + c.status + "|" + c.conflict_mode + "|" + std::to_string(c.member_count));
  return out;
}

TEST(SubstitutionCategories, AFreshStoreListsTheBuiltInSet) {
  ConflictStore s;
  EXPECT_EQ(category_rows(*s.e),
            (std::vector<std::string>{
                "cloud_providers|active|exclusive|8", "databases|active|exclusive|15", "editors_tools|active|exclusive|6",
                "frameworks|active|exclusive|12", "infrastructure|active|exclusive|8", "llm_providers|active|exclusive|6",
                "programming_languages|active|exclusive|15", "roles|active|exclusive|10"}));
  auto members = substitution_members(*s.e, "databases");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 15u);
  EXPECT_EQ(members->front().token_normalized, "cassandra");
  EXPECT_EQ(members->back().token_normalized, "supabase");
  for (const SubstitutionMember& m : *members) {
    EXPECT_EQ(m.confidence, 0.95);
    EXPECT_EQ(m.source, "seed");
    EXPECT_EQ(m.status, "active");
    EXPECT_EQ(m.category_name, "databases");
  }
  // An unknown name gives an empty list here, whereas reset_category_to_seed treats it as an
  // error.
  auto none = substitution_members(*s.e, "no such category");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SubstitutionCategories, LearningRespectsSourceRanks) {
  ConflictStore s;
  struct Step {
    const char* name;
    const char* term;
    double confidence;
    const char* source;
    std::uint64_t want_added;
    std::string want_row;  // token_normalized|token_display|confidence|source|status of the term's row
  };
  // The steps build on one store. Postgres starts pending at 0.7, and a second suggestion at 0.9
  // does not raise it. Confirmation makes the same row active; the later POSTGRES suggestion finds
  // that row by its lower-case form but ranks too low to change it. The built-in postgresql
  // outranks even a confirmation. The Redis term with blanks is not trimmed, so it gets a row
  // beside the seeded redis.
  const Step kSteps[] = {
      {"suggested", "Postgres", 0.7, "llm_suggested", 1, "postgres|Postgres|0.7|llm_suggested|pending"},
      {"suggested again", "Postgres", 0.9, "llm_suggested", 0, "postgres|Postgres|0.7|llm_suggested|pending"},
      {"confirmed", "Postgres", 0.7, "user_confirmed", 0, "postgres|Postgres|0.7|user_confirmed|active"},
      {"suggested after confirmation", "POSTGRES", 0.1, "llm_suggested", 0, "postgres|Postgres|0.7|user_confirmed|active"},
      {"a built-in term", "PostgreSQL", 0.5, "user_confirmed", 0, "postgresql|PostgreSQL|0.95|seed|active"},
      {"blanks are kept", " Redis ", 0.5, "llm_suggested", 1, " redis | Redis |0.5|llm_suggested|pending"},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.name);
    auto added = learn_category_members(*s.e, "databases", {{k.term, k.confidence}}, k.source);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, k.want_added);
    EXPECT_EQ(s.one("SELECT token_normalized || '|' || token_display || '|' || confidence || '|' || source || '|' || "
                    "status FROM substitution_members WHERE category_id = 'seed_databases' AND token_normalized = '" +
                    std::string(k.want_row.substr(0, k.want_row.find('|'))) + "'"),
              k.want_row);
  }
  // Fifteen built-in members plus the confirmed postgres make 16; the redis row with blanks is
  // still pending.
  EXPECT_EQ(category_rows(*s.e)[1], "databases|active|exclusive|16") << "only the confirmed member counts";
  // One member_add entry is written for each call, even for the four that added no row.
  EXPECT_EQ(s.ops("member_add"), std::to_string(std::size(kSteps)));
  EXPECT_EQ(s.ops("category_create"), "0");

  // Removes both learned rows, the active postgres and the pending redis with blanks, so the
  // status does not protect a row from a reset.
  auto removed = reset_category_to_seed(*s.e, "databases");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(category_rows(*s.e)[1], "databases|active|exclusive|15");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM substitution_members WHERE category_id = 'seed_databases'"), "15");
}

// "seed" marks the store's own built-in rows: a caller that could write it would make a member
// no later correction can overwrite and no reset can remove.
TEST(SubstitutionCategories, CallersCannotWriteAsTheSeedOrOutOfRange) {
  ConflictStore s;
  const std::string ops_before = s.one("SELECT COUNT(*) FROM oplog");
  struct Case {
    const char* name;
    std::vector<LearnedTerm> members;
    const char* source;
  };
  // In the third case the first term is valid and the second is not, so the whole list must be
  // checked before the first write. NaN compares false with any bound, so a test for values below
  // 0 or above 1 would let it through.
  const Case kCases[] = {{"seed source", {{"Postgres", 0.7}}, "seed"},
                         {"other source", {{"Postgres", 0.7}}, "admin"},
                         {"confidence above 1", {{"a", 0.5}, {"b", 1.5}}, "llm_suggested"},
                         {"NaN confidence", {{"a", std::nan("")}}, "llm_suggested"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto added = learn_category_members(*s.e, "new_category", k.members, k.source);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog"), ops_before);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM substitution_categories WHERE name = 'new_category'"), "0");
}

TEST(SubstitutionCategories, ANewCategoryAndItsReset) {
  ConflictStore s;
  // Kafka and kafka share one lookup form, so three terms are submitted and two rows added; the
  // log entry keeps both numbers.
  auto added = learn_category_members(*s.e, "queues", {{"Kafka", 0.8}, {"RabbitMQ", 0.8}, {"kafka", 0.9}}, "user_confirmed");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 2u) << "a term repeated in another case is one member";
  EXPECT_EQ(s.rows("SELECT op_type FROM oplog WHERE op_type IN ('category_create', 'member_add') ORDER BY hlc"),
            (std::vector<std::string>{"category_create", "member_add"}));
  const auto add = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'member_add'"));
  EXPECT_EQ(add["members_added"], 2);
  EXPECT_EQ(add["total_submitted"], 3);
  EXPECT_EQ(s.one("SELECT length(id) || '|' || status FROM substitution_categories WHERE name = 'queues'"), "36|active");
  auto empty = learn_category_members(*s.e, "empty", {}, "llm_suggested");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  auto removed = reset_category_to_seed(*s.e, "queues");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  // This count takes members of any status, so 0 means that the rows were deleted, not just
  // retired. The category row itself survives the reset.
  EXPECT_EQ(s.one("SELECT member_count FROM (SELECT c.name, (SELECT COUNT(*) FROM substitution_members m WHERE "
                  "m.category_id = c.id) AS member_count FROM substitution_categories c) WHERE name = 'queues'"),
            "0");
  const std::string resets = s.ops("category_reset");
  auto unknown = reset_category_to_seed(*s.e, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "memory not found: category: nope");
  EXPECT_EQ(s.ops("category_reset"), resets);
}

// --- reclassification ---

struct Reclassified {
  // Kept across calls to run, so a later run sees the log entries and members that earlier ones
  // left.
  ConflictStore s;
  // Stores both texts as memories, opens a minor conflict between them and reclassifies it. The
  // argument order decides which text is side a and which is side b.
  Result<ReclassifyOutcome> run(const std::string& text_a, const std::string& text_b, const std::string& new_type) {
    const std::string a = s.mem(text_a);
    const std::string b = s.mem(text_b);
    const Conflict c = s.conflict(ConflictType::Minor, a, b);
    return reclassify_conflict(*s.e, c.conflict_id, new_type);
  }
};

// Sorted so that tests do not depend on the order of learning; "old" marks a member whose row
// existed before the call.
std::vector<std::string> learned(const ReclassifyOutcome& o) {
  std::vector<std::string> out;
  for (const LearnedMember& m : o.learned_members)
    out.push_back(m.token + "|" + m.category_name + "|" + (m.is_new ? "new" : "old"));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Reclassify, BothSidesInOneCategoryArePromoted) {
  Reclassified r;
  // The sentences differ in one word each, leaving {mysql} and {postgresql}. Both are already in
  // databases, so no row is added; their confidence rises from 0.95 to 1.0 while the source stays
  // seed.
  auto out = r.run("The main service moved to MySQL last week", "The main service moved to PostgreSQL last week",
                   "preference");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->old_type, "minor");
  EXPECT_EQ(out->new_type, "preference");
  EXPECT_EQ(learned(*out), (std::vector<std::string>{"mysql|databases|old", "postgresql|databases|old"}));
  EXPECT_FALSE(out->category_created);
  EXPECT_EQ(r.s.rows("SELECT token_normalized || '|' || confidence || '|' || source FROM substitution_members WHERE "
                     "token_normalized IN ('mysql', 'postgresql') ORDER BY 1"),
            (std::vector<std::string>{"mysql|1.0|seed", "postgresql|1.0|seed"}));
  EXPECT_EQ(r.s.one("SELECT conflict_type || '|' || priority FROM conflicts"), "preference|high");
  const auto p = nlohmann::json::parse(r.s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify'"));
  EXPECT_EQ(p["diff_a"], nlohmann::json::array({"mysql"}));
  EXPECT_EQ(p["diff_b"], nlohmann::json::array({"postgresql"}));
  EXPECT_EQ(p["category_created"], nullptr);
  EXPECT_EQ(p["learned_members"].size(), 2u);
}

TEST(Reclassify, ASingleUnknownWordJoinsTheOtherSidesCategory) {
  struct Case {
    const char* name;
    const char* text_b;
    std::vector<std::string> want;
  };
  // Hetzner is the known side. In the first two cases fly is the one candidate left, as io is too
  // short to count, so it joins the same category. With fly and render both left over the choice
  // is unclear, and nothing is learned.
  const Case kCases[] = {{"one candidate", "deploys go to Fly", {"fly|cloud_providers|new"}},
                         {"a short word is no candidate", "deploys go to Fly io", {"fly|cloud_providers|new"}},
                         {"two candidates", "deploys go to Fly render", {}}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Reclassified r;
    auto out = r.run("deploys go to Hetzner", k.text_b, "temporal");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(learned(*out), k.want);
    if (!k.want.empty()) {
      EXPECT_EQ(r.s.one("SELECT source || '|' || confidence || '|' || status || '|' || length(id) FROM "
                        "substitution_members WHERE token_normalized = 'fly'"),
                "user_confirmed|1.0|active|36");
    }
  }
}

TEST(Reclassify, APendingMemberIsACandidateAndIsConfirmed) {
  Reclassified r;
  // The pending row is upgraded in place, so it is reported as old. Its display form changes from
  // Fly to fly, since the word now comes from the lower-cased word set.
  ASSERT_TRUE(learn_category_members(*r.s.e, "cloud_providers", {{"Fly", 0.4}}, "llm_suggested"));
  auto out = r.run("deploys go to Hetzner", "deploys go to Fly", "minor");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(learned(*out), std::vector<std::string>{"fly|cloud_providers|old"});
  EXPECT_EQ(r.s.one("SELECT token_display || '|' || source || '|' || confidence || '|' || status FROM "
                    "substitution_members WHERE token_normalized = 'fly'"),
            "fly|user_confirmed|1.0|active");
}

TEST(Reclassify, ARepeatedPairBecomesAProvisionalCategory) {
  Reclassified r;
  // The first run logs the pair and learns nothing. The second finds that entry and creates a
  // category named after side a, then side b. The third finds both words as members already, so it
  // creates nothing.
  auto first = r.run("I live in Berlin", "I live in Munich", "minor");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->learned_members.empty());
  auto second = r.run("I live in Berlin", "I live in Munich", "minor");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->category_created, "learned_berlin_munich");
  EXPECT_EQ(learned(*second),
            (std::vector<std::string>{"berlin|learned_berlin_munich|new", "munich|learned_berlin_munich|new"}));
  EXPECT_EQ(r.s.one("SELECT status FROM substitution_categories WHERE name = 'learned_berlin_munich'"), "provisional");
  auto third = r.run("I live in Berlin", "I live in Munich", "minor");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->category_created);
  EXPECT_EQ(learned(*third),
            (std::vector<std::string>{"berlin|learned_berlin_munich|old", "munich|learned_berlin_munich|old"}));

  Reclassified swapped;
  ASSERT_TRUE(swapped.run("I live in Munich", "I live in Berlin", "minor"));
  auto named = swapped.run("I live in Munich", "I live in Berlin", "minor");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->category_created, "learned_munich_berlin");

  // The sides differ by {berlin, office} and {munich}. Two words against one make no clear pair,
  // so repeating the conflict does not create a category.
  Reclassified two_words;
  ASSERT_TRUE(two_words.run("Berlin office", "Munich", "minor"));
  auto none = two_words.run("Berlin office", "Munich", "minor");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->learned_members.empty());
}

// Words are matched whole: a "%" in one memory's text does not make every earlier difference
// look like the same pair.
TEST(Reclassify, WildcardCharactersInWordsMatchOnlyThemselves) {
  Reclassified r;
  ASSERT_TRUE(r.run("I live in Berlin", "I live in Munich", "minor"));
  EXPECT_EQ(count_reclassify_ops_for_pair(*r.s.e, "berlin", "munich"), 1u);
  // Read as LIKE patterns, b% with % and berl_n with munich would match the logged pair, and erli
  // is a part of berlin; all three must count 0.
  EXPECT_EQ(count_reclassify_ops_for_pair(*r.s.e, "b%", "%"), 0u);
  EXPECT_EQ(count_reclassify_ops_for_pair(*r.s.e, "berl_n", "munich"), 0u);
  EXPECT_EQ(count_reclassify_ops_for_pair(*r.s.e, "erli", "munich"), 0u);
  // As patterns, b%%n fits berlin and m_n_ch fits munich. Taken as plain words this pair is new,
  // so no category may be created.
  auto out = r.run("I live in b%%n", "I live in m_n_ch", "minor");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->category_created);
}

TEST(Reclassify, OnAnEncryptedStoreTheCountReadsTheSealedPayloads) {
  // With encrypted payloads the words cannot be matched by SQL on the stored column, yet the count
  // and the second run must give the same answers as on a plain store.
  Reclassified r{ConflictStore(true)};
  ASSERT_TRUE(r.run("I live in Berlin", "I live in Munich", "minor"));
  EXPECT_EQ(count_reclassify_ops_for_pair(*r.s.e, "berlin", "munich"), 1u);
  auto second = r.run("I live in Berlin", "I live in Munich", "minor");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->category_created, "learned_berlin_munich");
}

TEST(Reclassify, TypesAndPrioritiesAndMissingMemories) {
  struct Case {
    const char* type;
    const char* priority;
  };
  // The type is stored as given. The empty string and the capitalised Preference match no known
  // name and get priority low, so the comparison is exact.
  const Case kCases[] = {{"preference", "high"}, {"identity_fact", "critical"}, {"consolidation", "medium"},
                         {"temporal", "high"},   {"minor", "low"},            {"", "low"},
                         {"Preference", "low"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.type);
    ConflictStore s;
    // Neither id was stored as a memory. Reclassification still succeeds, with empty differences
    // and nothing learned.
    const Conflict c = s.conflict(ConflictType::IdentityFact, "gone-a", "gone-b");
    // Set before the call to show that a new type and priority do not reopen a settled conflict.
    s.exec("UPDATE conflicts SET status = 'resolved'");
    auto out = reclassify_conflict(*s.e, c.conflict_id, k.type);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->old_type, "identity_fact");
    EXPECT_EQ(out->new_type, k.type);
    EXPECT_TRUE(out->learned_members.empty());
    EXPECT_EQ(s.one("SELECT conflict_type || '|' || priority || '|' || status FROM conflicts"),
              std::string(k.type) + "|" + k.priority + "|resolved");
    EXPECT_EQ(s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify'"),
              fmt::format("{{\"category_created\":null,\"conflict_id\":\"{}\",\"diff_a\":[],\"diff_b\":[],"
                          "\"learned_members\":[],\"new_type\":\"{}\",\"old_type\":\"identity_fact\"}}",
                          c.conflict_id, k.type));
  }
  ConflictStore s;
  // An unknown conflict id is an error, and no conflict_reclassify entry is logged for it.
  auto unknown = reclassify_conflict(*s.e, "nope", "minor");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "memory not found: conflict: nope");
  EXPECT_EQ(s.ops("conflict_reclassify"), "0");
}

}  // namespace
}  // namespace velmoradb
