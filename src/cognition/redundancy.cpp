/*
 * Finds pairs among recent memories that repeat or contradict each other and turns them into
 * triggers. The candidate read decrypts texts and vectors into memory, one similarity table is
 * filled from them, and two passes walk it over separate similarity bands. The upper band is
 * tested for shared entities, then for a word substitution, and otherwise counts as redundant; the
 * lower band is tested for substitution alone. Locks are held in short scopes, because the
 * conflict functions called in between lock for themselves.
 */
#include "cognition/redundancy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/compression.hpp"
#include "base/scoring.hpp"
#include "base/unicode.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/substitution.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb::cognition {
namespace {

using detail::need_column;
using detail::Want;

// Exclusive lower bound of the first pass and inclusive upper bound of the second, so a pair at
// exactly 0.85 goes to the second pass. Using one constant for both keeps the bands from
// overlapping or leaving a gap.
constexpr double kRedundant = 0.85;
constexpr double kSharedEntityCeiling = 0.98;
constexpr double kSecondPassFloor = 0.65;
constexpr std::size_t kMaxResults = 5;
constexpr std::size_t kSnippetChars = 120;

struct Candidate {
  std::string rid;
  std::string text;
  std::vector<float> vector;
};

// Rows arrive newest first, so in a pair (i, j) with i < j the first memory is never the older
// one. One row that fails a type check or does not open ends the whole read without a partial
// list.
Result<std::vector<Candidate>> read_candidates(VelmoraDB& e) {
  std::vector<Candidate> out;
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT rid, text, embedding FROM memories WHERE consolidation_status = 'active' AND embedding IS NOT NULL AND "
      "storage_tier = 'hot' ORDER BY created_at DESC LIMIT 30");
  if (!st) return fail(std::move(st.error()));
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "rid"); !s) return s;
    if (auto s = need_column(row, 1, Want::Text, "text"); !s) return s;
    Candidate c;
    c.rid = row.text(0);
    auto text = decrypt_text_field(e.cipher_ptr(), row.text_view(1));
    if (!text) return fail(std::move(text.error()));
    c.text = std::move(*text);
    auto bytes = decrypt_blob_field(e.cipher_ptr(), row.blob_view(2));
    if (!bytes) return fail(std::move(bytes.error()));
    c.vector = embedding_from_blob(*bytes);
    out.push_back(std::move(c));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::vector<std::string>> entity_names(WriterGuard& w, const std::string& rid) {
  auto st = w->prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, rid);
  std::vector<std::string> out;
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "entity_name"); !s) return s;
    out.push_back(row.text(0));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

nlohmann::json common_context(const Candidate& a, const Candidate& b, double similarity) {
  nlohmann::json ctx = nlohmann::json::object();
  ctx["text_a"] = a.text;
  ctx["text_b"] = b.text;
  ctx["snippet_a"] = trigger_snippet(a.text);
  ctx["snippet_b"] = trigger_snippet(b.text);
  ctx["similarity"] = json_number(similarity);
  ctx["rid_a"] = a.rid;
  ctx["rid_b"] = b.rid;
  return ctx;
}

// The guard lives only for this call. It must be gone before substitution_candidate runs, since
// conflict_exists and insert_conflict take the lock themselves.
std::optional<SubstitutionMatch> lookup_category(VelmoraDB& e, const Candidate& a, const Candidate& b) {
  auto w = e.lock_writer();
  return find_shared_substitution_category(*w, a.text, b.text, e.cipher_ptr());
}

// A substitution candidate, with its conflict recorded unless the pair has one already. The
// outcome of the conflict write does not matter to the candidate.
Trigger substitution_candidate(VelmoraDB& e, const Candidate& a, const Candidate& b, double similarity,
                               const SubstitutionMatch& m) {
  Trigger t;
  t.trigger_type = "potential_conflict";
  t.suggested_action = "review_conflict";
  t.urgency = similarity;
  t.source_rids = {a.rid, b.rid};
  t.reason = fmt::format("{} substitution: '{}' vs '{}' (similarity={}%, rid_a={}, rid_b={})", m.category, m.token_a,
                         m.token_b, fixed_decimal(similarity * 100.0, 0), a.rid, b.rid);
  auto exists = conflict_exists(e, a.rid, b.rid);
  // A failed check is treated like an existing conflict: nothing is inserted, because a duplicate
  // could not be ruled out.
  if (exists && !*exists) {
    const ConflictType type = m.category == "cloud_providers" ? ConflictType::IdentityFact : ConflictType::Preference;
    // A failed insert wrote nothing (its savepoint), so the next detection of the pair
    // records it; the trigger stands without it.
    (void)insert_conflict(e, type, a.rid, b.rid, std::nullopt, std::nullopt, t.reason);
  }
  t.context = common_context(a, b, similarity);
  t.context["category"] = m.category;
  t.context["token_a"] = m.token_a;
  t.context["token_b"] = m.token_b;
  return t;
}

}  // namespace

// Advances one decoded character at a time, so the cut falls between UTF-8 sequences and never
// inside one. With 121 two-byte letters the loop stops at byte 240 and the ellipsis follows; with
// exactly 120 the end is reached and the text comes back whole.
std::string trigger_snippet(std::string_view text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kSnippetChars) {
    pos = text::decode_at(text, pos).end;
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

// Words common to both texts cancel out first. For "we deploy on aws" and "we deploy on gcp" only
// aws and gcp remain, and they match if both belong to one qualifying category. token_a comes from
// text_a, so swapping the texts swaps the tokens.
std::optional<SubstitutionMatch> find_shared_substitution_category(Connection& conn, std::string_view text_a,
                                                                 std::string_view text_b, const FieldCipher* cipher) {
  const std::vector<std::string> a = word_set(text_a);
  const std::vector<std::string> b = word_set(text_b);
  // word_set gives each word once in ascending order, so the differences are set differences.
  std::vector<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  if (only_a.empty() || only_b.empty()) return std::nullopt;
  // The self-join requires both words in the same category. Each side accepts the plain or the
  // sealed spelling, so one statement finds members stored either way.
  auto st = conn.prepare(
      "SELECT c.name FROM substitution_members m1 JOIN substitution_members m2 ON m1.category_id = m2.category_id "
      "JOIN substitution_categories c ON c.id = m1.category_id WHERE m1.token_normalized IN (?1, ?3) AND "
      "m2.token_normalized IN (?2, ?4) AND m1.status = 'active' AND m2.status = 'active' AND m1.confidence >= 0.6 AND "
      "m2.confidence >= 0.6 AND c.status = 'active' AND c.conflict_mode = 'exclusive' LIMIT 1");
  if (!st) return std::nullopt;
  // Each word's sealed lookup form, once (the word itself on a store without a key).
  auto sealed_forms = [&](const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(seal_lookup_field(cipher, w).value_or(w));
    return out;
  };
  const std::vector<std::string> sealed_a = sealed_forms(only_a);
  const std::vector<std::string> sealed_b = sealed_forms(only_b);
  // Tries the pairs in ascending word order and stops at the first hit. Without one it runs a
  // query per pair, so 20 and 30 differing words cost 600 lookups while the caller holds the
  // writer lock.
  for (std::size_t i = 0; i < only_a.size(); ++i) {
    for (std::size_t j = 0; j < only_b.size(); ++j) {
      // The statement is reused for every pair; SQLite refuses new bindings on a stepped statement
      // until it is reset.
      st->reset();
      st->bind(1, only_a[i]).bind(2, only_b[j]).bind(3, sealed_a[i]).bind(4, sealed_b[j]);
      auto row = st->step();
      if (!row || !*row || st->column_type(0) != SQLITE_TEXT) continue;
      auto name = open_note_field(cipher, st->text(0));
      if (!name) continue;
      return SubstitutionMatch{std::move(*name), only_a[i], only_b[j]};
    }
  }
  return std::nullopt;
}

Result<std::vector<Trigger>> check_redundancy_triggers(VelmoraDB& e) {
  auto read = read_candidates(e);
  if (!read) return fail(std::move(read.error()));
  const std::vector<Candidate>& cands = *read;
  std::vector<Trigger> out;
  const std::size_t n = cands.size();
  if (n < 2) return out;

  // Similarities once for both passes; NaN passes no threshold test.
  std::vector<double> sims(n * n, 0.0);
  // Fills only the cells above the diagonal, row by row: 30 candidates give 435 pairs, and pair
  // (2, 5) sits at 2 * 30 + 5 = 65. The other cells stay 0.0 and are not read, so both passes must
  // keep i < j.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      sims[i * n + j] = cosine_similarity(cands[i].vector.data(), cands[i].vector.size(), cands[j].vector.data(),
                                          cands[j].vector.size());

  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = sims[i * n + j];
      // The negated comparison is what drops a NaN; s <= kRedundant would be false for it and let
      // the pair through.
      if (!(s > kRedundant)) continue;
      const Candidate& a = cands[i];
      const Candidate& b = cands[j];
      std::vector<std::string> shared;
      {
        auto w = e.lock_writer();
        auto names_a = entity_names(w, a.rid);
        if (!names_a) return fail(std::move(names_a.error()));
        auto names_b = entity_names(w, b.rid);
        if (!names_b) return fail(std::move(names_b.error()));
        for (const std::string& name : *names_a)
          if (std::find(names_b->begin(), names_b->end(), name) != names_b->end()) shared.push_back(name);
      }
      // At 0.93 a shared entity makes the pair a potential conflict. At 0.98 or above the pair
      // goes on to the substitution test and, failing that, becomes redundant. This branch records
      // no conflict; only the substitution branch does.
      if (!shared.empty() && s < kSharedEntityCeiling) {
        Trigger t;
        t.trigger_type = "potential_conflict";
        t.suggested_action = "review_conflict";
        t.urgency = s;
        t.source_rids = {a.rid, b.rid};
        t.reason = fmt::format("Two memories about '{}' are {}% similar but may contradict each other (rid_a={}, rid_b={})",
                               fmt::join(shared, ", "), fixed_decimal(s * 100.0, 0), a.rid, b.rid);
        t.context = common_context(a, b, s);
        t.context["shared_entities"] = shared;
        out.push_back(std::move(t));
        continue;
      }
      if (auto m = lookup_category(e, a, b)) {
        out.push_back(substitution_candidate(e, a, b, s, *m));
        continue;
      }
      Trigger t;
      t.trigger_type = "redundancy";
      t.suggested_action = "consolidate_or_forget";
      t.urgency = s;
      t.source_rids = {a.rid, b.rid};
      t.reason = fmt::format("Two memories are {}% similar and may be redundant (rid_a={}, rid_b={}): '{}' vs '{}'",
                             fixed_decimal(s * 100.0, 0), a.rid, b.rid, trigger_snippet(a.text), trigger_snippet(b.text));
      t.context = common_context(a, b, s);
      out.push_back(std::move(t));
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = sims[i * n + j];
      if (!(s > kSecondPassFloor && s <= kRedundant)) continue;
      if (auto m = lookup_category(e, cands[i], cands[j])) out.push_back(substitution_candidate(e, cands[i], cands[j], s, *m));
    }
  }

  // The cut keeps discovery order, not the highest similarity. Five hits in the first pass push
  // out every trigger of the second, yet that pass must still run, since its substitution pairs
  // are recorded as conflicts.
  if (out.size() > kMaxResults) out.resize(kMaxResults);
  return out;
}

}  // namespace velmoradb::cognition
