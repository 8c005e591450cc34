/*
 * Exercises the pass that cuts long episodic memories into smaller semantic ones, then reads the
 * result back from its report, the database, the metadata cache and the captured log. Most cases
 * build a SplitStore, add episodes through it and call split_oversized_episodes with a dry-run
 * flag and a minimum length. The fixture's embedder shares an atomic flag with the test, so a test
 * can make the encoding of one chosen piece fail and later let it succeed. Other cases attach
 * their own embedder, or none, to reach an episode changed during the pass and one that cannot be
 * encoded.
 */
#include "engine/background/maintenance_split.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/datetext.hpp"
#include "base/diag.hpp"
#include "engine/background/materializer.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// Fails every encoding of a text that holds `poison` while `armed` is set; otherwise the fake.
class FlakyEmbedder final : public Embedder {
 public:
  // The flag is held by reference, so arming it after the embedder has been handed to the engine
  // still takes effect. Whoever owns the flag must keep it alive for as long as texts are encoded.
  FlakyEmbedder(std::string poison, std::atomic<bool>& armed) : inner_(spec()), poison_(std::move(poison)), armed_(armed) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    if (armed_.load() && text.find(poison_) != std::string_view::npos) return embed_fail("flaky");
    return inner_.embed(text);
  }
  // The poison is not looked for here: a batch encoding succeeds even while the flag is set. A
  // test that needs a failure depends on the text going through embed().
  EmbedResult<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override {
    return inner_.embed_batch(texts);
  }
  std::size_t dim() const override { return inner_.dim(); }
  std::optional<std::string> digest() const override { return inner_.digest(); }
  std::optional<std::string> name() const override { return inner_.name(); }

 private:
  // Static because the constructor calls it while initialising inner_, before the other members
  // exist. The dimension is the lifecycle store's own, so the vectors fit its engine.
  static testing::FakeEmbedderSpec spec() {
    testing::FakeEmbedderSpec s;
    s.dim = testing_support::kLifecycleDim;
    return s;
  }
  testing::FakeEmbedder inner_;
  std::string poison_;
  std::atomic<bool>& armed_;
};

// `n` sentences of about 150 bytes: no two fit one 280-byte piece, so each is a piece.
std::string long_sentences(int n) {
  std::string out;
  for (int idx = 0; idx < n; ++idx) {
    // With a one-digit number the opening is 16 bytes, and fifteen additions of 9 bytes bring it
    // to 151. Two such sentences with their stops and a space pass 300 bytes, well over a 280-byte
    // piece.
    std::string sentence = "Fact number " + std::to_string(idx) + " is";
    while (sentence.size() < 150) sentence += " recorded";
    out += sentence + ". ";
  }
  return out;
}

// A sentence padded past 140 bytes, so that no two of them share one 280-byte piece.
std::string wide(std::string sentence) {
  while (sentence.size() < 150) sentence += " and so on";
  return sentence + ".";
}

// A lifecycle store whose embedder can be made to fail on demand. Failures start only when a test
// sets armed, so episodes can be stored first and the fault switched on just for the split.
struct SplitStore {
  LifecycleStore s;
  std::atomic<bool> armed{false};
  // The default poison is a control byte that none of the test texts contain. The check is an
  // EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit SplitStore(const std::string& poison = "\x01") {
    auto r = set_embedder(*s.e, std::make_unique<FlakyEmbedder>(poison, armed));
    EXPECT_TRUE(r) << r.error().message;
  }
  // The default importance of 0.9 lies above the 0.7 a child may get, so the cap shows. Half-life,
  // namespace and domain get distinctive values so that a child that fails to inherit them is
  // noticed.
  std::string episode(const std::string& text, double importance = 0.9) {
    return s.add(text, [&](RecordInput& in) {
      in.memory_type = "episodic";
      in.importance = importance;
      in.half_life = 1234.0;
      in.namespace_ = "work";
      in.domain = "ops";
    });
  }
  std::string status(const std::string& rid) { return s.one("SELECT consolidation_status FROM memories WHERE rid = '" + rid + "'"); }
};

// The joining space counts towards the limit: 60 + 1 + 59 is exactly 120 bytes and stays one
// piece, while 60 + 1 + 60 is 121 and becomes two.
TEST(SplitSentences, PackingAtTheByteLimit) {
  const std::string s60 = std::string(59, 'a') + ".";
  const std::string s59 = std::string(58, 'b') + ".";
  EXPECT_EQ(split_sentences(s60 + " " + s59, 120, 60), std::vector<std::string>{s60 + " " + s59});
  EXPECT_EQ(split_sentences(s60 + " " + s60, 120, 60), (std::vector<std::string>{s60, s60}));
}

TEST(EpisodeSplit, ChildrenCarryTheirParentsFields) {
  SplitStore f;
  const std::string first = wide("Alice moved to Berlin with her cat and two bikes");
  const std::string second = wide("She started a new job at the lab soon after");
  const std::string text = first + "\n" + second;
  const std::string parent = f.episode(text);
  const std::string short_one = f.episode("Too short to split.");
  const std::string not_episodic = f.s.add(text, [](RecordInput& in) { in.memory_type = "semantic"; });

  // With a minimum of 40 characters only one of the three memories qualifies: the short episode
  // has 19 characters, and the third has the long text but the wrong type.
  auto r = split_oversized_episodes(*f.s.e, false, 40);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->episodes_scanned, 1u);
  EXPECT_EQ(r->episodes_split, 1u);
  EXPECT_EQ(r->atomic_facts_created, 2u);
  EXPECT_EQ(r->sample_parent_rids, std::vector<std::string>{parent});
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(f.status(parent), "consolidated");
  // The status lives both in the table and in the metadata cache. The pass has to change the two
  // together, or readers of the cache would still see an active episode.
  EXPECT_EQ(f.s.e->meta_cache.get(parent)->consolidation_status, "consolidated");
  EXPECT_EQ(f.status(short_one), "active");
  EXPECT_EQ(f.status(not_episodic), "active");

  // A child is the source of its derived_from link and the parent the target. Sorting by rid is
  // expected to give the children in the order of their sentences.
  const std::vector<std::string> children = f.s.rows(
      "SELECT m.text || '|' || m.type || '|' || m.importance || '|' || m.certainty || '|' || m.half_life || '|' || "
      "m.namespace || '|' || m.domain || '|' || m.source || '|' || m.valence || '|' || m.metadata FROM memories m "
      "JOIN record_links l ON l.source_rid = m.rid WHERE l.target_rid = '" + parent +
      "' AND l.link_type = 'derived_from' ORDER BY m.rid");
  // Importance is 0.7 because the parent's 0.9 is capped. Half-life, namespace and domain come
  // from the parent, while type, certainty, source, valence and metadata are set by the pass.
  const std::string tail = "|semantic|0.7|0.8|1234.0|work|ops|consolidation|0.0|{\"derived_from\":\"" + parent +
                           "\",\"kind\":\"atomic_fact\"}";
  EXPECT_EQ(children, (std::vector<std::string>{first + tail, second + tail}));
}

TEST(EpisodeSplit, ChildImportanceIsTheSmallerOfParentAndCap) {
  SplitStore f;
  const std::string parent = f.episode(wide("A low episode sentence") + " " + wide("And a second one"), 0.4);
  // The parent's 0.4 is below the cap of 0.7 and is kept. DISTINCT folds the children into one
  // row, so a child with another importance would show up as a second one.
  ASSERT_TRUE(split_oversized_episodes(*f.s.e, false, 0));
  EXPECT_EQ(f.s.rows("SELECT DISTINCT importance FROM memories WHERE source = 'consolidation'"),
            std::vector<std::string>{"0.4"});
}

TEST(EpisodeSplit, MinCharsCountsCharactersNotBytes) {
  SplitStore f;
  const std::string text = wide("\u00c9t\u00e9 \u00e0 Paris, c'\u00e9tait merveilleux") + "\n" + wide("Nous avons tout vu");
  f.episode(text);
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, which gives one per character. É is C3
  // 89: C3 is counted and 89, of the form 10xxxxxx, is not.
  for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80;
  auto exact = split_oversized_episodes(*f.s.e, true, chars);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->episodes_scanned, 1u);
  // The text has four two-byte letters, so its byte length is chars + 4. A limit measured in bytes
  // would still let it through at chars + 1; a count of 0 shows that characters are measured, and
  // the run above shows that the limit is inclusive.
  auto one_more = split_oversized_episodes(*f.s.e, true, chars + 1);
  ASSERT_TRUE(one_more);
  EXPECT_EQ(one_more->episodes_scanned, 0u);
}

TEST(EpisodeSplit, DryRunCountsPiecesAndFoldsPastForty) {
  SplitStore f;
  const std::string parent = f.episode(long_sentences(45));
  f.episode(std::string(400, 'z'));  // long, but one piece: not counted at all
  diag::CaptureSink sink;
  auto dry = split_oversized_episodes(*f.s.e, true, 100);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->episodes_scanned, 1u);
  // A dry run changes no episode and so reports none as split, yet it still counts the facts it
  // would create: 45 sentences give 40, because the pieces past the fortieth are folded in.
  EXPECT_EQ(dry->episodes_split, 0u);
  EXPECT_EQ(dry->sample_parent_rids, std::vector<std::string>{parent});
  EXPECT_EQ(f.status(parent), "active");
  EXPECT_EQ(sink.find("mega-blob split pass complete").size(), 1u);
  EXPECT_EQ(dry->atomic_facts_created, 40u);
}

// A pass that failed part way left some children; the next pass must not write them twice.
TEST(EpisodeSplit, RetryAfterAPartialFailureNeverDuplicatesChildren) {
  SplitStore f("POISON");
  const std::string parent = f.episode(wide("The first sentence is perfectly fine here") + "\n" + wide("The second one carries POISON inside it"));
  // Set only after the episode is stored, since the parent's own text contains the poison as well.
  f.armed = true;
  auto first = split_oversized_episodes(*f.s.e, false, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->episodes_split, 0u);
  ASSERT_EQ(first->errors.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with the parent's rid.
  EXPECT_EQ(first->errors[0].rfind(parent + ": child record failed: ", 0), 0u) << first->errors[0];
  EXPECT_EQ(f.status(parent), "active");
  // The child written before the failure is kept, and the parent stays active so that the next
  // pass picks it up again.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM memories WHERE source = 'consolidation'"), "1");

  f.armed = false;
  auto second = split_oversized_episodes(*f.s.e, false, 0);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->episodes_split, 1u);
  EXPECT_TRUE(second->errors.empty());
  EXPECT_EQ(f.status(parent), "consolidated");
  // The total is 2 and not 3: the retry recognises the first child from the earlier pass and
  // writes only the missing one.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM memories WHERE source = 'consolidation'"), "2");
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM record_links WHERE target_rid = '" + parent + "' AND link_type = 'derived_from'"),
            "2");
}

TEST(EpisodeSplit, WithoutAnEmbedderEveryChildFailsAndTheEpisodeStays) {
  LifecycleStore s;
  const std::string parent = s.add(wide("One sentence that is long enough to keep") + "\n" + wide("Another sentence long enough to keep"),
                                   [](RecordInput& in) { in.memory_type = "episodic"; });
  auto r = split_oversized_episodes(*s.e, false, 0);
  ASSERT_TRUE(r) << r.error().message;
  // One error for each of the two pieces: a refused child does not end the work on the episode,
  // nor does it fail the call.
  EXPECT_EQ(r->errors.size(), 2u);
  EXPECT_NE(r->errors[0].find("No embedder configured"), std::string::npos) << r->errors[0];
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = '" + parent + "'"), "active");
}

TEST(EpisodeSplit, SamplesCapAtFifty) {
  SplitStore f;
  std::vector<std::string> rids;
  for (int idx = 0; idx < 70; ++idx)
    rids.push_back(f.episode(wide("Episode " + std::to_string(idx) + " opens with a sentence") + "\n" + wide("And it goes on")));
  auto r = split_oversized_episodes(*f.s.e, true, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->episodes_scanned, 70u);
  // Scanning goes on past the cap, so 70 episodes are counted while only the first 50 rids, in the
  // order they were added, are sampled.
  EXPECT_EQ(r->sample_parent_rids, std::vector<std::string>(rids.begin(), rids.begin() + 50));
  EXPECT_EQ(split_report_json(SplitReport{}).dump(),
            "{\"dry_run\":true,\"episodes_scanned\":0,\"episodes_split\":0,\"atomic_facts_created\":0,"
            "\"sample_parent_rids\":[],\"errors\":[]}");
}

// The parent's status change requires it to be still active: an episode forgotten while its
// pieces were being written stays forgotten and is not counted as split.
TEST(EpisodeSplit, ParentForgottenMeanwhileStaysForgotten) {
  LifecycleStore s;
  std::string parent;
  testing::FakeEmbedderSpec spec;
  spec.dim = testing_support::kLifecycleDim;
  spec.on_embed = [&](std::string_view) {
    // The rid is still empty while the episode itself is being added, so the hook acts only on
    // encodings made during the split. It takes the writer itself and therefore relies on the pass
    // not holding the writer while it encodes.
    if (parent.empty()) return;
    auto w = s.e->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + parent + "'"));
  };
  ASSERT_TRUE(set_embedder(*s.e, testing::make_fake(spec)));
  parent = s.add(wide("A first sentence of the episode") + "\n" + wide("A second sentence of it"),
                 [](RecordInput& in) { in.memory_type = "episodic"; });
  auto r = split_oversized_episodes(*s.e, false, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->episodes_split, 0u);
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = '" + parent + "'"), "tombstoned");
}

// A full vector delta or ingest queue refuses a child for a moment, not for good: the pass waits
// it out while the background threads drain them, so the episode is split in one pass.
TEST(EpisodeSplit, AFullIngestQueueIsWaitedOut) {
  SplitStore f;
  std::string text;
  // Twelve sentences of at least 150 bytes give twelve children, each needing room in the delta
  // that the loop below fills up.
  for (int idx = 0; idx < 12; ++idx) text += wide("Sentence " + std::to_string(idx) + " of a long episode") + " ";
  const std::string parent = f.episode(text);
  // Fill the delta to its bound with ordinary writes (nothing compacts it yet).
  for (int idx = 0; idx < 400; ++idx) {
    RecordInput in;
    in.text = "filler " + std::to_string(idx);
    in.embedding = {0.5f, 0.25f, static_cast<float>(idx), 1.0f};
    if (!record(*f.s.e, in) && idx > 0) break;
  }
  // The compactor and the materializer run from here on, as they do under the binding.
  BackgroundWorkers workers = start_background_workers(f.s.e, 1);
  auto r = split_oversized_episodes(*f.s.e, false, 0);
  workers.stop();
  ASSERT_TRUE(r) << r.error().message;
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  EXPECT_EQ(r->episodes_split, 1u);
  EXPECT_EQ(f.status(parent), "consolidated");
}

}  // namespace
}  // namespace velmoradb
