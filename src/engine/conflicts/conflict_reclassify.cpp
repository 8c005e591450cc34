/*
 * Changes the type of a stored conflict and learns from the correction which words are
 * alternatives of one kind. reclassify_conflict keeps the words found in just one of the two
 * memories and looks them up in the substitution categories. Known members on both sides are
 * confirmed, a known member on one side can pull in a lone unknown word from the other, and two
 * unknown words found a category once an earlier correction held both. The row is then retyped and
 * an op logged, whose word lists count_reclassify_ops_for_pair reads in later calls.
 */
#include "engine/conflicts/conflict_reclassify.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/substitution.hpp"
#include "engine/engine.hpp"
#include "engine/store/hlc.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// Words too common to tell two statements apart.
const std::unordered_set<std::string_view>& stop_words() {
  // Built on first use and kept until the program ends; the views point at string literals, so
  // they stay valid. Entries are lower case and matched exactly, so a word must arrive in lower
  // case to be caught.
  static const std::unordered_set<std::string_view> kWords = {
      "a",        "an",       "the",       "is",         "are",      "was",      "were",     "be",       "been",
      "being",    "have",     "has",       "had",        "do",       "does",     "did",      "will",     "would",
      "could",    "should",   "may",       "might",      "shall",    "can",      "must",     "need",     "i",
      "me",       "my",       "we",        "our",        "you",      "your",     "he",       "she",      "it",
      "they",     "them",     "their",     "his",        "her",      "its",      "this",     "that",     "these",
      "those",    "who",      "what",      "which",      "where",    "when",     "how",      "why",      "and",
      "or",       "but",      "if",        "then",       "else",     "so",       "yet",      "nor",      "not",
      "no",       "yes",      "all",       "any",        "some",     "every",    "each",     "in",       "on",
      "at",       "to",       "for",       "of",         "with",     "by",       "from",     "up",       "about",
      "into",     "over",     "after",     "before",     "between",  "under",    "again",    "further",  "more",
      "most",     "other",    "such",      "than",       "too",      "very",     "just",     "also",     "now",
      "here",     "there",    "out",       "only",       "own",      "same",     "both",     "few",      "many",
      "much",     "well",     "back",      "even",       "still",    "way",      "new",      "old",      "one",
      "two",      "first",    "last",      "long",       "great",    "little",   "right",    "big",      "high",
      "low",      "small",    "large",     "next",       "early",    "late",     "use",      "uses",     "used",
      "using",    "like",     "make",      "made",       "get",      "got",      "take",     "took",     "come",
      "came",     "go",       "went",      "see",        "saw",      "know",     "knew",     "think",    "thought",
      "want",     "give",     "gave",      "tell",       "told",     "work",     "works",    "call",     "try",
      "ask",      "put",      "keep",      "let",        "begin",    "seem",     "help",     "show",     "hear",
      "play",     "run",      "move",      "live",       "believe",  "bring",    "happen",   "write",    "provide",
      "sit",      "stand",    "lose",      "pay",        "meet",     "include",  "continue", "set",      "learn",
      "change",   "lead",     "understand", "watch",     "follow",   "stop",     "create",   "speak",    "read",
      "add",      "spend",    "grow",      "open",       "walk",     "win",      "offer",    "remember", "love",
      "consider", "appear",   "buy",       "wait",       "serve",    "die",      "send",     "expect",   "build",
      "stay",     "fall",     "cut",       "reach",      "remain",   "suggest",  "raise",    "pass",     "sell",
      "require",  "report",   "decide",    "pull",       "develop",  "always",   "never",    "sometimes", "often",
      "usually",  "really",   "actually",  "probably",   "already",  "quite",    "rather",   "pretty",   "solves",
      "solved",   "solving",  "started",   "starting",   "finished", "finishing", "during",  "while",    "until",
      "since"};
  return kWords;
}

// The length is in bytes, not letters. "go" is too short, "the" is long enough but listed, and
// "vim" passes.
bool is_content_word(std::string_view w) { return w.size() >= 3 && !stop_words().contains(w); }

// A word from one side's difference together with the category it is already a member of.
struct Hit {
  std::string word;
  std::string category_id;
  std::string category_name;
};

// std::set_difference needs both inputs sorted in the same order, so word_set has to deliver them
// that way. For example, {"dark", "mode", "vim"} minus {"dark", "emacs", "mode"} leaves {"vim"}.
std::vector<std::string> minus(const std::vector<std::string>& from, const std::vector<std::string>& without) {
  std::vector<std::string> out;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(out));
  return out;
}

// A key without a record row gives an empty text instead of an error, so a conflict can still be
// retyped when one of its keys has no such row.
Result<std::string> memory_text(VelmoraDB& e, const std::string& rid) {
  auto m = fetch_record_row(e, rid);
  if (!m) return fail(m.error());
  return *m ? (*m)->text : std::string();
}

bool array_holds(const nlohmann::json& payload, const char* key, std::string_view word) {
  auto it = payload.find(key);
  // A payload without the key, or with something other than an array there, counts as not holding
  // the word. Elements that are not strings are passed over too, because get_ref would throw on
  // them.
  if (it == payload.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const nlohmann::json& v) {
    return v.is_string() && v.get_ref<const std::string&>() == word;
  });
}

}  // namespace

// Each word may stand in either list, so a correction made with the two sides swapped still
// counts. Payloads that cannot be opened or parsed are skipped, and a database error gives 0,
// which makes reclassify_conflict found no category instead of failing. Takes the writer lock, so
// the caller must not hold it.
std::uint64_t count_reclassify_ops_for_pair(VelmoraDB& e, std::string_view a, std::string_view b) {
  // Matched in code rather than with SQL patterns: a word is compared whole, so "%" or "_" in a
  // memory's text match only themselves, and sealed payloads are read like clear ones.
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify'");
  if (!st) return 0;
  std::uint64_t count = 0;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    if (row.column_type(0) != SQLITE_TEXT) return;
    auto opened = open_oplog_payload(e.cipher_ptr(), row.text(0));
    if (!opened) return;
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object test then
    // filters out.
    const nlohmann::json p = nlohmann::json::parse(*opened, nullptr, false);
    if (!p.is_object()) return;
    const bool has_a = array_holds(p, "diff_a", a) || array_holds(p, "diff_b", a);
    const bool has_b = array_holds(p, "diff_a", b) || array_holds(p, "diff_b", b);
    if (has_a && has_b) ++count;
  });
  if (!walked) return 0;
  return count;
}

// An unknown conflict_id ends the call before anything is written. Otherwise the learning steps
// run first, then the row is retyped, and the op comes last because it reports what was learned.
// The caller must not hold the writer lock, since get_conflict and later steps take it.
Result<ReclassifyOutcome> reclassify_conflict(VelmoraDB& e, std::string_view conflict_id, std::string_view new_type) {
  auto found = get_conflict(e, conflict_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(err::not_found(fmt::format("conflict: {}", conflict_id)));
  const Conflict& c = **found;
  ReclassifyOutcome out;
  out.conflict_id = std::string(conflict_id);
  out.old_type = c.conflict_type;
  out.new_type = std::string(new_type);

  auto text_a = memory_text(e, c.memory_a);
  if (!text_a) return fail(text_a.error());
  auto text_b = memory_text(e, c.memory_b);
  if (!text_b) return fail(text_b.error());
  const std::vector<std::string> words_a = word_set(*text_a);
  const std::vector<std::string> words_b = word_set(*text_b);
  // With the word sets {"editor", "vim"} and {"editor", "emacs"}, diff_a is {"vim"} and diff_b is
  // {"emacs"}. Shared words say nothing about the contradiction and drop out.
  const std::vector<std::string> diff_a = minus(words_a, words_b);
  const std::vector<std::string> diff_b = minus(words_b, words_a);

  const double now = now_secs();
  // One time and one clock value serve all the categories and members that this call adds.
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  const std::string& actor = e.actor_id;

  auto hits_of = [&](const std::vector<std::string>& diff) {
    std::vector<Hit> hits;
    for (const std::string& word : diff)
      if (auto cat = find_token_category(e, word)) hits.push_back({word, cat->first, cat->second});
    return hits;
  };
  // Both lists are taken before anything is learned, so a word that joins a category further down
  // does not count as a hit in this call.
  const std::vector<Hit> hits_a = hits_of(diff_a);
  const std::vector<Hit> hits_b = hits_of(diff_b);
  // Words already dealt with. It keeps a word from being reported twice when it pairs with several
  // hits, and keeps confirmed or newly added words out of the growing step.
  std::set<std::string> seen;
  auto learn = [&](const std::string& word, const std::string& category, bool is_new) {
    if (seen.insert(word).second) out.learned_members.push_back({word, category, is_new});
  };

  // Both sides name members of one category: the correction confirms them.
  for (const Hit& ha : hits_a) {
    for (const Hit& hb : hits_b) {
      if (hb.category_id != ha.category_id) continue;
      {
        // A learned member is stored sealed on an encrypted store (a lookup value): both forms match.
        auto sealed_a = seal_lookup_field(e.cipher_ptr(), ha.word);
        if (!sealed_a) return fail(sealed_a.error());
        auto sealed_b = seal_lookup_field(e.cipher_ptr(), hb.word);
        if (!sealed_b) return fail(sealed_b.error());
        auto w = e.lock_writer();
        // Confidence becomes 1.0 for both words, but the source changes only when its rank is
        // below 2, the rank of user_confirmed. So llm_suggested (1) becomes user_confirmed, while
        // seed (3) keeps its name, as does an unknown source, which ranks 2.
        auto st = w->prepare(
            "UPDATE substitution_members SET confidence = 1.0, source = CASE WHEN ?1 > CASE substitution_members.source "
            "WHEN 'seed' THEN 3 WHEN 'user_confirmed' THEN 2 WHEN 'llm_suggested' THEN 1 ELSE 2 END THEN "
            "'user_confirmed' ELSE source END, updated_at = ?2 WHERE category_id = ?3 AND token_normalized IN (?4, ?5, "
            "?6, ?7)");
        if (!st) return fail(st.error());
        st->bind(1, std::int64_t{2}).bind(2, now).bind(3, ha.category_id).bind(4, ha.word).bind(5, hb.word);
        st->bind(6, *sealed_a).bind(7, *sealed_b);
        if (auto s = st->exec(); !s) return fail(s.error());
      }
      // The flag is false because both words were members before this call. One category name fits
      // both, as their category ids are equal.
      learn(ha.word, ha.category_name, false);
      learn(hb.word, ha.category_name, false);
    }
  }

  // One side names a member, the other a single unknown word: that word joins the category.
  auto grow = [&](const std::vector<Hit>& hits, const std::vector<std::string>& other_diff) -> Status {
    for (const Hit& h : hits) {
      // A word confirmed above already has its counterpart on the other side, so it does not look
      // for another.
      if (seen.contains(h.word)) continue;
      std::vector<std::string> candidates;
      for (const std::string& word : other_diff) {
        // The category is looked up afresh here, so a word that became a member earlier in this
        // call is no longer a candidate.
        if (is_content_word(word) && !seen.contains(word) && !find_token_category(e, word))
          candidates.push_back(word);
      }
      // With two or more candidates nothing shows which one replaces the known word. If "vim" is
      // known and the other side has "the" and "emacs", "emacs" joins; with "emacs" and "helix",
      // both unknown, neither does.
      if (candidates.size() != 1) continue;
      const std::string& word = candidates.front();
      auto is_new =
          upsert_substitution_member(e, h.category_id, word, word, 1.0, "user_confirmed", now, hlc, actor);
      if (!is_new) return fail(is_new.error());
      // Marks the word as taken, so a later hit from another category cannot claim it: the first
      // hit in word order wins.
      seen.insert(word);
      out.learned_members.push_back({word, h.category_name, *is_new});
    }
    return {};
  };
  if (auto s = grow(hits_a, diff_b); !s) return fail(s.error());
  if (auto s = grow(hits_b, diff_a); !s) return fail(s.error());

  // Neither side names a member: a pair seen before becomes a provisional category.
  if (hits_a.empty() && hits_b.empty()) {
    std::vector<std::string> content_a, content_b;
    std::copy_if(diff_a.begin(), diff_a.end(), std::back_inserter(content_a), [](const std::string& w) {
      return is_content_word(w);
    });
    std::copy_if(diff_b.begin(), diff_b.end(), std::back_inserter(content_b), [](const std::string& w) {
      return is_content_word(w);
    });
    // The sizes are tested first, so front() is not called on an empty list and the op log is
    // scanned only for a clear pair. This call's own op is not logged yet, so the count covers
    // earlier corrections: the first one for "spaces" and "tabs" finds 0 and is just logged, the
    // second finds 1 and creates the category "learned_spaces_tabs".
    if (content_a.size() == 1 && content_b.size() == 1 &&
        count_reclassify_ops_for_pair(e, content_a.front(), content_b.front()) >= 1) {
      const std::string& a = content_a.front();
      const std::string& b = content_b.front();
      const std::string name = fmt::format("learned_{}_{}", a, b);
      auto cat = ensure_substitution_category(e, name, "provisional", now, hlc, actor);
      if (!cat) return fail(cat.error());
      auto new_a = upsert_substitution_member(e, cat->first, a, a, 1.0, "user_confirmed", now, hlc, actor);
      if (!new_a) return fail(new_a.error());
      auto new_b = upsert_substitution_member(e, cat->first, b, b, 1.0, "user_confirmed", now, hlc, actor);
      if (!new_b) return fail(new_b.error());
      // A category of that name that was already there is reused and not reported as created.
      if (cat->second) out.category_created = name;
      out.learned_members.push_back({a, name, *new_a});
      out.learned_members.push_back({b, name, *new_b});
    }
  }

  {
    auto w = e.lock_writer();
    auto st = w->prepare("UPDATE conflicts SET conflict_type = ?1, priority = ?2 WHERE conflict_id = ?3");
    if (!st) return fail(st.error());
    // The type is stored as given, while its priority goes through parse_conflict_type, so a type
    // outside the five names gets "low". The status is left as it was.
    st->bind(1, new_type).bind(2, conflict_type_priority(parse_conflict_type(new_type))).bind(3, conflict_id);
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  nlohmann::json learned = nlohmann::json::array();
  for (const LearnedMember& m : out.learned_members)
    learned.push_back({{"token", m.token}, {"category", m.category_name}, {"is_new", m.is_new}});
  nlohmann::json payload = nlohmann::json::object();
  payload["conflict_id"] = out.conflict_id;
  payload["old_type"] = out.old_type;
  payload["new_type"] = out.new_type;
  // count_reclassify_ops_for_pair finds the words under these two key names, so renaming them
  // would hide this correction from later calls. The full differences are stored, common words
  // included.
  payload["diff_a"] = diff_a;
  payload["diff_b"] = diff_b;
  payload["learned_members"] = std::move(learned);
  // The key is written even when no category was created, with null as its value.
  payload["category_created"] = out.category_created ? nlohmann::json(*out.category_created) : nlohmann::json(nullptr);
  if (auto op = log_op(e, "conflict_reclassify", out.conflict_id, payload); !op) return fail(op.error());
  return out;
}

}  // namespace velmoradb
