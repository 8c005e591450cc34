#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include "base/scoring.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/recall/lexical.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_internal.hpp"
#include "engine/recall/recall_valence.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;
using Strings = std::vector<std::string>;

TEST(LexicalKeywords, Extract) {
  struct Case {
    const char* name;
    std::string_view in;
    Strings want;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"stop words and short pieces", "What is it?", {}},
      {"case kept, stops dropped case-insensitively", "The Meetings WITH Bob", {"Meetings", "Bob"}},
      {"repeats kept", "plan plan", {"plan", "plan"}},
      {"punctuation splits", "O'Connell's zebra-crossing", {"Connell", "zebra", "crossing"}},
      {"unicode letters", "Über café 42", {"Über", "café", "42"}},
      {"late stop words", "should could let", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_keywords(c.in), c.want);
  }
  EXPECT_EQ(keyword_stop_words().size(), 104U);
}

// A pasted document gives the lane its first keywords only, stop words and short pieces not
// counted, so that the expressions and the per-keyword reads stay bounded whatever its length;
// the lexical rescue reads the same bounded list.
TEST(LexicalKeywords, ALongTextGivesItsFirstKeywordsOnly) {
  std::string text;
  std::vector<std::string> first;
  for (std::size_t word_idx = 0; word_idx < 3 * kMaxQueryKeywords; ++word_idx) {
    const std::string word = "w" + std::to_string(word_idx);
    text += word + " the a ";
    if (first.size() < kMaxQueryKeywords) first.push_back(word);
  }
  EXPECT_EQ(extract_keywords(text), first);
  EXPECT_EQ(extract_rescue_keywords(text), first);
  const std::string repeated = [] {
    std::string out;
    for (int rep = 0; rep < 10000; ++rep) out += "plan ";
    return out;
  }();
  EXPECT_EQ(extract_keywords(repeated), std::vector<std::string>(kMaxQueryKeywords, "plan"));
}

TEST(LexicalKeywords, StemQueryTerm) {
  struct Real {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Real kReal[] = {
      {"cats", std::nullopt},    {"meetings", "meeting"}, {"running", "runn"},    {"creations", "cre"},
      {"nations", "nation"},     {"motions", "motion"},       {"happiness", "happi"}, {"things", "thing"},
      {"abled", "abl"},          {"xyzzy", std::nullopt}, {"quickly", "quick"},   {"boxes", "box"},
  };
  for (const Real& c : kReal) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(stem_query_term(c.in), c.want);
  }
}

TEST(LexicalKeywords, IrregularVerbs) {
  using Views = std::vector<std::string_view>;
  struct Case {
    std::string_view key;
    Views want;
  };
  const Case kCases[] = {{"grow", {"grew", "grown", "growing"}}, {"grew", {"grow", "grown", "growing"}},
                         {"come", {"came", "coming"}},            {"came", {"come", "coming"}},
                         {"read", {"reading"}},                   {"went", {"go", "gone", "going"}},
                         {"thought", {"think", "thinking"}},       {"took", {"take", "taken", "taking"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key));
    const auto* forms = irregular_verb_base(c.key);
    ASSERT_NE(forms, nullptr);
    EXPECT_EQ(*forms, c.want);
  }
  for (std::string_view not_key : {"grown", "growing", "reading", "gone", "Went"}) {
    SCOPED_TRACE(std::string(not_key));
    EXPECT_EQ(irregular_verb_base(not_key), nullptr);
  }
  const char* kBases[] = {"grow", "give", "go",    "know",  "come",  "see",   "run",   "begin", "eat",
                          "break", "drink", "drive", "write", "sing",  "read",  "swim",  "speak", "choose",
                          "think", "lose",  "buy",   "win",   "teach", "sleep", "feel",  "build", "keep",
                          "send",  "leave", "spend", "meet",  "fall",  "take"};
  const char* kPasts[] = {"grew", "gave", "went",  "knew",   "came",  "saw",   "ran",   "began", "ate",  "broke", "drank",
                          "drove", "wrote", "sang", "swam",  "spoke", "chose", "thought", "lost", "bought", "won",
                          "taught", "slept", "felt", "built", "kept", "sent",  "left",  "spent", "met",  "fell",
                          "took"};
  std::size_t rows = 0;
  for (const char* k : kBases) rows += irregular_verb_base(k) != nullptr;
  for (const char* k : kPasts) rows += irregular_verb_base(k) != nullptr;
  EXPECT_EQ(rows, 65U);
}

TEST(LexicalKeywords, TermGroup) {
  struct Case {
    const char* name;
    std::string_view keyword;
    std::string want;
  };
  const Case kCases[] = {
      {"prefix", "meetings", R"(("meetings" OR "meeting"*))"},
      {"case kept, stem lower-cased", "Running", R"(("Running" OR "runn"*))"},
      {"irregular", "went", R"(("went" OR "go" OR "gone" OR "going"))"},
      {"upper-case irregular", "WENT", R"(("WENT" OR "go" OR "gone" OR "going"))"},
      {"bare", "cats", R"("cats")"},
      {"apostrophes", "O'Connell's", R"(("O'Connell's" OR "o'connell'"*))"},
      {"double quote doubled", "say\"hi", R"("say""hi")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term_group(c.keyword), c.want);
  }
}

TEST(LexicalKeywords, DropPooledRids) {
  EXPECT_EQ(drop_pooled_rids({"a", "b", "a", "c"}, {"b"}), (Strings{"a", "a", "c"}));
}

// --- the lane inside a recall ---

std::vector<float> mix(std::size_t dim, double cos, std::size_t other = 1) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[other] = static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

std::string add(VelmoraDB& e, std::string text, std::vector<float> emb) {
  RecordInput in;
  in.text = std::move(text);
  in.embedding = std::move(emb);
  auto rid = record_with_idempotency(e, in);
  EXPECT_TRUE(rid) << rid.error().message;
  return rid ? *rid : std::string();
}

RecallQuery ask(std::size_t dim, std::optional<std::string> text, std::uint64_t top_k = 5) {
  RecallQuery q = RecallQuery::make(mix(dim, 1.0), top_k);
  q.query_text = std::move(text);
  q.skip_reinforce = true;
  return q;
}


TEST(LexicalLane, PunctuatedTermsStillMatch) {
  EngineRef e = open_memory_engine(8);
  add(*e, "Met O'Connell's team about say\"hi plans", mix(8, 0.9));
  auto conn = e->read_conn();
  for (std::string_view kw : {"O'Connell's", "say\"hi"}) {
    SCOPED_TRACE(std::string(kw));
    auto stmt = conn->prepare_uncached("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1");
    ASSERT_TRUE(stmt);
    stmt->bind(1, term_group(kw));
    auto row = stmt->step();
    ASSERT_TRUE(row) << row.error().message;
    ASSERT_TRUE(*row);
    EXPECT_EQ(stmt->int64(0), 1);
  }
}

TEST(LexicalLane, FtsOnlyCandidateJoinsAndIsReserved) {
  EngineRef e = open_memory_engine(8);
  // Twenty nearer records fill the vector search of top_k 1 (fetch_k 20), so the zebra record,
  // nearly orthogonal to the query, can only come in through its words (lexical strength 1).
  for (int idx = 0; idx < 20; ++idx) add(*e, "lunch note " + std::to_string(idx), mix(8, 0.95, 3));
  const std::string far = add(*e, "the zebra crossed the river", mix(8, 0.01, 2));
  auto out = recall(*e, ask(8, "zebra", 1));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 1U);
  const RecallResult& z = out->front();
  EXPECT_EQ(z.rid, far);
  ASSERT_GE(z.why_retrieved.size(), 4U);
  const Strings tail(z.why_retrieved.end() - 3, z.why_retrieved.end());
  EXPECT_EQ(tail, (Strings{"keyword_match", "fts_sourced", "keyword_reserved"}));
  EXPECT_NEAR(z.scores.similarity, 0.01, 1e-6);
}

TEST(LexicalLane, PooledMatchGetsBoostAndAgreement) {
  EngineRef e = open_memory_engine(8);
  const std::string rid = add(*e, "the zebra crossed the river", mix(8, 0.6));
  auto out = recall(*e, ask(8, "zebra"));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 1U);
  const RecallResult& r = out->front();
  const LearnedWeights w;
  const double base = score_candidate(r.scores.similarity, r.scores.decay, r.scores.recency, r.scores.importance,
                                      r.valence, 0.0, w);
  const double boost = keyword_boost_value(w.keyword_boost, r.scores.similarity, 1.0, -1.0);
  EXPECT_NEAR(r.score, (base + boost) * std::exp(std::log(1.3) * 0.13 * 0.5), 1e-12);
  EXPECT_EQ(r.why_retrieved.back(), "multi-lane agreement (2 lanes)");
  EXPECT_EQ(std::count(r.why_retrieved.begin(), r.why_retrieved.end(), "keyword_match"), 1);
}

TEST(LexicalLane, NoKeywordsLeavesPoolUntouched) {
  EngineRef e = open_memory_engine(8);
  add(*e, "what is it", mix(8, 0.6));
  auto out = recall(*e, ask(8, "What is it?"));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 1U);
  EXPECT_EQ(std::count(out->front().why_retrieved.begin(), out->front().why_retrieved.end(), "keyword_match"), 0);
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// On an encrypted store no word-based work runs: no keyword signals, no demand, while
// impressions are still written.
TEST(LexicalLane, EncryptedStoreRunsNoWordWork) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto opened = open_engine_encrypted(":memory:", 8, key);
  ASSERT_TRUE(opened) << opened.error().message;
  EngineRef e = *opened;
  add(*e, "the zebra crossed the river", mix(8, 0.6));
  RecallQuery q = ask(8, "zebra");
  q.skip_reinforce = false;
  auto out = recall(*e, q);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 1U);
  EXPECT_EQ(out->front().text, "the zebra crossed the river");
  EXPECT_EQ(std::count(out->front().why_retrieved.begin(), out->front().why_retrieved.end(), "keyword_match"), 0);
  auto w = e->lock_writer();
  EXPECT_EQ(query_int(*w, "SELECT count(*) FROM recall_demand").value(), 0);
  EXPECT_EQ(query_int(*w, "SELECT count(*) FROM recall_impressions").value(), 1);
}

// The lane cuts its first two queries from one read of an expression's matches; the rows must
// be exactly those of the statements themselves, ties (equal texts give equal BM25 ranks,
// equal importances) and filters included.
TEST(LexicalLane, FirstQueriesEqualTheirStatements) {
  EngineRef e = open_memory_engine(8);
  const char* kTexts[] = {"alpha beta", "alpha gamma", "alpha beta delta", "beta beta", "alpha"};
  const double kImportance[] = {0.5, 0.5, 0.9, 0.3, 0.5, 0.7, 0.5};
  for (int idx = 0; idx < 70; ++idx) {
    RecordInput in;
    in.text = kTexts[idx % 5];
    in.embedding = mix(8, 0.5);
    in.memory_type = idx % 3 == 0 ? "semantic" : "episodic";
    in.namespace_ = idx % 4 == 0 ? "work" : "default";
    auto rid = record_with_idempotency(*e, in);
    ASSERT_TRUE(rid) << rid.error().message;
    auto w = e->lock_writer();
    auto st = w->prepare("UPDATE memories SET importance = ?1, consolidation_status = ?2 WHERE rid = ?3");
    ASSERT_TRUE(st);
    st->bind(1, kImportance[idx % 7]).bind(2, idx % 11 == 0 ? "consolidated" : "active").bind(3, *rid);
    ASSERT_TRUE(st->exec());
  }
  {
    // The columns were changed behind the cache's back: load it again, as an open would.
    auto w = e->lock_writer();
    auto loaded = load_record_cache(*w, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().message;
    e->meta_cache.install(std::move(*loaded));
  }
  auto statement_rows = [&](const std::string& sql, const std::string& match, std::optional<double> threshold,
                            const std::optional<std::string>& type, const std::optional<std::string>& ns) {
    std::vector<FtsHit> out;
    auto conn = e->read_conn();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    int idx = 1;
    st->bind(idx++, match);
    if (threshold) st->bind(idx++, *threshold);
    if (type) st->bind(idx++, *type);
    if (ns) st->bind(idx++, *ns);
    for (auto row = st->step(); row && *row; row = st->step()) out.push_back(FtsHit{st->text(0), st->real(1)});
    return out;
  };
  const std::string head =
      "SELECT m.rid, memories_fts.rank FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE "
      "memories_fts MATCH ?1 AND m.consolidation_status = 'active'";
  struct Case {
    const char* name;
    std::string match;
    std::uint64_t limit;
    double threshold;
    std::optional<std::string> type, ns;
  };
  const Case kCases[] = {
      {"one term, limit cuts inside ties", "\"alpha\"", 7, 0.4, std::nullopt, std::nullopt},
      {"or of terms", "\"beta\" OR \"gamma\"", 30, 0.35, std::nullopt, std::nullopt},
      {"and, by type", "\"alpha\" AND \"beta\"", 5, 0.25, std::string("episodic"), std::nullopt},
      {"prefix, by namespace", "\"alph\"*", 9, 0.6, std::nullopt, std::string("work")},
      {"type and namespace, all rows", "\"beta\"", 200, 0.0, std::string("semantic"), std::string("default")},
      {"no match", "\"zeta\"", 30, 0.35, std::nullopt, std::nullopt},
      {"malformed expression is no rows", "\"alpha", 30, 0.35, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool typed = c.type.has_value();
    const std::string type_clause = typed ? " AND m.type = ?2" : "";
    const std::string ns_rank = c.ns ? fmt::format(" AND m.namespace = ?{}", typed ? 3 : 2) : "";
    const std::string ranked_sql =
        head + type_clause + ns_rank + fmt::format(" ORDER BY rank * (0.5 + m.importance) LIMIT {}", c.limit);
    const std::string imp_type = typed ? " AND m.type = ?3" : "";
    const std::string ns_imp = c.ns ? fmt::format(" AND m.namespace = ?{}", typed ? 4 : 3) : "";
    const std::string important_sql =
        head + " AND m.importance > ?2" + imp_type + ns_imp + " ORDER BY m.importance DESC LIMIT 100";
    const FtsFirstQueries got = fts_first_queries(*e, c.match, c.limit, c.threshold, c.type, c.ns);
    EXPECT_EQ(got.ranked, statement_rows(ranked_sql, c.match, std::nullopt, c.type, c.ns));
    EXPECT_EQ(got.important, statement_rows(important_sql, c.match, c.threshold, c.type, c.ns));
  }
  // The table above is only worth something if the cuts fell inside runs of ties.
  EXPECT_EQ(fts_first_queries(*e, "\"alpha\"", 7, 0.4, std::nullopt, std::nullopt).ranked.size(), 7U);
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// The lane's queries written as plain statements, each joined with memories and ranked by the
// index for every match: what the lane must give, hit for hit and rank for rank.
struct ReferenceLane {
  LexByRid lex_by_rid;
  std::vector<std::string> fts_rids;
  bool or_cut = false;  // a cut over the OR expression's rows ran and kept fewer rows than matched
};

// The lexical rescue's read as its plain statement: every keyword's terms OR-joined, active
// records of the type and namespace, "ORDER BY m.importance DESC LIMIT 30". Returns the
// expression and the rids.
std::pair<std::string, std::vector<std::string>> reference_rescue(VelmoraDB& e, const std::string& text,
                                                                  const std::optional<std::string>& type,
                                                                  const std::optional<std::string>& ns) {
  std::string expr;
  for (const std::string& k : extract_keywords(text))
    for (const std::string& term : keyword_terms(k)) expr += (expr.empty() ? "" : " OR ") + term;
  std::vector<std::string> rids;
  if (expr.empty()) return {expr, rids};
  std::string sql =
      "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE memories_fts MATCH ?1 "
      "AND m.consolidation_status = 'active'";
  int next = 2;
  if (type) sql += fmt::format(" AND m.type = ?{}", next++);
  if (ns) sql += fmt::format(" AND m.namespace = ?{}", next);
  sql += fmt::format(" ORDER BY m.importance DESC LIMIT {}", kRescueRowLimit);
  auto conn = e.read_conn();
  auto st = conn->prepare(sql);
  if (!st) return {expr, rids};
  int idx = 1;
  st->bind(idx++, expr);
  if (type) st->bind(idx++, *type);
  if (ns) st->bind(idx++, *ns);
  for (auto row = st->step(); row && *row; row = st->step()) rids.push_back(st->text(0));
  return {expr, rids};
}

ReferenceLane reference_lane(VelmoraDB& e, const std::string& text, const std::optional<std::string>& type,
                             const std::optional<std::string>& ns) {
  ReferenceLane out;
  std::vector<std::string> groups;
  for (const std::string& k : extract_keywords(text)) groups.push_back(term_group(k));
  if (groups.empty()) return out;
  auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (std::size_t idx = 0; idx < parts.size(); ++idx) s += (idx ? std::string(sep) : "") + parts[idx];
    return s;
  };
  const std::optional<std::string> and_expr =
      groups.size() >= 2 ? std::optional<std::string>(join(groups, " AND ")) : std::nullopt;
  const std::string or_expr = join(groups, " OR ");
  const std::string first = and_expr ? *and_expr : or_expr;
  const std::size_t n = e.meta_cache.size();
  const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(n / 100, 30), 200);
  const double threshold = n == 0 ? 0.5 : std::max(0.7 * *e.meta_cache.mean_importance(), 0.25);
  const std::string head =
      "SELECT m.rid, memories_fts.rank FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE "
      "memories_fts MATCH ?1 AND m.consolidation_status = 'active'";
  auto run = [&](const std::string& sql, const std::string& match, std::optional<double> imp) {
    std::vector<FtsHit> hits;
    auto conn = e.read_conn();
    auto st = conn->prepare(sql);
    if (!st) return hits;
    int idx = 1;
    st->bind(idx++, match);
    if (imp) st->bind(idx++, *imp);
    if (type) st->bind(idx++, *type);
    if (ns) st->bind(idx++, *ns);
    for (auto row = st->step(); row && *row; row = st->step()) hits.push_back(FtsHit{st->text(0), st->real(1)});
    return hits;
  };
  auto filters = [&](int first_idx) {
    std::string s;
    if (type) s += fmt::format(" AND m.type = ?{}", first_idx++);
    if (ns) s += fmt::format(" AND m.namespace = ?{}", first_idx);
    return s;
  };
  std::vector<std::pair<std::string, double>> all;
  std::unordered_set<std::string> seen;
  auto note = [&](const std::vector<FtsHit>& hits) {
    for (const FtsHit& h : hits) {
      all.emplace_back(h.rid, h.rank);
      if (seen.insert(h.rid).second) out.fts_rids.push_back(h.rid);
    }
  };
  const std::string ranked = head + filters(2) + fmt::format(" ORDER BY rank * (0.5 + m.importance) LIMIT {}", limit);
  std::vector<FtsHit> hits = run(ranked, first, std::nullopt);
  if (and_expr && hits.size() < 5) {
    hits = run(ranked, or_expr, std::nullopt);
    out.or_cut = out.or_cut || hits.size() == limit;
  }
  note(hits);
  const std::string important = head + " AND m.importance > ?2" + filters(3) + " ORDER BY m.importance DESC LIMIT 100";
  std::vector<FtsHit> imp = run(important, first, threshold);
  if (and_expr && imp.size() < 10) {
    std::unordered_set<std::string> firsts;
    for (const FtsHit& h : imp) firsts.insert(h.rid);
    const std::vector<FtsHit> or_imp = run(important, or_expr, threshold);
    out.or_cut = out.or_cut || or_imp.size() == 100;
    for (const FtsHit& h : or_imp)
      if (!firsts.count(h.rid)) imp.push_back(h);
  }
  note(imp);
  if (groups.size() >= 2) {
    const std::string per_keyword =
        head + " AND m.importance > 0.5" + filters(2) + " ORDER BY m.importance DESC LIMIT 10";
    for (const std::string& g : groups) note(run(per_keyword, g, std::nullopt));
  }
  out.lex_by_rid = normalize_min_scores(all);
  return out;
}

// Holds a test switch at `on` for its lifetime, then sets it back to `after`.
class TestSwitch {
 public:
  TestSwitch(void (*set)(bool), bool on, bool after) : set_(set), after_(after) { set_(on); }
  ~TestSwitch() { set_(after_); }
  TestSwitch(const TestSwitch&) = delete;
  TestSwitch& operator=(const TestSwitch&) = delete;

 private:
  void (*set_)(bool);
  bool after_;
};

// What the background workers would do after the idx-th record: drain and fold every hundred.
void fold_as_workers_would(VelmoraDB& e, int idx) {
  if (idx % 100 != 99) return;
  ASSERT_TRUE(drain_pending_ops(e, 1000));
  ASSERT_TRUE(e.current_search_state()->index->compact());
}

// Loads the metadata cache again, as an open would, after columns changed behind its back.
void reload_cache(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto loaded = load_record_cache(*w, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  e.meta_cache.install(std::move(*loaded));
}

// On a seeded store (repeated words, so ranks and importances tie; stems and irregular verbs;
// types, namespaces and consolidated records), the lane's lexical strengths and its new
// candidates, in order, equal those of the plain statements for many queries, also after new
// records arrive (rowids the cache has not met) and after the cache is loaded again (the
// lexical rescue's importance-ordered read too); once
// reading FTS5 and once reading the in-memory mirror of it, kept in step by the writes.
TEST(LexicalLane, EqualsItsStatementsOnASeededStore) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "from the mirror" : "from FTS5");
    EngineRef e = open_memory_engine(8);
    const double kImportance[] = {0.2, 0.5, 0.5, 0.55, 0.7, 0.9, 0.5};
    std::mt19937 rng(20261215);
    auto words = [&](int lo, int hi) { return testing_support::lane_words(rng, lo, hi); };
    auto add_records = [&](int count) {
      for (int idx = 0; idx < count; ++idx) {
        RecordInput in;
        in.text = words(1, 7);
        in.embedding = mix(8, 0.9);
        in.importance = kImportance[std::uniform_int_distribution<std::size_t>(0, std::size(kImportance) - 1)(rng)];
        in.memory_type = idx % 5 == 0 ? "semantic" : "episodic";
        in.namespace_ = idx % 3 == 0 ? "work" : "default";
        auto rid = record_with_idempotency(*e, in);
        ASSERT_TRUE(rid) << rid.error().message;
        if (idx % 100 == 99) {  // no background workers here: drain and fold as they would
          ASSERT_TRUE(drain_pending_ops(*e, 1000));
          ASSERT_TRUE(e->current_search_state()->index->compact());
        }
      }
    };
    auto weights = learned_weights(*e);
    ASSERT_TRUE(weights);
    std::size_t compared = 0;
    std::size_t with_hits = 0;
    std::size_t or_cuts = 0;
    auto compare_queries = [&](int count) {
      for (int idx = 0; idx < count; ++idx) {
        RecallQuery q = RecallQuery::make(mix(8, 1.0), 10);
        q.query_text = (idx % 4 == 0 ? "what about the " : "") + words(1, 4);
        if (idx % 6 == 1) q.memory_type = "semantic";
        if (idx % 7 == 2) q.namespace_ = "work";
        SCOPED_TRACE(*q.query_text);
        const ReferenceLane want = reference_lane(*e, *q.query_text, q.memory_type, q.namespace_);
        std::vector<RecallCandidate> pool;
        const AttemptContext ctx{*e, q, 1.0e9, *weights, 0.0, recall_tuning()};
        auto got = full_text_lane(ctx, pool);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->lex_by_rid, want.lex_by_rid);
        std::vector<std::string> pooled;
        for (const RecallCandidate& c : pool) pooled.push_back(c.rid);
        EXPECT_EQ(pooled, want.fts_rids);
        // The lexical rescue's read goes through the same reader.
        const auto [rescue_expr, rescue_rids] = reference_rescue(*e, *q.query_text, q.memory_type, q.namespace_);
        if (!rescue_expr.empty()) {
          EXPECT_EQ(fts_rids_by_importance(*e, rescue_expr, q.memory_type, q.namespace_, kRescueRowLimit).value(), rescue_rids);
        }
        ++compared;
        with_hits += want.fts_rids.empty() ? 0 : 1;
        or_cuts += want.or_cut ? 1 : 0;
      }
    };
    add_records(300);
    if (mirrored) build_text_index(*e);
    {
      auto w = e->lock_writer();
      ASSERT_TRUE(w->exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rowid % 13 = 0"));
      auto loaded = load_record_cache(*w, nullptr);
      ASSERT_TRUE(loaded);
      e->meta_cache.install(std::move(*loaded));
    }
    compare_queries(60);
    add_records(40);
    compare_queries(30);
    {
      auto w = e->lock_writer();
      auto loaded = load_record_cache(*w, nullptr);
      ASSERT_TRUE(loaded);
      e->meta_cache.install(std::move(*loaded));
    }
    compare_queries(20);
    EXPECT_EQ(compared, 110U);
    EXPECT_GT(with_hits, 90U);  // the comparison is of real hit lists, not of empty ones
    EXPECT_GT(or_cuts, 10U);    // and the OR's cuts cut
    EXPECT_EQ(e->text_index.state(), mirrored ? TextIndex::State::Ready : TextIndex::State::Unbuilt);
  }
}

// The OR expression's cuts against their statements over importances of every shape: every
// record matches one keyword and only two match both, so the AND leaves both cuts short and
// they run over the OR's 700 rows (limit 30, ranks tied in runs; every seventh record is not
// active), with one importance for all, the largest early, late or nowhere near the cut, and
// infinite ones.
TEST(LexicalLane, OrCutsAtEveryImportanceBound) {
  struct Case {
    const char* name;
    std::function<double(int)> importance;  // of the idx-th record
  };
  const Case kCases[] = {
      {"all equal", [](int) { return 0.5; }},
      {"all equal and high", [](int) { return 0.9; }},
      // The best ranks (the short texts) of little importance, the others of much: the ranked
      // cut must read past the rows of the best ranks.
      {"importance against rank", [](int idx) { return idx % 2 == 1 ? 0.0 : 0.9; }},
      {"the largest first", [](int idx) { return idx < 3 ? 0.95 : 0.5; }},
      {"the largest last", [](int idx) { return idx >= 697 ? 0.95 : 0.4 + 0.05 * (idx % 5); }},
      {"many at the largest", [](int idx) { return idx % 3 == 0 ? 0.9 : 0.6; }},
      {"all below the threshold's floor", [](int) { return 0.1; }},
      {"an infinite importance", [](int idx) { return idx == 350 ? std::numeric_limits<double>::infinity() : 0.5; }},
      {"a negative infinite importance", [](int idx) { return idx == 4 ? -std::numeric_limits<double>::infinity() : 0.7; }},
      {"all below minus a half", [](int idx) { return -0.6 - 0.1 * (idx % 2); }},
  };
  for (const bool mirrored : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, mirrored ? "mirror" : "FTS5"));
      EngineRef e = open_memory_engine(8);
      for (int idx = 0; idx < 700; ++idx) {
        const std::string text = idx == 20 || idx == 590 ? "alpha beta"
                                 : idx % 2 == 0         ? fmt::format("alpha w{} w{}", idx % 4, idx % 7)
                                                        : fmt::format("beta w{}", idx % 3);
        const std::string rid = add(*e, text, mix(8, 0.9));
        {
          auto w = e->lock_writer();
          auto st = w->prepare("UPDATE memories SET importance = ?1, consolidation_status = ?2 WHERE rid = ?3");
          ASSERT_TRUE(st);
          st->bind(1, c.importance(idx)).bind(2, idx % 7 == 3 ? "consolidated" : "active").bind(3, rid);
          ASSERT_TRUE(st->exec());
        }
        fold_as_workers_would(*e, idx);
      }
      reload_cache(*e);
      if (mirrored) build_text_index(*e);
      const ReferenceLane want = reference_lane(*e, "alpha beta", std::nullopt, std::nullopt);
      EXPECT_TRUE(want.or_cut);
      RecallQuery q = RecallQuery::make(mix(8, 1.0), 10);
      q.query_text = "alpha beta";
      const FullTextCollection got = collect_full_text(*e, q);
      EXPECT_EQ(got.rids, want.fts_rids);
      EXPECT_EQ(got.lex_by_rid, want.lex_by_rid);
    }
  }
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// The ranked cut over a broad OR of 1,300 rows, with the best ranks on every other row, on the
// rows between them, and every rank tied: the lane must give the rows of its plain statements.
TEST(LexicalLane, OrCutsOverSampledRanks) {
  struct Case {
    const char* name;
    std::function<std::string(int)> text;  // of the idx-th of the OR's rows, in scan order
  };
  const Case kCases[] = {
      {"best ranks on the sampled rows",
       [](int idx) { return idx % 2 == 0 ? (idx < 440 ? "alpha" : "alpha x1 x2 x3 x4") : "beta y1 y2 y3"; }},
      {"best ranks between the sampled rows",
       [](int idx) { return idx % 2 == 1 ? (idx < 440 ? "beta" : "beta y1 y2 y3 y4") : "alpha x1 x2 x3"; }},
      {"every rank tied", [](int idx) { return idx % 2 == 0 ? "alpha" : "beta"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    for (int idx = 0; idx < 2000; ++idx) {
      // The OR's rows first (rowid order is scan order), two of them matching both keywords,
      // then records it does not match, so that each keyword matches under half the store.
      const std::string text = idx >= 1300 ? fmt::format("gamma z{}", idx % 9)
                               : idx == 3 || idx == 1001 ? std::string("alpha beta")
                                                         : c.text(idx);
      const std::string rid = add(*e, text, mix(8, 0.9));
      if (idx % 7 == 5) {
        auto w = e->lock_writer();
        auto st = w->prepare("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1");
        ASSERT_TRUE(st);
        st->bind(1, rid);
        ASSERT_TRUE(st->exec());
      }
      fold_as_workers_would(*e, idx);
    }
    reload_cache(*e);
    build_text_index(*e);
    ASSERT_EQ(e->text_index.state(), TextIndex::State::Ready);
    const ReferenceLane want = reference_lane(*e, "alpha beta", std::nullopt, std::nullopt);
    EXPECT_TRUE(want.or_cut);
    RecallQuery q = RecallQuery::make(mix(8, 1.0), 10);
    q.query_text = "alpha beta";
    const FullTextCollection got = collect_full_text(*e, q);
    EXPECT_EQ(got.rids, want.fts_rids);
    EXPECT_EQ(got.lex_by_rid, want.lex_by_rid);
  }
}

// What admission keeps of a candidate, bit for bit.
struct Admitted {
  std::string rid;
  std::uint64_t score_bits = 0;
  std::uint64_t similarity_bits = 0;
  Strings why;
  bool operator==(const Admitted&) const = default;
};

std::vector<Admitted> admitted(const EarlyAdmission& early) {
  std::vector<Admitted> out;
  for (const RecallCandidate& c : early.candidates)
    out.push_back(Admitted{c.rid, std::bit_cast<std::uint64_t>(c.score), std::bit_cast<std::uint64_t>(c.scores.similarity),
                           why_texts(c)});
  return out;
}

// Every candidate vector read from the database for its lifetime.
class VectorsFromDatabase : public TestSwitch {
 public:
  VectorsFromDatabase() : TestSwitch(set_index_vectors_for_test, false, true) {}
};

// The early admission finds its records through the cache's rowid slots and scores the vectors
// the index holds where it holds them; it must admit what reading every vector from the
// database admits, score for score, in the same order: with the records' vectors spread over
// the folded graph and the newer lists, some not indexed yet (read from the database), records
// filtered out by type and namespace, records that left the cache since the collection, and
// similarities on both sides of the floor (kept there only by a strong lexical match).
TEST(LexicalLane, EarlyAdmissionEqualsTheDatabaseRead) {
  EngineRef e = open_memory_engine(8);
  std::mt19937 rng(20261216);
  auto words = [&](int lo, int hi) { return testing_support::lane_words(rng, lo, hi); };
  std::vector<std::string> rids;
  auto add_records = [&](int count, bool fold) {
    for (int idx = 0; idx < count; ++idx) {
      RecordInput in;
      in.text = words(1, 6);
      in.embedding = mix(8, 0.05 + 0.9 * std::uniform_real_distribution<double>(0.0, 1.0)(rng), 1 + idx % 7);
      in.memory_type = idx % 4 == 0 ? "semantic" : "episodic";
      in.namespace_ = idx % 3 == 0 ? "work" : "default";
      auto rid = record_with_idempotency(*e, in);
      ASSERT_TRUE(rid) << rid.error().message;
      rids.push_back(*rid);
      if (fold && idx % 100 == 99) {
        ASSERT_TRUE(drain_pending_ops(*e, 1000));
        ASSERT_TRUE(e->current_search_state()->index->compact());
      }
    }
  };
  add_records(400, true);
  ASSERT_TRUE(drain_pending_ops(*e, 1000));  // the last ones in the index's lists, not folded
  add_records(30, false);                    // and some in no index at all
  build_text_index(*e);
  auto weights = learned_weights(*e);
  ASSERT_TRUE(weights);
  std::size_t compared = 0;
  for (int idx = 0; idx < 40; ++idx) {
    RecallQuery q = RecallQuery::make(mix(8, 1.0), 10);
    q.query_text = words(1, 4);
    if (idx % 5 == 1) q.memory_type = "semantic";
    if (idx % 5 == 2) q.namespace_ = "work";
    SCOPED_TRACE(*q.query_text);
    const AttemptContext ctx{*e, q, 1.0e9, *weights, 0.0, recall_tuning()};
    FullTextCollection found = collect_full_text(*e, q);
    if (idx % 8 == 7 && !found.rids.empty()) e->meta_cache.remove(found.rids.front());  // gone since
    FullTextCollection from_db = found;
    admit_full_text(ctx, found);
    {
      VectorsFromDatabase reference;
      admit_full_text(ctx, from_db);
    }
    ASSERT_TRUE(found.early.complete);
    ASSERT_TRUE(from_db.early.complete);
    EXPECT_EQ(found.early.at, from_db.early.at);
    EXPECT_EQ(admitted(found.early), admitted(from_db.early));
    compared += found.early.candidates.size();
  }
  EXPECT_GT(compared, 200U);  // real candidate lists were compared
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// A full-text read that fails fails the recall: served without the lane, the answer would miss
// every record only its words find, and nothing would say so.
TEST(LexicalLane, AFailedMatchReadFailsTheRecall) {
  EngineRef e = open_memory_engine(8);
  add(*e, "the zebra crossed the river", mix(8, 0.6));
  ASSERT_EQ(e->text_index.state(), TextIndex::State::Unbuilt);  // the lane reads FTS5
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("DROP TABLE memories_fts"));
  }
  RecallQuery q = RecallQuery::make(mix(8, 1.0), 5);
  q.query_text = "zebra";
  const FullTextCollection got = collect_full_text(*e, q);
  ASSERT_TRUE(got.read_error);
  EXPECT_EQ(got.read_error->kind, ErrorKind::Database);
  auto out = recall(*e, ask(8, "zebra"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// The lane's cuts stop classifying once no match left can enter them; on random stores (stems,
// so prefix terms; repeated words, so tied ranks; like and unlike importances; consolidated
// records, other types), from FTS5 and from the mirror, the collection equals the one whose cuts
// classify every match.
TEST(LexicalLane, CutsThatStopEarlyEqualCutsOverEveryMatch) {
  const char* const kWords[] = {"plan",    "plans",  "planning", "planned", "meeting", "meetings", "river",
                                "budget",  "budgets", "zebra",   "quick",   "went",    "going",    "nation",
                                "national", "travel", "travelling", "cafe"};
  struct Case {
    const char* name;
    std::function<double(std::mt19937&)> importance;
  };
  const Case kCases[] = {
      {"every importance the default", [](std::mt19937&) { return 0.5; }},
      {"three levels", [](std::mt19937& rng) { return std::array{0.3, 0.5, 0.8}[rng() % 3]; }},
      {"all different", [](std::mt19937& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }},
  };
  auto sentence = [&](std::mt19937& rng, int lo, int hi) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(lo, hi)(rng);
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string(kWords[rng() % std::size(kWords)]);
    return s;
  };
  for (const Case& c : kCases) {
    std::mt19937 rng(20261217);
    EngineRef e = open_memory_engine(8);
    for (int idx = 0; idx < 1500; ++idx) {
      const std::string rid = add(*e, sentence(rng, 1, 6), mix(8, 0.9));
      {
        auto w = e->lock_writer();
        auto st = w->prepare("UPDATE memories SET importance = ?1, consolidation_status = ?2, type = ?3 WHERE rid = ?4");
        ASSERT_TRUE(st);
        st->bind(1, c.importance(rng))
            .bind(2, idx % 9 == 4 ? "consolidated" : "active")
            .bind(3, idx % 5 == 0 ? "procedural" : "semantic")
            .bind(4, rid);
        ASSERT_TRUE(st->exec());
      }
      fold_as_workers_would(*e, idx);
    }
    ASSERT_TRUE(drain_pending_ops(*e, 10000));
    reload_cache(*e);
    for (const bool mirrored : {false, true}) {
      if (mirrored) build_text_index(*e);
      for (int query = 0; query < 60; ++query) {
        RecallQuery q = RecallQuery::make(mix(8, 1.0), 10);
        q.query_text = sentence(rng, 1, 4);
        if (query % 4 == 3) q.memory_type = "procedural";
        SCOPED_TRACE(fmt::format("{}, {}, \"{}\"{}", c.name, mirrored ? "mirror" : "FTS5", *q.query_text,
                                 q.memory_type ? " procedural" : ""));
        exhaustive_full_text_cuts_for_test(true);
        const FullTextCollection want = collect_full_text(*e, q);
        exhaustive_full_text_cuts_for_test(false);
        const FullTextCollection got = collect_full_text(*e, q);
        ASSERT_FALSE(got.read_error);
        EXPECT_FALSE(want.rids.empty());
        EXPECT_EQ(got.rids, want.rids);
        EXPECT_EQ(got.rowids, want.rowids);
        EXPECT_EQ(got.lex_by_rid, want.lex_by_rid);
        const std::string group = term_group(kWords[static_cast<std::size_t>(query) % std::size(kWords)]);
        const FtsFirstQueries got_first = fts_first_queries(*e, group, 40, 0.4, q.memory_type, std::nullopt);
        exhaustive_full_text_cuts_for_test(true);
        const FtsFirstQueries want_first = fts_first_queries(*e, group, 40, 0.4, q.memory_type, std::nullopt);
        exhaustive_full_text_cuts_for_test(false);
        EXPECT_EQ(got_first.ranked, want_first.ranked);
        EXPECT_EQ(got_first.important, want_first.important);
      }
    }
  }
}

}  // namespace
}  // namespace velmoradb
