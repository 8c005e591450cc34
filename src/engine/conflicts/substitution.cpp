/*
 * Stores, looks up and resets the terms of substitution categories, on clear and encrypted stores
 * alike. A name or term is first turned into its clear and sealed lookup forms; writes pick one of
 * the two, reads accept either, and text is opened again before it is returned or sorted.
 * learn_category_members drives the write path: it finds or creates the category, upserts each
 * term, and logs what happened. The source of a member decides who may overwrite it and whether it
 * starts pending or active. The functions that take the engine lock the writer themselves, so the
 * caller must not already hold that lock.
 */
#include "engine/conflicts/substitution.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {
namespace {

// SQL twin of source_rank for the row already in the table; the two must give the same ranks, or
// an upsert would compare unlike scales. The table name in front of `source` selects the stored
// value, as opposed to the incoming one under `excluded`.
constexpr const char* kRankOfStored =
    "CASE substitution_members.source WHEN 'seed' THEN 3 WHEN 'user_confirmed' THEN 2 WHEN 'llm_suggested' THEN 1 ELSE "
    "2 END";

// A learned name or term is a word of memory text (or the caller's): on an encrypted store it
// is stored sealed as a lookup value, so equality still finds it. Built-in rows, and rows
// written before learned ones were sealed, hold the clear form; every lookup tries both.
struct LookupForms {
  std::string clear;
  std::string sealed;  // equal to `clear` on a store without a key
};

// Needs no database access, so callers run it before they take the writer lock. A sealing error is
// passed on, with no fall back to the clear form.
Result<LookupForms> lookup_forms(const FieldCipher* cipher, std::string_view text) {
  auto sealed = seal_lookup_field(cipher, text);
  if (!sealed) return fail(sealed.error());
  return LookupForms{std::string(text), std::move(*sealed)};
}

// The stored form a new row takes for `forms`: the clear one where a row already holds it (a
// built-in or older row is matched, never shadowed by a sealed twin), else the sealed one.
// `sql` selects a row by ?1 (plus ?2 bound by `bind_rest`).
template <typename Bind>
Result<std::string> stored_form(WriterGuard& w, const LookupForms& forms, const char* sql, Bind bind_rest) {
  // Without a key both forms are the same text and there is nothing to choose, so the probe query
  // is skipped.
  if (forms.clear == forms.sealed) return forms.clear;
  auto st = w->prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, forms.clear);
  bind_rest(*st);
  auto row = st->step();
  if (!row) return fail(row.error());
  // Suppose an encrypted store holds the built-in "redis" in clear. Learning "redis" again must
  // return the clear form, because the unique key compares stored bytes: a sealed "redis" would
  // not collide with it, and the category would hold the term twice. The caller keeps the same
  // guard from this probe to its insert, so no other writer can add the row in between.
  return *row ? forms.clear : forms.sealed;
}

// An unknown name is a successful result with an empty optional; a failure means that the query
// itself went wrong.
Result<std::optional<std::string>> category_id_by_name(WriterGuard& w, const LookupForms& name) {
  // `name = ?1` is 1 for the clear form and 0 for the sealed one, so descending order prefers the
  // clear row should both exist. stored_form has the same preference, which keeps reads and writes
  // on one row.
  auto sel = w->prepare("SELECT id FROM substitution_categories WHERE name IN (?1, ?2) ORDER BY name = ?1 DESC LIMIT 1");
  if (!sel) return fail(sel.error());
  sel->bind(1, name.clear).bind(2, name.sealed);
  auto row = sel->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(sel->text(0));
}

}  // namespace

// Returns the distinct lower-case words in sorted order. "(Next.js)," has the runs "Next" and
// "js", so the cut goes from offset 1 to offset 8 and gives "next.js".
std::vector<std::string> word_set(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : text::space_pieces(text)) {
    // The first and last alphanumeric runs bound the word; whatever lies between them stays.
    const auto runs = text::alnum_pieces(piece);
    // A piece of pure punctuation, such as "--", has no word in it; front() and back() on the
    // empty list would be undefined.
    if (runs.empty()) continue;
    // The pointer difference is valid because the runs are views into `piece` itself, not copies.
    const std::size_t begin = static_cast<std::size_t>(runs.front().data() - piece.data());
    const std::size_t end = static_cast<std::size_t>(runs.back().data() - piece.data()) + runs.back().size();
    out.push_back(text::to_lower(piece.substr(begin, end - begin)));
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Higher wins: built-in terms stand above confirmed ones, and those above suggestions. An unknown
// source ranks with user_confirmed. Any change here belongs in kRankOfStored as well.
int source_rank(std::string_view source) {
  if (source == "seed") return 3;
  if (source == "llm_suggested") return 1;
  return 2;
}

// Returns true only when a new row was created; an update and a refused update both give false. An
// existing row is replaced only by a source of strictly higher rank. user_confirmed (2) over
// llm_suggested (1) updates the row and turns it from pending to active, while user_confirmed over
// seed (3), or over an earlier user_confirmed, changes nothing, not even the confidence.
Result<bool> upsert_substitution_member(VelmoraDB& e, std::string_view category_id, std::string_view token_normalized,
                                        std::string_view token_display, double confidence, std::string_view source,
                                        double now, const HlcBytes& hlc, std::string_view origin_actor) {
  const std::string id = new_uuid_v7();
  const std::string_view status = source == "llm_suggested" ? "pending" : "active";
  const FieldCipher* cipher = e.cipher_ptr();
  auto forms = lookup_forms(cipher, token_normalized);
  if (!forms) return fail(forms.error());
  // The display text is not matched by any lookup, so it is sealed as a note field and not as a
  // lookup value.
  auto display = seal_note_field(cipher, token_display);
  if (!display) return fail(display.error());
  auto w = e.lock_writer();
  auto token = stored_form(w, *forms, "SELECT 1 FROM substitution_members WHERE token_normalized = ?1 AND category_id = ?2",
                           [&](Stmt& st) { st.bind(2, category_id); });
  if (!token) return fail(token.error());
  auto st = w->prepare(fmt::format(
      "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, status, "
      "context_hint, created_at, updated_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, "
      "?10) ON CONFLICT(category_id, token_normalized) DO UPDATE SET token_display = excluded.token_display, confidence "
      "= excluded.confidence, source = excluded.source, status = excluded.status, updated_at = excluded.updated_at, hlc "
      "= excluded.hlc, origin_actor = excluded.origin_actor WHERE ?11 > {}",
      kRankOfStored));
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, category_id).bind(3, *token).bind(4, *display).bind(5, confidence);
  st->bind(6, source).bind(7, status).bind(8, now).bind_blob(9, hlc).bind(10, origin_actor);
  st->bind(11, static_cast<std::int64_t>(source_rank(source)));
  if (auto s = st->exec(); !s) return fail(s.error());
  // Zero changes means that the row exists and the rank test in the WHERE clause refused the
  // update.
  if (w->changes() == 0) return false;
  // Insert and update both report a change, so the id tells them apart. The update leaves the id
  // column alone: the fresh uuid is found in the table only if this call inserted the row.
  auto check = w->prepare("SELECT id = ?1 FROM substitution_members WHERE category_id = ?2 AND token_normalized = ?3");
  if (!check) return false;
  check->bind(1, id).bind(2, category_id).bind(3, *token);
  auto row = check->step();
  if (!row || !*row) return false;
  return check->int64(0) != 0;
}

// Returns the category's id and whether this call created it. An existing category keeps its
// status, times and origin; the arguments then serve only the lookup.
Result<std::pair<std::string, bool>> ensure_substitution_category(VelmoraDB& e, std::string_view name,
                                                                  std::string_view status, double now,
                                                                  const HlcBytes& hlc, std::string_view origin_actor) {
  const std::string id = new_uuid_v7();
  auto forms = lookup_forms(e.cipher_ptr(), name);
  if (!forms) return fail(forms.error());
  auto w = e.lock_writer();
  auto stored = stored_form(w, *forms, "SELECT 1 FROM substitution_categories WHERE name = ?1", [](Stmt&) {});
  if (!stored) return fail(stored.error());
  auto ins = w->prepare(
      "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, updated_at, hlc, origin_actor) "
      "VALUES (?1, ?2, 'exclusive', ?3, ?4, ?4, ?5, ?6) ON CONFLICT(name) DO NOTHING");
  if (!ins) return fail(ins.error());
  ins->bind(1, id).bind(2, *stored).bind(3, status).bind(4, now).bind_blob(5, hlc).bind(6, origin_actor);
  if (auto s = ins->exec(); !s) return fail(s.error());
  // Must be read before another write on this connection resets the count. DO NOTHING on a taken
  // name leaves it at 0.
  const bool is_new = w->changes() > 0;
  // When the name was taken, the new uuid was not stored, so the id has to be read back. The guard
  // is still held, so the row cannot be removed by another writer meanwhile.
  auto found = category_id_by_name(w, *forms);
  if (!found) return fail(found.error());
  if (!*found) return fail(err::database(fmt::format("substitution category {} vanished after its insert", name)));
  return std::make_pair(std::move(**found), is_new);
}

// Finds an active member with exactly this token and returns the category's id and opened name.
// Learned terms are stored in lower case and nothing is folded here, so "Redis" does not match
// "redis". Pending suggestions do not match. An error gives the same empty result as an unknown
// token.
std::optional<std::pair<std::string, std::string>> find_token_category(VelmoraDB& e, std::string_view token) {
  const FieldCipher* cipher = e.cipher_ptr();
  auto forms = lookup_forms(cipher, token);
  if (!forms) return std::nullopt;
  std::pair<std::string, std::string> found;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT c.id, c.name FROM substitution_members m JOIN substitution_categories c ON c.id = m.category_id WHERE "
        "m.token_normalized IN (?1, ?2) AND m.status = 'active' LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, forms->clear).bind(2, forms->sealed);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    found = std::make_pair(st->text(0), st->text(1));
  }
  auto name = open_note_field(cipher, found.second);
  if (!name) return std::nullopt;
  found.second = std::move(*name);
  return found;
}

// Lists the members of every status, pending ones included. An unknown category gives an empty
// list, not an error.
Result<std::vector<SubstitutionMember>> substitution_members(VelmoraDB& e, std::string_view category_name) {
  const FieldCipher* cipher = e.cipher_ptr();
  auto forms = lookup_forms(cipher, category_name);
  if (!forms) return fail(forms.error());
  std::vector<SubstitutionMember> out;
  {
    auto w = e.lock_writer();
    auto id = category_id_by_name(w, *forms);
    if (!id) return fail(id.error());
    if (!*id) return out;
    auto st = w->prepare(
        "SELECT m.id, c.name, m.token_normalized, m.token_display, m.confidence, m.source, m.status FROM "
        "substitution_members m JOIN substitution_categories c ON c.id = m.category_id WHERE c.id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, **id);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      out.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.real(4), row.text(5), row.text(6)});
    });
    if (!walked) return fail(walked.error());
  }
  for (SubstitutionMember& m : out) {
    // These are the text fields that may be stored sealed; ids, source and status are written in
    // clear. Rows are collected first, so the opening runs after the writer lock is released.
    for (std::string* field : {&m.category_name, &m.token_normalized, &m.token_display}) {
      auto opened = open_note_field(cipher, *field);
      if (!opened) return fail(opened.error());
      *field = std::move(*opened);
    }
  }
  // Ordered here, on the opened terms.
  std::stable_sort(out.begin(), out.end(), [](const SubstitutionMember& a, const SubstitutionMember& b) {
    // Highest confidence first, ties by term: 0.95 "mysql" comes before 0.95 "redis", and both
    // before a 0.9 "kafka". Sealed text would not sort in the order of its clear form.
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.token_normalized < b.token_normalized;
  });
  return out;
}

// member_count covers active members only, so a category filled purely by suggestions reports 0.
Result<std::vector<SubstitutionCategory>> substitution_categories(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT c.id, c.name, c.conflict_mode, c.status, (SELECT COUNT(*) FROM substitution_members m WHERE m.category_id = "
      "c.id AND m.status = 'active') as member_count FROM substitution_categories c ORDER BY c.name");
  if (!st) return fail(st.error());
  std::vector<SubstitutionCategory> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.int64(4)});
  });
  if (!walked) return fail(walked.error());
  for (SubstitutionCategory& c : out) {
    auto name = open_note_field(e.cipher_ptr(), c.name);
    if (!name) return fail(name.error());
    c.name = std::move(*name);
  }
  // Ordered here, on the opened names (byte order, as SQLite orders texts).
  std::stable_sort(out.begin(), out.end(),
                   [](const SubstitutionCategory& a, const SubstitutionCategory& b) { return a.name < b.name; });
  return out;
}

// Returns how many terms were new, not how many were accepted. Confirming "Redis" and one unknown
// term in the seeded databases category gives 1, with total_submitted 2. A suggestion that gets
// confirmed becomes active but adds nothing to the count.
Result<std::uint64_t> learn_category_members(VelmoraDB& e, std::string_view category_name,
                                             const std::vector<LearnedTerm>& members, std::string_view source) {
  // "seed" is refused: its rank of 3 would let a caller overwrite any learned row, and
  // reset_category_to_seed would then keep the result.
  if (source != "llm_suggested" && source != "user_confirmed")
    return fail(err::invalid_input(fmt::format(
        "learn_category_members: source must be \"llm_suggested\" or \"user_confirmed\", got \"{}\"", source)));
  // The whole list is checked before the first write, so one bad confidence rejects the call with
  // the store unchanged.
  for (const LearnedTerm& m : members) {
    if (!std::isfinite(m.confidence) || m.confidence < 0.0 || m.confidence > 1.0)
      return fail(err::invalid_input(fmt::format(
          "learn_category_members: confidence of \"{}\" must lie in [0, 1], got {}", m.term, format_f64(m.confidence))));
  }
  const double now = now_secs();
  // One clock tick and one time stamp serve the category and all of its terms.
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  auto cat = ensure_substitution_category(e, category_name, "active", now, hlc, e.actor_id);
  if (!cat) return fail(cat.error());
  const auto& [category_id, is_new] = *cat;
  if (is_new) {
    nlohmann::json p = {{"category_id", category_id}, {"name", category_name}, {"source", source}};
    if (auto op = log_op(e, "category_create", std::nullopt, p); !op) return fail(op.error());
  }
  std::uint64_t added = 0;
  for (const LearnedTerm& m : members) {
    auto inserted =
        upsert_substitution_member(e, category_id, text::to_lower(m.term), m.term, m.confidence, source, now, hlc,
                                   e.actor_id);
    if (!inserted) return fail(inserted.error());
    if (*inserted) ++added;
  }
  nlohmann::json p = {{"category_id", category_id},
                      {"category_name", category_name},
                      {"source", source},
                      {"members_added", added},
                      {"total_submitted", static_cast<std::uint64_t>(members.size())}};
  // Logged even when `added` is 0, since existing rows may still have been updated.
  if (auto op = log_op(e, "member_add", std::nullopt, p); !op) return fail(op.error());
  return added;
}

// Deletes the learned members, whatever their status, and keeps the category row and its built-in
// members. A category that was itself learned ends up empty. An unknown name gives not_found, and
// nothing is logged for it.
Result<std::uint64_t> reset_category_to_seed(VelmoraDB& e, std::string_view category_name) {
  std::string category_id;
  std::uint64_t removed = 0;
  auto forms = lookup_forms(e.cipher_ptr(), category_name);
  if (!forms) return fail(forms.error());
  {
    auto w = e.lock_writer();
    auto id = category_id_by_name(w, *forms);
    if (!id || !*id) return fail(err::not_found(fmt::format("category: {}", category_name)));
    category_id = std::move(**id);
    auto del = w->prepare("DELETE FROM substitution_members WHERE category_id = ?1 AND source != 'seed'");
    if (!del) return fail(del.error());
    del->bind(1, category_id);
    if (auto s = del->exec(); !s) return fail(s.error());
    removed = static_cast<std::uint64_t>(w->changes());
  }
  nlohmann::json p = {{"category_id", category_id}, {"category_name", category_name}, {"members_removed", removed}};
  if (auto op = log_op(e, "category_reset", std::nullopt, p); !op) return fail(op.error());
  return removed;
}

}  // namespace velmoradb
