/*
 * Exercises two maintenance passes: one cuts leftover tool-call markup from stored texts and
 * embeds the cleaned text again, the other gives a new vector to rows whose vector is missing or
 * unusable. Both can run dry, and the tests compare their reports with the rows and, for the
 * repair, with its audit table. The fixture's embedder can call a hook while a text is being
 * encoded, which lets a test change a row between the pass's read and its write. Such a row must
 * be left alone and counted as skipped.
 */
#include "engine/background/maintenance_repair.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "engine/background/maintenance_refresh.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/storage.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// A store whose rows are written with their text as given (no sanitiser on the way in), as an
// older release left them, and an engine-side embedder whose encodings can run a hook.
struct RepairStore {
  LifecycleStore s;
  std::function<void(std::string_view)> on_embed;
  // Without an embedder the store is left bare, which the tests need to see an applied pass
  // refused.
  explicit RepairStore(bool with_embedder = true, bool encrypted = false) : s(encrypted) {
    if (!with_embedder) return;
    testing::FakeEmbedderSpec spec;
    spec.dim = testing_support::kLifecycleDim;
    // The lambda holds this, so the fixture must stay at its address for as long as the embedder
    // is in use. It looks at on_embed on each call, so a test can set the hook after construction,
    // and the check is needed because calling an empty std::function throws.
    spec.on_embed = [this](std::string_view text) {
      if (on_embed) on_embed(text);
    };
    auto r = set_embedder(*s.e, testing::make_fake(spec));
    EXPECT_TRUE(r) << r.error().message;
  }
  // A recorded row whose stored text is then replaced by `raw` (sealed on an encrypted store).
  std::string add_raw(const std::string& raw) {
    // The row is recorded with a harmless placeholder and the markup is written over it by SQL,
    // which bypasses whatever the write path does to incoming text. The vector stays the one
    // stored for the placeholder.
    const std::string rid = s.add("placeholder " + std::to_string(++n));
    std::string stored = raw;
    if (s.e->cipher) stored = *encrypt_text(*s.e->cipher, raw);
    auto w = s.e->lock_writer();
    auto st = w->prepare("UPDATE memories SET text = ?1 WHERE rid = ?2");
    st->bind(1, stored).bind(2, rid);
    EXPECT_TRUE(st->exec());
    return rid;
  }
  // Returns the column as stored, so on an encrypted store the result is sealed text that still
  // has to be decrypted.
  std::string text(const std::string& rid) { return s.one("SELECT text FROM memories WHERE rid = '" + rid + "'"); }
  int n = 0;
};

// The typical leftover: a stray closing text tag followed by an invoke block. Tests append it to a
// sentence to make a row the repair must cut.
const std::string kInvoke = "</text>\n<invoke name=\"remember\">\n<parameter name=\"x\">1</parameter>\n</invoke>";

TEST(ArtifactRepair, SanitiserCases) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> cleaned;  // none: no artifact
  };
  const std::string long_tail(300, 'x');
  // The cases without a cleaned text mark the border: markup with 300 characters of content behind
  // it, markup followed by prose, or a lone parameter tag quoted in a sentence must stay, since
  // cutting there would lose real words. A text that is nothing but markup becomes empty, which is
  // a repair and not the same as finding no artifact.
  const Case kCases[] = {
      {"closing_tag_then_invoke", "Paris is lovely in spring.  \n" + kInvoke, "Paris is lovely in spring."},
      {"multibyte_before_the_cut", "Caf\u00e9 \u2615 " + kInvoke, "Caf\u00e9 \u2615"},
      {"bare_block_at_the_end", "Order the tea. <function_calls><invoke name=\"a\"/>", "Order the tea."},
      {"block_too_far_from_the_end",
       "Note <function_calls><invoke name=\"a\"><parameter name=\"b\">" + long_tail + "</parameter></invoke>",
       std::nullopt},
      {"parameter_quoted_in_prose", "The XML sample was: <parameter name=\"city\">Paris</parameter>", std::nullopt},
      {"block_before_a_blank_line", "Note <function_calls>\n\nmore prose follows", std::nullopt},
      {"closing_tag_then_prose", "He wrote </text> and then went home.", std::nullopt},
      {"all_artifact", "<invoke name=\"a\"><parameter name=\"p\">b</parameter></invoke>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RepairStore f;
    const std::string rid = f.add_raw(c.raw);
    auto dry = repair_tool_call_artifacts(*f.s.e, true);
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dry->artifacts_found, c.cleaned ? 1u : 0u);
    // Counted in bytes, and the whitespace before the cut is included: the first case loses the
    // two spaces and the newline as well as kInvoke.
    const std::uint64_t stripped = c.cleaned ? c.raw.size() - c.cleaned->size() : 0;
    EXPECT_EQ(dry->stripped_bytes, stripped);
    // The dry run reports the same byte count but must leave the text alone, so the real pass
    // below starts from the same row.
    EXPECT_EQ(f.text(rid), c.raw);

    auto real = repair_tool_call_artifacts(*f.s.e, false);
    ASSERT_TRUE(real) << real.error().message;
    EXPECT_EQ(real->repaired, c.cleaned ? 1u : 0u);
    EXPECT_EQ(real->stripped_bytes, stripped);
    EXPECT_EQ(f.text(rid), c.cleaned.value_or(c.raw));
  }
}

TEST(ArtifactRepair, AppliedPassRewritesAuditsAndReindexes) {
  RepairStore f;
  const std::string clean = f.add_raw("Nothing to cut here.");
  const std::string dirty = f.add_raw("Tea at five. " + kInvoke);
  diag::CaptureSink sink;
  auto r = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->scanned, 2u);
  EXPECT_EQ(r->artifacts_found, 1u);
  EXPECT_EQ(r->repaired, 1u);
  EXPECT_EQ(r->sample_rids, std::vector<std::string>{dirty});
  // The extra 1 is the blank between the full stop and the markup, which goes together with the
  // block.
  EXPECT_EQ(f.s.one("SELECT rid || '|' || cleaned_text || '|' || stripped_bytes FROM artifact_repair_audit"),
            dirty + "|Tea at five.|" + std::to_string(1 + kInvoke.size()));
  // The row must carry the generation of the current search state, so that its new vector counts
  // as belonging to the vectors in use.
  EXPECT_EQ(f.s.one("SELECT embedding_generation FROM memories WHERE rid = '" + dirty + "'"),
            std::to_string(f.s.e->current_search_state()->generation));
  // The rewrite stays out of the operation log: besides the original record and the materialize
  // entries, nothing there may name this row.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM oplog WHERE target_rid = '" + dirty + "' AND op_type NOT IN ('record') AND "
                    "op_type NOT LIKE 'materialize%'"),
            "0");
  EXPECT_EQ(sink.find("corpus tool-call artifact repair complete").size(), 1u);
  EXPECT_EQ(f.text(clean), "Nothing to cut here.");
}

TEST(ArtifactRepair, DryRunNeedsNoEmbedderAndAnEmptyStoreCreatesNoAuditTable) {
  RepairStore f(false);
  f.add_raw("Tea at five. " + kInvoke);
  auto dry = repair_tool_call_artifacts(*f.s.e, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->artifacts_found, 1u);
  // The same store that allowed the dry run refuses the real pass, because the cut text needs a
  // new vector and nothing here can make one.
  auto real = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().kind, ErrorKind::NoEmbedder);

  // This store has an embedder, so the missing audit table is due to having no rows to repair and
  // not to an early refusal.
  RepairStore empty;
  auto none = repair_tool_call_artifacts(*empty.s.e, false);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->scanned, 0u);
  EXPECT_EQ(empty.s.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'artifact_repair_audit'"), "0");
}

TEST(ArtifactRepair, SamplesCapAtFiftyInRidOrder) {
  RepairStore f;
  std::vector<std::string> rids;
  for (int idx = 0; idx < 60; ++idx) rids.push_back(f.add_raw("Fact " + std::to_string(idx) + ". " + kInvoke));
  auto r = repair_tool_call_artifacts(*f.s.e, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->artifacts_found, 60u);
  // The expected rids are in order of creation, which is also rid order as long as later rids sort
  // after earlier ones.
  EXPECT_EQ(r->sample_rids, std::vector<std::string>(rids.begin(), rids.begin() + 50));
}

// A row edited, or moved to the cold tier, while the pass was encoding keeps what it has: a
// cold row must never receive a plain vector.
TEST(ArtifactRepair, RowsChangedDuringEncodingAreLeftAlone) {
  RepairStore f;
  const std::string edited = f.add_raw("Edited meanwhile. " + kInvoke);
  const std::string archived = f.add_raw("Archived meanwhile. " + kInvoke);
  // Taken before the pass, so the comparison at the end covers the exact bytes of the vector and
  // not just its presence.
  const std::string cold_blob = f.s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + archived + "'");
  // The hook takes the writer lock itself, so this works only if the pass does not hold the writer
  // while it encodes. The embedder is given the cleaned text, which is why the comparisons are
  // made without the markup.
  f.on_embed = [&](std::string_view text) {
    auto w = f.s.e->lock_writer();
    if (text == "Edited meanwhile.")
      ASSERT_TRUE(w->exec("UPDATE memories SET text = 'newer text' WHERE rid = '" + edited + "'"));
    if (text == "Archived meanwhile.")
      ASSERT_TRUE(w->exec("UPDATE memories SET storage_tier = 'cold' WHERE rid = '" + archived + "'"));
  };
  auto r = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->repaired, 0u);
  EXPECT_EQ(r->skipped_concurrent_modification, 2u);
  EXPECT_EQ(f.text(edited), "newer text");
  EXPECT_EQ(f.text(archived), "Archived meanwhile. " + kInvoke);
  EXPECT_EQ(f.s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + archived + "'"), cold_blob);
  // The query needs the audit table to exist, and it does, but a skipped row must not leave an
  // entry for a repair that did not happen.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM artifact_repair_audit"), "0");
}

TEST(ArtifactRepair, ColdAndTombstonedRowsAreNotScanned) {
  RepairStore f;
  const std::string cold = f.add_raw("Cold fact. " + kInvoke);
  const std::string gone = f.add_raw("Gone fact. " + kInvoke);
  ASSERT_TRUE(archive(*f.s.e, cold));
  f.s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + gone + "'");
  auto r = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scanned, 0u);
  // Once the row is back from the cold tier the next pass picks it up, so leaving it out earlier
  // merely delayed the repair.
  ASSERT_TRUE(hydrate(*f.s.e, cold));
  auto again = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->repaired, 1u);
  EXPECT_EQ(f.text(cold), "Cold fact.");
}

TEST(ArtifactRepair, EncryptedStoreKeepsNoPlaintextInTheAudit) {
  RepairStore f(true, true);
  const std::string rid = f.add_raw("Secret plan. " + kInvoke);
  auto r = repair_tool_call_artifacts(*f.s.e, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->repaired, 1u);
  EXPECT_EQ(*decrypt_text(*f.s.e->cipher, f.text(rid)), "Secret plan.");
  // Both text columns are searched, because the original as well as the cleaned text would give
  // the content away if stored unsealed.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM artifact_repair_audit WHERE cleaned_text LIKE '%Secret%' OR "
                    "original_text LIKE '%Secret%'"),
            "0");
}

TEST(ArtifactRepair, JsonKeysInDeclarationOrder) {
  ArtifactRepairReport r;
  // One error is enough to show the nested form. The other fields keep their defaults, so the
  // comparison also fixes those, dry_run being true among them.
  r.errors.push_back({"r1", "re-embed failed: x"});
  EXPECT_EQ(artifact_repair_report_json(r).dump(),
            "{\"dry_run\":true,\"scanned\":0,\"artifacts_found\":0,\"repaired\":0,\"skipped_concurrent_modification\":0,"
            "\"stripped_bytes\":0,\"errors\":[{\"rid\":\"r1\",\"message\":\"re-embed failed: x\"}],\"sample_rids\":[]}");
}

// --- same-space refresh ---

TEST(EmbeddingRefresh, Usability) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> bytes;
    bool encrypted;
    bool usable;
  };
  // A plain vector of 4 floats takes exactly 16 bytes, so 12 bytes are one float short. The length
  // of a sealed blob is not compared with the dimension: 12 and 44 bytes both pass, and only a
  // missing or empty blob is unusable.
  const Case kCases[] = {
      {"null_plain", std::nullopt, false, false}, {"null_encrypted", std::nullopt, true, false},
      {"exact_plain", 16, false, true},           {"four_short_plain", 12, false, false},
      {"empty_plain", 0, false, false},           {"sealed_any_length", 44, true, true},
      {"sealed_short", 12, true, true},           {"sealed_empty", 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_vector_usable(c.bytes, 4, c.encrypted), c.usable);
  }
}

TEST(EmbeddingRefresh, ReplicatedRowGetsAVectorInItsNamespaceOnly) {
  RepairStore f;
  const std::string missing = f.s.add("replicated fact", [](RecordInput& in) { in.namespace_ = "work"; });
  const std::string short_blob = f.s.add("short blob fact", [](RecordInput& in) { in.namespace_ = "home"; });
  const std::string cold = f.s.add("cold fact", [](RecordInput& in) { in.namespace_ = "work"; });
  ASSERT_TRUE(archive(*f.s.e, cold));
  // Clearing the vector together with its model and generation imitates a row that arrived without
  // any of them.
  f.s.exec("UPDATE memories SET embedding = NULL, embedding_model = NULL, embedding_generation = NULL WHERE rid IN ('" +
           missing + "', '" + cold + "')");
  // Twelve bytes, three floats where the store expects four: present, but unusable.
  f.s.exec("UPDATE memories SET embedding = x'000000000000000000000000' WHERE rid = '" + short_blob + "'");

  auto dry = refresh_embeddings(*f.s.e, std::string("work"), true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->namespace_, std::optional<std::string>("work"));
  EXPECT_EQ(dry->scanned, 1u);  // the cold row is not read
  EXPECT_EQ(dry->unusable_found, 1u);
  EXPECT_EQ(dry->refreshed, 0u);
  // The two empty vectors are those of the missing and the cold row, so the dry run has filled
  // neither.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), "2");

  // Without a namespace the pass covers all of them and finds the short blob in home as well. The
  // cold row still has no vector but is not counted.
  auto r = refresh_embeddings(*f.s.e, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->unusable_found, 2u);
  EXPECT_EQ(r->refreshed, 2u);
  EXPECT_EQ(r->sample_rids, (std::vector<std::string>{missing, short_blob}));
  EXPECT_EQ(f.s.one("SELECT length(embedding) || ' ' || embedding_model FROM memories WHERE rid = '" + missing + "'"),
            "16 fake-model");
  EXPECT_EQ(f.s.one("SELECT embedding IS NULL FROM memories WHERE rid = '" + cold + "'"), "1");

  // An empty string is a namespace like any other, not a wildcard, and no row lives in it.
  auto none = refresh_embeddings(*f.s.e, std::string(""), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scanned, 0u);
}

TEST(EmbeddingRefresh, AppliedNeedsAnEmbedderAndSkipsRowsEditedMeanwhile) {
  RepairStore bare(false);
  auto refused = refresh_embeddings(*bare.s.e, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NoEmbedder);

  RepairStore f;
  const std::string rid = f.s.add("to be corrected");
  f.s.exec("UPDATE memories SET embedding = NULL WHERE rid = '" + rid + "'");
  // The text changes after the pass has read it, so the finished vector belongs to words the row
  // no longer holds. Storing it would make searches match the old text; the row keeps its NULL
  // instead.
  f.on_embed = [&](std::string_view) {
    auto w = f.s.e->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET text = 'corrected meanwhile' WHERE rid = '" + rid + "'"));
  };
  auto r = refresh_embeddings(*f.s.e, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->refreshed, 0u);
  EXPECT_EQ(r->skipped_concurrent_modification, 1u);
  EXPECT_EQ(f.s.one("SELECT embedding IS NULL FROM memories WHERE rid = '" + rid + "'"), "1");
}

TEST(EmbeddingRefresh, ARowArchivedMeanwhileGetsNoPlainVector) {
  RepairStore f;
  const std::string rid = f.s.add("to be archived");
  f.s.exec("UPDATE memories SET embedding = NULL WHERE rid = '" + rid + "'");
  // Here the text stays the same and only the tier changes, so comparing texts would not notice
  // it. The pass has to check the tier again before it writes.
  f.on_embed = [&](std::string_view) {
    auto w = f.s.e->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET storage_tier = 'cold' WHERE rid = '" + rid + "'"));
  };
  auto r = refresh_embeddings(*f.s.e, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->refreshed, 0u);
  EXPECT_EQ(r->skipped_concurrent_modification, 1u);
  EXPECT_EQ(f.s.one("SELECT embedding IS NULL FROM memories WHERE rid = '" + rid + "'"), "1");
}

TEST(EmbeddingRefresh, EncryptedStoreJudgesSealedBlobsByPresence) {
  RepairStore f(true, true);
  const std::string sealed = f.s.add("sealed fact");
  const std::string missing = f.s.add("missing fact");
  f.s.exec("UPDATE memories SET embedding = NULL WHERE rid = '" + missing + "'");
  auto r = refresh_embeddings(*f.s.e, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message;
  // The sealed row is not counted although the pass knows nothing of its blob beyond its being
  // there; just the row with no blob needs a vector.
  EXPECT_EQ(r->unusable_found, 1u);
  EXPECT_EQ(r->refreshed, 1u);
  EXPECT_EQ(r->sample_rids, std::vector<std::string>{missing});
}

}  // namespace
}  // namespace velmoradb
