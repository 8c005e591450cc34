/*
 * Finds pairs of records that disagree and stores them as conflicts. scan_conflicts_bounded looks
 * at edges with several objects and at concurrent consolidations, scan_claim_conflicts at
 * exclusive claims and opposite polarities, and check_relate_conflicts at one given relation. They
 * collect candidates under the writer lock, let it go, and pass each usable pair to record_pair,
 * which skips what is already recorded and inserts the rest. Edge conflicts are keyed by the
 * targets of "relate" ops, claim conflicts by source memories or a synthetic claim key. Where many
 * edge pairs are looked up, RelateSources reads the op log once instead of once per pair.
 */
#include "engine/conflicts/conflict_scan.hpp"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/aliases.hpp"
#include "knowledge/extraction.hpp"

namespace velmoradb {
namespace {

// These names drive both the SQL filter of the edge scan and relation_cardinality. A relation in
// neither this list nor the next is Minor, and the edge detectors ignore it.
constexpr std::string_view kIdentityRelations[] = {"age",      "email",    "phone",    "spouse",   "birthday",
                                                    "lives_in", "works_at", "hometown", "full_name"};
constexpr std::string_view kPreferenceRelations[] = {"likes", "prefers", "favorite", "dislikes"};

// One readable "relate" op: its target and the three payload values the scans match on.
struct RelateRow {
  // Empty when the op's target is not text. The edge scans skip a pair with an empty side, having
  // no record to name.
  std::optional<std::string> target_rid;
  std::string src;
  std::string dst;
  std::string rel_type;
};

// Walks the "relate" ops by hlc (newest first when `newest_first`), unsealing each payload
// with `cipher`. `fn` returns false to stop. A failing query fails the walk, and so does a relate
// op whose payload cannot be opened (the cipher's error), is not a JSON object or lacks one of
// the three texts (Serialization, naming the op): a relation missed would hide the record
// behind a conflict, as a settlement refuses a side whose relation cannot be read.
template <class Fn>
Status for_each_relate(Connection& conn, const FieldCipher* cipher, bool newest_first, Fn&& fn) {
  // A sort direction cannot be bound as a parameter, hence two fixed statements that differ only
  // in their last word.
  auto st = conn.prepare(newest_first
                             ? "SELECT target_rid, payload, op_id FROM oplog WHERE op_type = 'relate' ORDER BY hlc DESC"
                             : "SELECT target_rid, payload, op_id FROM oplog WHERE op_type = 'relate' ORDER BY hlc ASC");
  if (!st) return fail(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // Reads op_id from the row the statement stands on, so it may be called only before the next
    // step.
    auto unreadable = [&](std::string_view why) {
      return fail(err::serialization(fmt::format("relate op {}: {}; the relation it names cannot be matched",
                                                 st->column_type(2) == SQLITE_TEXT ? st->text(2) : "?", why)));
    };
    if (st->column_type(1) != SQLITE_TEXT) return unreadable("its payload is not text");
    auto opened = open_oplog_payload(cipher, st->text(1));
    if (!opened) return fail(std::move(opened.error()));
    // With the third argument false, a parse error yields a discarded value instead of an
    // exception. That value is not an object either, so the next test covers broken JSON as well
    // as arrays and scalars.
    nlohmann::json p = nlohmann::json::parse(*opened, nullptr, false);
    if (!p.is_object()) return unreadable("its payload is not a JSON object");
    auto src = p.find("src");
    auto dst = p.find("dst");
    auto rel = p.find("rel_type");
    if (src == p.end() || dst == p.end() || rel == p.end() || !src->is_string() || !dst->is_string() ||
        !rel->is_string())
      return unreadable("its payload lacks one of the texts src, dst and rel_type");
    // Built afresh for each row and handed over as a mutable reference, so a callback may move the
    // strings out, as both callers do with the target.
    RelateRow r{st->column_type(0) == SQLITE_TEXT ? st->opt_text(0) : std::nullopt, src->get<std::string>(),
                dst->get<std::string>(), rel->get<std::string>()};
    if (!fn(r)) return {};
  }
}

// The newest relate target of every (src, dst, rel_type), read in one pass, for scans that look
// up many pairs: each lookup then costs a map probe instead of a walk over the op log.
class RelateSources {
 public:
  [[nodiscard]] Status load(Connection& conn, const FieldCipher* cipher) {
    // The walk goes oldest first and each assignment replaces the previous one: ops at hlc 5
    // naming m1 and at hlc 9 naming m2 leave m2. A newest op without a target leaves an empty
    // value rather than the older target, which matches latest_relate_source.
    return for_each_relate(conn, cipher, false, [&](RelateRow& r) {
      newest_[{std::move(r.src), std::move(r.dst), std::move(r.rel_type)}] = std::move(r.target_rid);
      return true;
    });
  }
  [[nodiscard]] std::optional<std::string> find(std::string_view src, std::string_view dst,
                                                std::string_view rel) const {
    auto it = newest_.find({std::string(src), std::string(dst), std::string(rel)});
    // A triple that was never related and one whose newest op has no target both come back empty;
    // callers treat them alike.
    return it == newest_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::tuple<std::string, std::string, std::string>, std::optional<std::string>> newest_;
};

// White space (the Unicode property) trimmed from both ends.
std::string trim_space(std::string_view s) {
  // The pieces are views into s, so pointer differences give offsets. For "  New York " the first
  // piece starts at 2 and the last ends at 10, giving "New York" with its inner space kept. Text
  // of nothing but space has no pieces and gives an empty string.
  const auto pieces = text::space_pieces(s);
  if (pieces.empty()) return {};
  const std::size_t begin = static_cast<std::size_t>(pieces.front().data() - s.data());
  const std::size_t end = static_cast<std::size_t>(pieces.back().data() - s.data()) + pieces.back().size();
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_objects(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = joined.find(',', start);
    // The piece after the last comma is pushed before the loop ends, so n commas give n + 1
    // entries: "Paris, Rome" gives "Paris" and "Rome", and an empty input gives one empty entry.
    out.push_back(trim_space(joined.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Filters out subjects that cannot be an entity, such as bare numbers or noise words. Claims
// entered manually are exempt, and that exemption is applied by the callers.
bool subject_is_name(std::string_view subject) {
  return text::has_alpha(subject) && !knowledge::is_noise_entity_name(subject);
}

// Gives text such as 'age', 'email' for an IN list. Quotes inside a name are not escaped, so it is
// for the constant relation lists its callers pass, not for stored or user text.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", n);
  }
  return out;
}

// saturating 5 x limit, as SQLite can take it
std::int64_t pair_budget(std::uint64_t limit) {
  // A limit of 50 gives 250. Above kMax / 5 the product would not fit a signed 64-bit integer and
  // could reach SQLite as a negative number, so the largest value is used instead.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit > kMax / 5 ? kMax : limit * 5);
}

// Each source belongs to the object with the same letter. The sources are looked up while the lock
// is held, so the later insert loop needs no further read of the op log.
struct EdgeCandidate {
  std::string subject;
  std::string relation;
  std::string object_a;
  std::string object_b;
  std::optional<std::string> source_a;
  std::optional<std::string> source_b;
};

struct ConsolidationPair {
  std::string first;
  std::string second;
  std::string source;
};

// Filled by position from the SELECT in read_exclusive_claim_pairs. The field order, the column
// order and the column indexes there have to change together.
struct ClaimPair {
  std::string subject;
  std::string relation;
  std::string object_a;
  std::string object_b;
  std::optional<double> valid_from_a, valid_to_a, valid_from_b, valid_to_b;
  std::string namespace_;
  std::string extractor_a;
  std::string extractor_b;
  double created_at_a = 0.0;
  double created_at_b = 0.0;
};

// The two integers are flags, tested only against zero. missing_time_severity is used unchanged as
// a conflict's priority.
struct RelationPolicy {
  std::int64_t overlap_allowed = 0;
  std::int64_t temporal_required = 0;
  std::string missing_time_severity;
};

Result<std::optional<RelationPolicy>> lookup_policy(VelmoraDB& e, std::string_view relation, std::string_view ns) {
  auto w = e.lock_writer();
  // The CASE ranks a row for the exact namespace 0 and the '*' row 1, so with LIMIT 1 a specific
  // policy hides the general one. No row at all is a valid answer, told apart from a failed query.
  auto st = w->prepare(
      "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies WHERE relation_type = ?1 "
      "AND (namespace = ?2 OR namespace = '*') ORDER BY CASE WHEN namespace = ?2 THEN 0 ELSE 1 END LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, relation).bind(2, ns);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<RelationPolicy>{};
  return std::optional<RelationPolicy>(RelationPolicy{st->int64(0), st->int64(1), st->text(2)});
}

// The record behind a claim: the source memory of a live claim row of the triple (rows that
// name one come first, so an extracted copy without a source does not hide the memory), else the
// synthetic key.
Result<std::string> claim_record_key(Connection& conn, const std::string& subject, const std::string& relation,
                                     const std::string& object) {
  // `IS NULL` evaluates to 0 or 1, so ascending order puts rows with a source first. Without a
  // source the key is built from the triple, for example "claim:ada:lives_in:Paris".
  auto st = conn.prepare("SELECT source_memory_rid FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND tombstoned = 0 ORDER BY "
      "source_memory_rid IS NULL LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, subject).bind(2, relation).bind(3, object);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (*row && st->column_type(0) == SQLITE_TEXT) return st->text(0);
  return fmt::format("claim:{}:{}:{}", subject, relation, object);
}

Status set_priority(VelmoraDB& e, Conflict& c, std::string_view priority) {
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE conflicts SET priority = ?1 WHERE conflict_id = ?2");
  if (!st) return fail(st.error());
  st->bind(1, priority).bind(2, c.conflict_id);
  if (auto s = st->exec(); !s) return fail(s.error());
  // The copy in memory changes only after the row did, so the conflict returned to the caller
  // agrees with the table.
  c.priority = std::string(priority);
  return {};
}

// Settled, exists, insert: the tail every detector runs for one pair. Nothing when skipped.
Result<std::optional<Conflict>> record_pair(VelmoraDB& e, bool ask_settled, ConflictType type, const std::string& a,
                                            const std::string& b, const std::optional<std::string>& entity,
                                            const std::optional<std::string>& rel, const std::string& reason) {
  // The consolidation and polarity detectors pass false, so only an existing conflict stops them.
  // Every helper here takes the engine and locks for itself; calling this with a writer guard held
  // would ask for the lock twice.
  if (ask_settled) {
    auto settled = pair_already_settled(e, a, b);
    if (!settled) return fail(settled.error());
    if (*settled) return std::optional<Conflict>{};
  }
  auto exists = conflict_exists(e, a, b);
  if (!exists) return fail(exists.error());
  if (*exists) return std::optional<Conflict>{};
  auto c = insert_conflict(e, type, a, b, entity, rel, reason);
  if (!c) return fail(c.error());
  return std::optional<Conflict>(std::move(*c));
}

}  // namespace

// Matching is exact: "lives_in" is an IdentityFact, "likes" a Preference, and any other text is
// Minor. The edge detectors read Minor as "several objects are fine" and record nothing for it.
ConflictType relation_cardinality(std::string_view relation) {
  for (std::string_view r : kIdentityRelations)
    if (r == relation) return ConflictType::IdentityFact;
  for (std::string_view r : kPreferenceRelations)
    if (r == relation) return ConflictType::Preference;
  return ConflictType::Minor;
}

Result<std::optional<std::string>> latest_relate_source(Connection& conn, const FieldCipher* cipher,
                                                        std::string_view subject, std::string_view object,
                                                        std::string_view relation) {
  std::optional<std::string> found;
  // Newest first, so the first match decides and ends the walk, even when that op has no target.
  // An unreadable op newer than the match fails the lookup; older ones are never reached.
  Status walked = for_each_relate(conn, cipher, true, [&](RelateRow& r) {
    if (r.src != subject || r.dst != object || r.rel_type != relation) return true;
    found = std::move(r.target_rid);
    return false;
  });
  if (!walked) return fail(walked.error());
  return found;
}

Result<bool> pair_already_settled(WriterGuard& w, std::string_view key_a, std::string_view key_b) {
  // One record cannot contradict itself, so equal keys count as settled.
  if (key_a == key_b) return true;
  // A supersedes link counts in either direction, which is why the two binds appear twice in
  // swapped places.
  auto link = w->prepare(
      "SELECT COUNT(*) > 0 FROM record_links WHERE link_type = 'supersedes' AND status = 'active' AND selection_state = "
      "'selected' AND ((source_rid = ?1 AND target_rid = ?2) OR (source_rid = ?2 AND target_rid = ?1))");
  if (!link) return fail(link.error());
  link->bind(1, key_a).bind(2, key_b);
  auto row = link->step();
  if (!row) return fail(row.error());
  if (*row && link->int64(0) != 0) return true;
  auto st = w->prepare("SELECT consolidation_status FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  for (std::string_view key : {key_a, key_b}) {
    // One statement serves both keys; it has to be reset before it is bound and stepped again.
    st->reset();
    st->bind(1, key);
    auto r = st->step();
    if (!r) return fail(r.error());
    // A key without a memory row, such as a synthetic claim key, proves nothing about settlement,
    // so the other key still decides.
    if (!*r) continue;
    if (st->column_type(0) != SQLITE_TEXT)
      return fail(err::database(fmt::format("memories.consolidation_status of {} is not text", key)));
    // One side out of service is enough: the contradiction no longer stands between two live
    // records.
    if (st->text(0) != "active") return true;
  }
  return false;
}

Result<bool> pair_already_settled(VelmoraDB& e, std::string_view key_a, std::string_view key_b) {
  // Tested here as well so that equal keys are answered without waiting for the writer lock.
  if (key_a == key_b) return true;
  auto w = e.lock_writer();
  return pair_already_settled(w, key_a, key_b);
}

Result<std::vector<Conflict>> scan_conflicts_bounded(VelmoraDB& e, std::uint64_t limit) {
  std::vector<EdgeCandidate> candidates;
  std::vector<ConsolidationPair> consolidations;
  {
    // All reading happens in this one scope. The guard must be gone before the loops below,
    // because record_pair takes the lock again for each of its steps.
    auto w = e.lock_writer();
    std::vector<std::string_view> known(std::begin(kIdentityRelations), std::end(kIdentityRelations));
    known.insert(known.end(), std::begin(kPreferenceRelations), std::end(kPreferenceRelations));
    // Only the known relations can yield a conflict, so the others are left out of the grouping.
    auto groups = w->prepare_uncached(fmt::format(
        "SELECT src, rel_type, GROUP_CONCAT(DISTINCT dst) FROM edges WHERE tombstoned = 0 AND rel_type IN ({}) GROUP BY "
        "src, rel_type HAVING COUNT(DISTINCT dst) > 1",
        quoted_list(known)));
    if (!groups) return fail(groups.error());
    struct Group {
      std::string src, rel, joined;
    };
    std::vector<Group> found;
    Status grouped = for_each_row(*groups, [&](const Stmt& row) {
      found.push_back({row.text(0), row.text(1), row.text(2)});
    });
    if (!grouped) return fail(grouped.error());
    auto manual = w->prepare("SELECT COUNT(*) > 0 FROM claims WHERE src = ?1 AND rel_type = ?2 AND extractor = 'manual'");
    if (!manual) return fail(manual.error());
    std::optional<RelateSources> sources;
    for (const Group& g : found) {
      if (relation_cardinality(g.rel) == ConflictType::Minor) continue;
      // A group with a noise subject survives only if a manual claim exists for the same subject
      // and relation. COUNT returns one row even when nothing matches, so the value is tested and
      // not just the presence of a row.
      if (!subject_is_name(g.src)) {
        manual->reset();
        manual->bind(1, g.src).bind(2, g.rel);
        auto row = manual->step();
        if (!row) return fail(row.error());
        if (!*row || manual->int64(0) == 0) continue;
      }
      const std::vector<std::string> objects = split_objects(g.joined);
      if (objects.size() < 2) continue;
      // Loaded when the first group gets this far. A scan with nothing to compare does not read
      // the op log, and so cannot fail on an unreadable payload.
      if (!sources) {
        sources.emplace();
        if (auto loaded = sources->load(*w, e.cipher_ptr()); !loaded) return fail(loaded.error());
      }
      // Every unordered pair once: three objects give (0,1), (0,2) and (1,2). Candidates without a
      // source are kept here and skipped in the insert loop.
      for (std::size_t i = 0; i < objects.size(); ++i)
        for (std::size_t j = i + 1; j < objects.size(); ++j)
          candidates.push_back({g.src, g.rel, objects[i], objects[j], sources->find(g.src, objects[i], g.rel),
                                sources->find(g.src, objects[j], g.rel)});
    }
    // The `<` in the join keeps a consolidation from pairing with itself and stops the same two
    // from appearing in both orders. Two that share three sources still give three rows, which the
    // set below reduces to one.
    auto cons = w->prepare(
        "SELECT a.consolidation_rid, b.consolidation_rid, a.source_rid FROM consolidation_members a JOIN "
        "consolidation_members b ON a.source_rid = b.source_rid AND a.consolidation_rid < b.consolidation_rid");
    if (!cons) return fail(cons.error());
    Status paired = for_each_row(*cons, [&](const Stmt& row) {
      consolidations.push_back({row.text(0), row.text(1), row.text(2)});
    });
    if (!paired) return fail(paired.error());
  }

  std::vector<Conflict> out;
  std::size_t edge_conflicts = 0;
  for (const EdgeCandidate& c : candidates) {
    // The limit counts recorded conflicts, not candidates: pairs that are skipped use none of it.
    // Consolidation conflicts are not counted against it, so the result can be longer than the
    // limit.
    if (edge_conflicts >= limit) break;
    if (!c.source_a || !c.source_b) continue;
    auto got = record_pair(e, true, relation_cardinality(c.relation), *c.source_a, *c.source_b, c.subject, c.relation,
                           fmt::format("Entity '{}' has conflicting {} values: '{}' vs '{}'", c.subject, c.relation,
                                       c.object_a, c.object_b));
    if (!got) return fail(got.error());
    if (*got) {
      out.push_back(std::move(**got));
      ++edge_conflicts;
    }
  }

  std::set<std::pair<std::string, std::string>> seen;
  for (const ConsolidationPair& p : consolidations) {
    auto key = std::minmax(p.first, p.second);
    // The reason text names the source of whichever row came first; later rows for the same two
    // are dropped before any query is made.
    if (!seen.emplace(key.first, key.second).second) continue;
    auto got = record_pair(e, false, ConflictType::Consolidation, p.first, p.second, std::nullopt, std::nullopt,
                           fmt::format("Concurrent consolidation: both '{}' and '{}' consumed source '{}'", p.first,
                                       p.second, p.source));
    if (!got) return fail(got.error());
    if (*got) out.push_back(std::move(**got));
  }
  return out;
}

Result<std::vector<Conflict>> scan_conflicts(VelmoraDB& e) { return scan_conflicts_bounded(e, 50); }

// Built once on first use and returned by reference, so callers may hold on to it. It differs from
// kIdentityRelations: "works_at" is an identity relation there but is absent here, so the
// exclusive claim scan does not pair its objects.
const std::vector<std::string_view>& exclusive_claim_relations() {
  static const std::vector<std::string_view> kRelations = {
      "is",          "runs",          "runs_version",     "is_at_version",  "version_of",     "schema_version",
      "pinned_to",   "pin_range",     "located_at",       "located_in",     "based_in",       "lives_in",
      "hometown",    "born_in",       "headquartered_in", "current_state",  "deployed_state", "released_state",
      "ceo_of",      "cto_of",        "cfo_of",           "married_to",     "spouse",         "subsidiary_of",
      "birthday",    "age",           "email",            "phone",          "full_name"};
  return kRelations;
}

namespace {

// The pairs of live, positive, asserted or reported claims of one subject, exclusive relation
// and namespace with different objects, newest first, at most pair_budget(limit).
Result<std::vector<ClaimPair>> read_exclusive_claim_pairs(VelmoraDB& e, std::uint64_t limit) {
  std::vector<ClaimPair> pairs;
  auto w = e.lock_writer();
  // `e1.dst < e2.dst` drops equal objects and yields each pair of rows in one order only, so side
  // a holds the object that sorts first, not the older one. The sort uses side a's creation time.
  auto st = w->prepare(fmt::format(
      "SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, e2.valid_from, e2.valid_to, "
      "e1.namespace, e1.extractor, e2.extractor, e1.created_at, e2.created_at FROM edges e1 JOIN edges e2 ON e1.src = "
      "e2.src AND e1.rel_type = e2.rel_type AND e1.namespace = e2.namespace AND e1.dst < e2.dst WHERE e1.tombstoned = 0 "
      "AND e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = 1 AND e1.modality IN ('asserted', 'reported') AND "
      "e2.modality IN ('asserted', 'reported') AND e1.rel_type IN ({}) ORDER BY e1.created_at DESC LIMIT ?1",
      quoted_list(exclusive_claim_relations())));
  if (!st) return fail(st.error());
  // More pairs are read than conflicts wanted, because policies, noise subjects, aliases and
  // existing conflicts each drop some later on.
  st->bind(1, pair_budget(limit));
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    pairs.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.opt_real(4), row.opt_real(5),
                     row.opt_real(6), row.opt_real(7), row.text(8), row.text(9), row.text(10), row.real(11),
                     row.real(12)});
  });
  if (!walked) return fail(walked.error());
  return pairs;
}

// What the validity windows (or, without them, the creation times) of a claim pair say.
struct ClaimPairVerdict {
  // True of every pair the query returns, so it stands first in the list; the cases in
  // judge_claim_pair append to it.
  std::vector<std::string> reasons = {"same_subject_same_relation_distinct_object"};
  std::string priority = "medium";
  std::optional<bool> newer_is_b;  // a succession, and which side is the newer assertion
  bool close_out = false;          // the older claim's open window is closed where the newer starts
};

// Decides from the start times when both claims have one and from the creation times otherwise.
// Medium is kept for a succession, high is given to windows that truly overlap, and a policy's own
// severity applies only when nothing orders the two claims.
ClaimPairVerdict judge_claim_pair(const ClaimPair& p, const std::optional<RelationPolicy>& policy) {
  ClaimPairVerdict v;
  if (!p.valid_from_a || !p.valid_from_b) {
    v.reasons.emplace_back("missing_temporal_qualifier");
    // Different creation times already suggest an order, so the policy is not asked. Only when
    // they are equal does a relation that requires times give its own severity.
    if (p.created_at_a != p.created_at_b) {
      v.reasons.emplace_back("possible_temporal_succession");
      v.newer_is_b = p.created_at_b > p.created_at_a;
    } else if (policy && policy->temporal_required != 0) {
      v.priority = policy->missing_time_severity;
    }
    return v;
  }
  const double to_a = p.valid_to_a.value_or(DBL_MAX);
  const double to_b = p.valid_to_b.value_or(DBL_MAX);
  // Windows are half-open and an open end counts as DBL_MAX. [10, 30) and [20, open) overlap,
  // since 10 < DBL_MAX and 20 < 30, and become high. [10, 20) and [20, open) only touch: 20 < 20
  // is false.
  const bool overlap = *p.valid_from_a < to_b && *p.valid_from_b < to_a;
  if (overlap && (p.valid_to_a || p.valid_to_b)) {
    v.reasons.emplace_back("overlapping_validity_windows");
    v.priority = "high";
  } else if (!p.valid_to_a && !p.valid_to_b) {
    // Two open windows overlap by this arithmetic, which alone would say little. Starts of 10 and
    // 20 are read as a succession with the second newer; the same start for both leaves no order,
    // so the pair is high.
    if (*p.valid_from_a == *p.valid_from_b) {
      v.reasons.emplace_back("overlapping_validity_windows");
      v.priority = "high";
    } else {
      v.reasons.emplace_back("possible_temporal_succession");
      v.newer_is_b = *p.valid_from_b > *p.valid_from_a;
    }
  } else {
    v.reasons.emplace_back("possible_temporal_succession");
    v.newer_is_b = *p.valid_from_b > *p.valid_from_a;
    v.close_out = true;
  }
  return v;
}

// Closes the older fact's open window where the newer one starts. Only the older fact as this
// claim states it: same namespace, positive. A negative claim of the same triple, or one in
// another namespace, is a different statement and keeps its window.
Status close_out_older_claim(VelmoraDB& e, const ClaimPair& p, bool newer_is_b) {
  const std::string& older = newer_is_b ? p.object_a : p.object_b;
  const double newer_from = newer_is_b ? *p.valid_from_b : *p.valid_from_a;
  auto w = e.lock_writer();
  auto st = w->prepare(
      "UPDATE claims SET valid_to = ?1 WHERE src = ?2 AND rel_type = ?3 AND dst = ?4 AND valid_to IS NULL AND "
      "tombstoned = 0 AND namespace = ?5 AND polarity = 1");
  if (!st) return fail(st.error());
  st->bind(1, newer_from).bind(2, p.subject).bind(3, p.relation).bind(4, older).bind(5, p.namespace_);
  return st->exec();
}

// The conflict text of a claim pair: its reasons and, for a succession, the resolution hint.
std::string claim_conflict_reason(const ClaimPair& p, const ClaimPairVerdict& v, std::string_view subject,
                                  std::string_view object_a, std::string_view object_b) {
  std::string joined;
  for (const std::string& r : v.reasons) joined += (joined.empty() ? "" : ", ") + r;
  std::string reason = fmt::format("Claim conflict: {} has different {} values: '{}' vs '{}'. Reasons: [{}]", subject,
                                   p.relation, object_a, object_b, joined);
  // Set only for a succession, so a plain overlap gets no advice on which side to keep.
  if (v.newer_is_b)
    reason += fmt::format(
        ". Resolution hint: succession \u2014 '{}' is the newer assertion and likely supersedes '{}'; link the newer "
        "record `supersedes` the older to resolve (non-destructive)",
        *v.newer_is_b ? p.object_b : p.object_a, *v.newer_is_b ? p.object_a : p.object_b);
  return reason;
}

// One pair of exclusive claims: the conflict it records (with its priority), or nothing when
// the relation allows overlap, the subject is no name (unless a side is manual), both objects
// resolve to one entity, or the pair holds a conflict already.
Result<std::optional<Conflict>> record_claim_pair_conflict(VelmoraDB& e, const ClaimPair& p) {
  const auto& relations = exclusive_claim_relations();
  if (std::find(relations.begin(), relations.end(), p.relation) == relations.end()) return std::nullopt;
  auto looked_up = lookup_policy(e, p.relation, p.namespace_);
  if (!looked_up) return fail(looked_up.error());
  const std::optional<RelationPolicy>& policy = *looked_up;
  // Asked before any alias is resolved: a relation that may hold several objects at once ends here
  // with nothing recorded.
  if (policy && policy->overlap_allowed != 0) return std::nullopt;
  if (p.extractor_a != "manual" && p.extractor_b != "manual" && !subject_is_name(p.subject)) return std::nullopt;
  std::string subject, object_a, object_b;
  {
    // Scoped so the guard is released before the calls below that lock for themselves. The
    // comparison of objects has to follow it, because two different stored texts can be aliases of
    // one entity and then do not conflict.
    auto w = e.lock_writer();
    subject = knowledge::resolve_entity_alias(*w, p.subject, p.namespace_);
    object_a = knowledge::resolve_entity_alias(*w, p.object_a, p.namespace_);
    object_b = knowledge::resolve_entity_alias(*w, p.object_b, p.namespace_);
  }
  if (object_a == object_b) return std::nullopt;
  const ClaimPairVerdict verdict = judge_claim_pair(p, policy);
  if (verdict.close_out) {
    if (Status s = close_out_older_claim(e, p, *verdict.newer_is_b); !s) return fail(s.error());
  }
  const std::string reason = claim_conflict_reason(p, verdict, subject, object_a, object_b);
  std::string key_a, key_b;
  {
    auto w = e.lock_writer();
    // Looked up by the names as stored, not by the resolved aliases, because the edge rows are
    // matched on their own src and dst. The resolved subject goes into the conflict and its text.
    auto a = claim_record_key(*w, p.subject, p.relation, p.object_a);
    if (!a) return fail(a.error());
    auto b = claim_record_key(*w, p.subject, p.relation, p.object_b);
    if (!b) return fail(b.error());
    key_a = std::move(*a);
    key_b = std::move(*b);
  }
  auto got = record_pair(e, true, ConflictType::IdentityFact, key_a, key_b, subject, p.relation, reason);
  if (!got) return fail(got.error());
  // Nothing was inserted because the pair is settled or already recorded, so an existing conflict
  // keeps its priority.
  if (!*got) return std::nullopt;
  // insert_conflict takes no priority, so the verdict's one is written by a second statement right
  // after it.
  if (auto s = set_priority(e, **got, verdict.priority); !s) return fail(s.error());
  return std::move(*got);
}

// The polarity contradictions (a positive and a negative live claim of one triple and
// namespace from two known source memories), at most `budget` rows read, appended to `out`.
Status record_polarity_conflicts(VelmoraDB& e, std::uint64_t budget, std::vector<Conflict>& out) {
  struct PolarityRow {
    std::string subject, relation, object;
    std::optional<std::string> source_pos, source_neg;
  };
  std::vector<PolarityRow> rows;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT e1.src, e1.rel_type, e1.dst, e1.namespace, e1.source_memory_rid, e2.source_memory_rid FROM edges e1 JOIN "
        "edges e2 ON e1.src = e2.src AND e1.rel_type = e2.rel_type AND e1.dst = e2.dst AND e1.namespace = e2.namespace "
        "WHERE e1.polarity = 1 AND e2.polarity = -1 AND e1.tombstoned = 0 AND e2.tombstoned = 0 LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, clamp_limit(budget));
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      // Column 3 is the namespace, which only the join needs, so the reading jumps from 2 to 4.
      // The positive claim's source becomes the first key of the conflict and the negative one's
      // the second.
      rows.push_back({row.text(0), row.text(1), row.text(2),
                      row.column_type(4) == SQLITE_TEXT ? row.opt_text(4) : std::nullopt,
                      row.column_type(5) == SQLITE_TEXT ? row.opt_text(5) : std::nullopt});
    });
    if (!walked) return fail(walked.error());
  }
  for (const PolarityRow& r : rows) {
    // "unknown" stands in for a missing source and such a row is then skipped. Equal sources are
    // skipped too: one memory that states both polarities gives no pair of records.
    const std::string key_a = r.source_pos.value_or("unknown");
    const std::string key_b = r.source_neg.value_or("unknown");
    if (key_a == key_b || key_a == "unknown" || key_b == "unknown") continue;
    auto got = record_pair(
        e, false, ConflictType::IdentityFact, key_a, key_b, r.subject, r.relation,
        fmt::format("Polarity contradiction: '{}' has both positive and negative claims for {} \u2192 {}. Reasons: [{}]",
                    r.subject, r.relation, r.object, "polarity_contradiction"));
    if (!got) return fail(got.error());
    if (!*got) continue;
    if (auto s = set_priority(e, **got, "high"); !s) return fail(s.error());
    out.push_back(std::move(**got));
  }
  return {};
}

}  // namespace

Result<std::vector<Conflict>> scan_claim_conflicts(VelmoraDB& e, std::uint64_t limit) {
  std::vector<Conflict> out;
  // Returns before any query runs. The subtraction further down relies on out.size() never passing
  // the limit, which the test at the top of the loop ensures.
  if (limit == 0) return out;
  auto pairs = read_exclusive_claim_pairs(e, limit);
  if (!pairs) return fail(pairs.error());
  for (const ClaimPair& p : *pairs) {
    if (out.size() >= limit) break;
    auto got = record_claim_pair_conflict(e, p);
    if (!got) return fail(got.error());
    if (*got) out.push_back(std::move(**got));
  }
  // Exclusive pairs have first claim on the limit. With a limit of 50 and 48 conflicts found, the
  // polarity pass gets a budget of 2; with 50 found it does not run.
  if (out.size() >= limit) return out;
  if (Status s = record_polarity_conflicts(e, limit - out.size(), out); !s) return fail(s.error());
  return out;
}

Result<std::vector<Conflict>> check_relate_conflicts(VelmoraDB& e, std::string_view subject, std::string_view object,
                                                     std::string_view relation,
                                                     const std::optional<std::string>& source) {
  std::vector<Conflict> out;
  const ConflictType type = relation_cardinality(relation);
  // Ends before the lock is taken, so relations that may hold several objects cost nothing here.
  if (type == ConflictType::Minor) return out;
  struct Entry {
    std::string other;
    std::optional<std::string> key_a, key_b;
  };
  std::vector<Entry> entries;
  {
    auto w = e.lock_writer();
    auto st = w->prepare("SELECT edge_id, dst FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst != ?3 AND tombstoned = 0");
    if (!st) return fail(st.error());
    st->bind(1, subject).bind(2, relation).bind(3, object);
    std::vector<std::string> others;
    Status walked = for_each_row(*st, [&](const Stmt& row) { others.push_back(row.text(1)); });
    if (!walked) return fail(walked.error());
    // The op log is read only when another live object exists; the first object of a relation
    // needs no lookup.
    if (!others.empty()) {
      RelateSources sources;
      if (auto loaded = sources.load(*w, e.cipher_ptr()); !loaded) return fail(loaded.error());
      // The caller's source is used when given, otherwise the target of the newest op for the new
      // triple. It is the same for every entry, so it is looked up once.
      const std::optional<std::string> new_key = source ? source : sources.find(subject, object, relation);
      for (std::string& other : others) {
        // Must come before the push_back, which moves `other` away after this lookup has read it.
        std::optional<std::string> key_a = sources.find(subject, other, relation);
        entries.push_back({std::move(other), std::move(key_a), new_key});
      }
    }
  }
  for (const Entry& en : entries) {
    // The existing record is the first key and the new one the second. A side without a known
    // record is passed over, since a conflict needs two keys.
    if (!en.key_a || !en.key_b) continue;
    auto got = record_pair(e, true, type, *en.key_a, *en.key_b, std::string(subject), std::string(relation),
                           fmt::format("Entity '{}' has conflicting {} values: '{}' vs '{}'", subject, relation,
                                       en.other, object));
    if (!got) return fail(got.error());
    if (*got) out.push_back(std::move(**got));
  }
  return out;
}

}  // namespace velmoradb
