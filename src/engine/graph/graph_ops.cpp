#include "engine/graph/graph_ops.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/graph/json_rows.hpp"
#include "engine/graph/state/mention_names.hpp"
#include "engine/ops/relate_ops.hpp"
#include "engine/index/indices.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extraction.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kTarget = "velmoradb::engine::graph_ops";

constexpr const char* kUnlinkedScan =
    "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND rid NOT IN (SELECT memory_rid FROM "
    "memory_entities WHERE entity_name = ?1)";

// The full-text index's candidates for one phrase; rowid order, as the scan reads.
constexpr const char* kUnlinkedIndexed =
    "SELECT m.rid, m.text FROM memories_fts JOIN memories m ON m.rowid = memories_fts.rowid WHERE memories_fts MATCH "
    "?2 AND m.consolidation_status = 'active' AND m.rid NOT IN (SELECT memory_rid FROM memory_entities WHERE "
    "entity_name = ?1) ORDER BY m.rowid";

// The full-text index splits and folds words by its own (older) Unicode tables and indexes the
// stored text, which on an encrypted store is sealed. It finds every memory we would only when
// both sides split the same way: a clear store and a name whose tokens are plain ASCII letters
// and digits, which the index treats exactly as we do (ASCII punctuation separates on both
// sides, and any other character either separates on both or makes a token that cannot equal
// an ASCII one). The one character class the index keeps inside words and we do not is the
// private-use area, so a name glued to such a character in a text is missed there.
bool index_finds_every_mention(const FieldCipher* cipher, const std::vector<std::string>& tokens) {
  if (cipher != nullptr) return false;
  for (const std::string& token : tokens)
    for (unsigned char c : token)
      if (c >= 0x80) return false;
  return true;
}

// One FTS5 phrase of the tokens. They are ASCII letters and digits only, so no quote can occur
// inside and the caller's name can never change the expression.
std::string fts_phrase(const std::vector<std::string>& tokens) {
  std::string out = "\"";
  for (std::size_t idx = 0; idx < tokens.size(); ++idx) {
    if (idx > 0) out.push_back(' ');
    out += tokens[idx];
  }
  out.push_back('"');
  return out;
}

enum class Lookup { Auto, ScanOnly };

std::atomic<bool> g_force_scan{false};  // set only by force_mention_scan_for_test

Result<std::vector<MentionLink>> find_mentions(Connection& writer, const FieldCipher* cipher,
                                               std::span<const std::string> names, Lookup lookup) {
  std::vector<MentionLink> found;
  for (std::size_t name_idx = 0; name_idx < names.size(); ++name_idx) {
    const std::string& name = names[name_idx];
    // The same name twice would find the same memories twice.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(name_idx), name) !=
        names.begin() + static_cast<std::ptrdiff_t>(name_idx))
      continue;
    const std::vector<std::string> name_tokens = tokenize_words(name);
    if (name_tokens.empty()) continue;
    const bool indexed = lookup == Lookup::Auto && !g_force_scan.load(std::memory_order_relaxed) &&
                         index_finds_every_mention(cipher, name_tokens);
    auto st = writer.prepare(indexed ? kUnlinkedIndexed : kUnlinkedScan);
    if (!st) return fail(st.error());
    st->bind(1, name);
    if (indexed) st->bind(2, fts_phrase(name_tokens));
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      std::string rid = row.text(0);
      std::string text = row.text(1);
      if (cipher != nullptr)
        if (auto plain = decrypt_text(*cipher, text)) text = std::move(*plain);
      if (contains_token_phrase(name, tokenize_words(text))) found.push_back(MentionLink{std::move(rid), name});
    });
    if (!walked) return fail(walked.error());
  }
  return found;
}

// Entity names by their first token, for finding every name a text mentions in one pass over
// its tokens instead of one phrase search per name: the cost grows with the text and the names
// that share its words, not with the number of names.
struct NamesByFirstToken {
  std::vector<std::vector<std::string>> tokens;  // per name, in the caller's order
  std::unordered_map<std::string, std::vector<std::size_t>> by_first;
};

NamesByFirstToken names_by_first_token(std::span<const std::string> names) {
  NamesByFirstToken out;
  out.tokens.reserve(names.size());
  for (std::size_t idx = 0; idx < names.size(); ++idx) {
    out.tokens.push_back(tokenize_words(names[idx]));
    // A name without tokens is never mentioned.
    if (!out.tokens.back().empty()) out.by_first[out.tokens.back().front()].push_back(idx);
  }
  return out;
}

// The indexes of the names whose tokens occur contiguously in `tokens`, each once and in
// ascending order (the caller's name order, which decides the order of the links).
void mentioned_names(const NamesByFirstToken& names, std::span<const std::string> tokens,
                     std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    auto it = names.by_first.find(tokens[pos]);
    if (it == names.by_first.end()) continue;
    for (std::size_t idx : it->second) {
      const std::vector<std::string>& want = names.tokens[idx];
      if (want.size() > tokens.size() - pos) continue;
      if (std::equal(want.begin() + 1, want.end(), tokens.begin() + static_cast<std::ptrdiff_t>(pos) + 1))
        out.push_back(idx);
    }
  }
  // A name met at several places of the text is one mention.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The id of the relate relation of this triple, nothing when there is none yet.
Result<std::optional<std::string>> manual_claim_id(Connection& writer, std::string_view src, std::string_view dst,
                                                   std::string_view rel_type) {
  auto st = writer.prepare(
      "SELECT claim_id FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND extractor = 'manual' AND "
      "polarity = 1 AND namespace = 'default'");
  if (!st) return fail(st.error());
  st->bind(1, src).bind(2, dst).bind(3, rel_type);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->text(0));
}

}  // namespace

Result<std::vector<MentionLink>> find_unlinked_mentions(Connection& writer, const FieldCipher* cipher,
                                                        std::span<const std::string> names) {
  return find_mentions(writer, cipher, names, Lookup::Auto);
}

Result<std::vector<MentionLink>> find_unlinked_mentions_by_scan_for_test(Connection& writer,
                                                                         const FieldCipher* cipher,
                                                                         std::span<const std::string> names) {
  return find_mentions(writer, cipher, names, Lookup::ScanOnly);
}

void force_mention_scan_for_test(bool on) { g_force_scan.store(on); }

// The row goes to the mention tables directly (the memory_entities view's insert trigger does
// the same, but an insert through a view reports no changed row): keyed by the memory's rowid,
// or pending under the rid when no memory has it.
Result<bool> insert_memory_link(WriterGuard& w, std::string_view rid, std::string_view name) {
  auto names = w->prepare("INSERT OR IGNORE INTO mention_names (name) VALUES (?1)");
  if (!names) return fail(names.error());
  names->bind(1, name);
  if (auto s = names->exec(); !s) return fail(s.error());
  auto keyed = w->prepare(
      "INSERT OR IGNORE INTO memory_mentions (memory_id, name_id) SELECT m.rowid, n.name_id FROM memories m, "
      "mention_names n WHERE m.rid = ?1 AND n.name = ?2");
  if (!keyed) return fail(keyed.error());
  keyed->bind(1, rid).bind(2, name);
  if (auto s = keyed->exec(); !s) return fail(s.error());
  if (w->changes() == 1) return true;
  auto pending = w->prepare(
      "INSERT OR IGNORE INTO pending_mentions (memory_rid, name_id) SELECT ?1, name_id FROM mention_names WHERE "
      "name = ?2 AND NOT EXISTS (SELECT 1 FROM memories WHERE rid = ?1)");
  if (!pending) return fail(pending.error());
  pending->bind(1, rid).bind(2, name);
  if (auto s = pending->exec(); !s) return fail(s.error());
  return w->changes() == 1;
}

namespace {

// Pairs per round of the run writer: bounds the JSON texts and id maps one round holds.
constexpr std::size_t kLinkRunRound = 4096;

// One round of insert_memory_link_run. The rows go in the order one call per pair would write
// them: the new names first, in the order of their first pair (which gives them the same ids),
// then the keyed links; a pair whose rid no memory holds waits in pending_mentions.
Status insert_link_round(WriterGuard& w, std::span<const MentionRef> pairs, std::span<char> fresh) {
  std::unordered_map<std::string_view, std::size_t> name_slot;
  std::unordered_map<std::string_view, std::size_t> rid_slot;
  std::vector<std::size_t> pair_name(pairs.size());
  std::vector<std::size_t> pair_rid(pairs.size());
  JsonRows names;
  JsonRows rids;
  for (std::size_t idx = 0; idx < pairs.size(); ++idx) {
    auto [n, new_name] = name_slot.try_emplace(pairs[idx].name, name_slot.size());
    if (new_name) names.text(pairs[idx].name);
    pair_name[idx] = n->second;
    auto [r, new_rid] = rid_slot.try_emplace(pairs[idx].rid, rid_slot.size());
    if (new_rid) rids.text(pairs[idx].rid);
    pair_rid[idx] = r->second;
  }

  // The names' ids: those in the dictionary read, then the others added in the order of their
  // first pair, which gives them the ids one insert per pair would.
  std::vector<std::int64_t> name_id(name_slot.size(), 0);
  std::vector<char> known(name_slot.size(), 0);
  auto ids = w->prepare(
      "SELECT j.key, n.name_id FROM jsonb_each(?1) j CROSS JOIN mention_names n ON n.name = CAST(unhex(j.value) AS "
      "TEXT)");
  if (!ids) return fail(ids.error());
  ids->bind(1, names.json());
  if (auto s = for_each_row(*ids, [&](const Stmt& row) {
        const auto slot = static_cast<std::size_t>(row.int64(0));
        name_id[slot] = row.int64(1);
        known[slot] = 1;
      });
      !s)
    return s;
  JsonRows missing;
  for (const MentionRef& p : pairs)
    if (char& k = known[name_slot.at(p.name)]; k == 0) {
      missing.text(p.name);
      k = 2;  // queued
    }
  if (!missing.empty()) {
    auto add = w->prepare(
        "INSERT INTO mention_names (name) SELECT CAST(unhex(value) AS TEXT) FROM jsonb_each(?1) ORDER BY key RETURNING "
        "name_id, name");
    if (!add) return fail(add.error());
    add->bind(1, missing.json());
    if (auto s = for_each_row(*add, [&](const Stmt& row) {
          if (auto n = name_slot.find(row.text_view(1)); n != name_slot.end()) name_id[n->second] = row.int64(0);
        });
        !s)
      return s;
  }

  constexpr std::int64_t kNoMemory = -1;
  std::vector<std::int64_t> memory_id(rid_slot.size(), kNoMemory);
  auto rows = w->prepare("SELECT j.key, m.rowid FROM jsonb_each(?1) j CROSS JOIN memories m ON m.rid = CAST(unhex(j.value) AS TEXT)");
  if (!rows) return fail(rows.error());
  rows->bind(1, rids.json());
  if (auto s = for_each_row(*rows, [&](const Stmt& row) {
        memory_id[static_cast<std::size_t>(row.int64(0))] = row.int64(1);
      });
      !s)
    return s;

  // Each distinct pair once, at its first place: the later places of a pair are never new.
  std::unordered_map<std::uint64_t, std::size_t> first_place;  // (rid slot, name slot) -> pair index
  JsonRows keyed;
  JsonRows pending;
  for (std::size_t idx = 0; idx < pairs.size(); ++idx) {
    const std::uint64_t key = (static_cast<std::uint64_t>(pair_rid[idx]) << 32) | pair_name[idx];
    if (!first_place.try_emplace(key, idx).second) continue;
    const std::int64_t nid = name_id[pair_name[idx]];
    if (const std::int64_t mid = memory_id[pair_rid[idx]]; mid != kNoMemory)
      keyed.row().integer(mid).integer(nid);
    else
      pending.row().text(pairs[idx].rid).integer(nid);
  }
  std::unordered_map<std::int64_t, std::size_t> memory_slot;
  for (const auto& [rid, slot] : rid_slot)
    if (memory_id[slot] != kNoMemory) memory_slot.emplace(memory_id[slot], slot);
  std::unordered_map<std::int64_t, std::size_t> name_of_id;
  for (std::size_t slot = 0; slot < name_id.size(); ++slot) name_of_id.emplace(name_id[slot], slot);
  const auto mark_new = [&](std::size_t rslot, std::int64_t nid) {
    auto n = name_of_id.find(nid);
    if (n == name_of_id.end()) return;
    auto place = first_place.find((static_cast<std::uint64_t>(rslot) << 32) | n->second);
    if (place != first_place.end()) fresh[place->second] = 1;
  };

  // RETURNING reports the rows inserted, never those the conflict clause ignored. Neither table
  // has a rowid, so the order of the rows changes nothing.
  if (!keyed.empty()) {
    auto st = w->prepare(
        "INSERT OR IGNORE INTO memory_mentions (memory_id, name_id) SELECT value ->> 0, value ->> 1 FROM "
        "jsonb_each(?1) WHERE true RETURNING memory_id, name_id");
    if (!st) return fail(st.error());
    st->bind(1, keyed.json());
    if (auto s = for_each_row(*st, [&](const Stmt& row) {
          if (auto m = memory_slot.find(row.int64(0)); m != memory_slot.end()) mark_new(m->second, row.int64(1));
        });
        !s)
      return s;
  }
  if (!pending.empty()) {
    auto st = w->prepare(
        "INSERT OR IGNORE INTO pending_mentions (memory_rid, name_id) SELECT CAST(unhex(value ->> 0) AS TEXT), value ->> "
        "1 FROM jsonb_each(?1) WHERE true RETURNING memory_rid, name_id");
    if (!st) return fail(st.error());
    st->bind(1, pending.json());
    if (auto s = for_each_row(*st, [&](const Stmt& row) {
          if (auto r = rid_slot.find(row.text_view(0)); r != rid_slot.end()) mark_new(r->second, row.int64(1));
        });
        !s)
      return s;
  }
  return {};
}

}  // namespace

Result<std::vector<bool>> insert_memory_link_run(WriterGuard& w, std::span<const MentionRef> pairs) {
  std::vector<char> fresh(pairs.size(), 0);  // a char per pair: a round takes a span of them
  for (std::size_t start = 0; start < pairs.size(); start += kLinkRunRound) {
    const std::size_t n = std::min(kLinkRunRound, pairs.size() - start);
    if (auto s = insert_link_round(w, pairs.subspan(start, n), std::span<char>(fresh).subspan(start, n)); !s)
      return fail(s.error());
  }
  return std::vector<bool>(fresh.begin(), fresh.end());
}

Status insert_memory_links(WriterGuard& w, std::span<const MentionLink> links) {
  std::vector<MentionRef> pairs;
  pairs.reserve(links.size());
  for (const MentionLink& link : links) pairs.push_back({link.rid, link.name});
  if (auto r = insert_memory_link_run(w, pairs); !r) return fail(r.error());
  return {};
}

void link_mentions_in_graph_index(VelmoraDB& e, std::span<const MentionLink> links) {
  if (links.empty()) return;
  const SharedGraphIndex::Writer graph = e.graph_index.write();
  for (const MentionLink& link : links) graph_index_link_memory(*graph, link.rid, link.name);
}

Status link_entity_mentions(VelmoraDB& e, std::span<const std::string> names) {
  std::vector<MentionLink> links;
  {
    auto w = e.lock_writer();
    auto found = find_unlinked_mentions(*w, e.cipher_ptr(), names);
    if (!found) return fail(found.error());
    links = std::move(*found);
    if (links.empty()) return {};
    if (auto s = insert_memory_links(w, links); !s) return fail(s.error());
  }
  link_mentions_in_graph_index(e, links);
  return {};
}

Result<HeldRelation> relate_in(VelmoraDB& e, WriterGuard& w, std::string_view src, std::string_view dst,
                               std::string_view rel_type, double weight) {
  // SQLite binds a NaN as NULL, which the NOT NULL weight refuses with a message that names no
  // argument, and an infinity has no JSON form, so its op would reach peers as another weight.
  // Names are taken as given, the empty one too.
  if (!std::isfinite(weight))
    return fail(err::invalid_input(fmt::format("relate: weight must be a finite number, got {}", weight)));
  RelateOp op;
  op.src = std::string(src);
  op.dst = std::string(dst);
  op.rel_type = std::string(rel_type);
  op.weight = weight;
  op.created_at = now_secs();
  HeldRelation held;
  held.src = op.src;
  held.dst = op.dst;
  held.weight = weight;
  std::tie(held.src_type, held.dst_type) = knowledge::infer_endpoint_types(src, dst, rel_type);
  const std::string names[] = {held.src, held.dst};

  // The claim, its entities, its mention links and its op-log row stand or fall together:
  // a relation stored without its row would never reach a peer.
  auto sp = SavepointGuard::begin(*w, "relate");
  if (!sp) return fail(sp.error());
  // Relating a triple again updates its relation under the same id.
  auto existing = manual_claim_id(*w, src, dst, rel_type);
  if (!existing) return fail(existing.error());
  op.edge_id = existing->value_or(new_uuid_v7());
  held.claim_id = op.edge_id;
  if (auto s = apply_relate(e, w, local_origin(e, w, op.created_at), op, held.later); !s) return fail(s.error());
  // The memories that mention either name: derived state, which a peer's replay derives by the
  // same lookup after its batch.
  auto found = find_unlinked_mentions(*w, e.cipher_ptr(), names);
  if (!found) return fail(found.error());
  held.links = std::move(*found);
  if (auto s = insert_memory_links(w, held.links); !s) return fail(s.error());
  if (auto s = sp->release(); !s) return fail(s.error());
  return held;
}

Status add_relation_to_graph_index(VelmoraDB& e, const HeldRelation& held) {
  if (knowledge::entity_names_in_trace())
    diag::emit(diag::Level::Trace, kTarget, "relate endpoints",
               {diag::f("claim_id", held.claim_id), diag::f("src", held.src), diag::f("dst", held.dst)});
  // The relate op's own effects (its endpoints and edge).
  AfterCommit later = held.later;
  Status effects = run_after_commit(e, later);
  link_mentions_in_graph_index(e, held.links);
  return effects;
}

Result<std::string> relate(VelmoraDB& e, std::string_view src, std::string_view dst, std::string_view rel_type,
                           double weight) {
  // Names stay out of the span: they are user content (see entity_names_in_trace).
  diag::Span span(kTarget, "relate",
                  {diag::f("rel_type", rel_type), diag::f("weight", weight), diag::f("namespace", "default"),
                   diag::f("extractor", "manual")});
  std::optional<HeldRelation> held;
  {
    auto w = e.lock_writer();
    auto done = relate_in(e, w, src, dst, rel_type, weight);
    if (!done) return fail(done.error());
    held.emplace(std::move(*done));
  }
  // The relation is committed; an in-memory effect that failed after it fails the call, as a
  // forget's does.
  if (Status s = add_relation_to_graph_index(e, *held); !s) return fail(s.error());
  return held->claim_id;
}

Result<AutoRelateReport> auto_relate(VelmoraDB& e, bool dry_run, std::uint64_t max_edges) {
  struct Pair {
    std::string a;
    std::string b;
    std::int64_t count;
  };
  std::vector<Pair> pairs;
  {
    auto w = e.lock_writer();
    // The pairs of names two memories share, counted on the keyed mentions by name id (each
    // unordered pair once) and named only for the pairs kept; a pair comes out with its smaller
    // name first, as a self-join of memory_entities on entity_name < entity_name gives it. The
    // memory_entities view would join each side back through memories and group by the texts.
    auto st = w->prepare(
        "SELECT CASE WHEN na.name < nb.name THEN na.name ELSE nb.name END, CASE WHEN na.name < nb.name THEN nb.name "
        "ELSE na.name END, p.cooccur FROM (SELECT a.name_id AS x, b.name_id AS y, COUNT(*) AS cooccur FROM "
        "memory_mentions a JOIN memory_mentions b ON b.memory_id = a.memory_id AND b.name_id > a.name_id GROUP BY "
        "a.name_id, b.name_id ORDER BY cooccur DESC, a.name_id, b.name_id LIMIT ?1) p JOIN mention_names na ON na.name_id = p.x JOIN "
        "mention_names nb ON nb.name_id = p.y ORDER BY p.cooccur DESC");
    if (!st) return fail(st.error());
    // SQLite's LIMIT is signed; a larger bound means no bound.
    st->bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(max_edges, INT64_MAX)));
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      pairs.push_back(Pair{row.text(0), row.text(1), row.int64(2)});
    });
    if (!walked) return fail(walked.error());
  }
  AutoRelateReport report{pairs.size(), 0, dry_run};
  if (dry_run || pairs.empty()) return report;

  const double now = now_secs();
  {
    auto w = e.lock_writer();
    for (const Pair& p : pairs) {
      const double weight = std::min(1.0, std::max(0.1, static_cast<double>(p.count) / 10.0));
      auto st = w->prepare(
          "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, ?3, "
          "'co_occurs_with', ?4, ?5) ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
          "weight = ?4, created_at = ?5");
      if (!st) return fail(st.error());
      st->bind(1, new_uuid_v7()).bind(2, p.a).bind(3, p.b).bind(4, weight).bind(5, now);
      if (auto s = st->exec(); !s) return fail(s.error());
      ++report.edges_upserted;
    }
  }
  if (auto rebuilt = rebuild_graph_index(e); !rebuilt) return fail(rebuilt.error());
  diag::emit(diag::Level::Info, "velmoradb::audit::graph", "auto-relate pass complete",
             {diag::f("pairs", report.pairs_considered), diag::f("edges_upserted", report.edges_upserted)});
  return report;
}

Result<std::vector<Entity>> search_entities(VelmoraDB& e, const std::optional<std::string>& pattern,
                                            const std::optional<std::string>& entity_type, std::uint64_t limit) {
  constexpr const char* kHead = "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities ";
  std::string sql = kHead;
  if (pattern && entity_type) sql += "WHERE name LIKE ?1 AND entity_type = ?2 ORDER BY last_seen DESC LIMIT ?3";
  else if (pattern) sql += "WHERE name LIKE ?1 ORDER BY last_seen DESC LIMIT ?2";
  else if (entity_type) sql += "WHERE entity_type = ?1 ORDER BY last_seen DESC LIMIT ?2";
  else sql += "ORDER BY last_seen DESC LIMIT ?1";

  auto w = e.lock_writer();
  auto st = w->prepare(sql);
  if (!st) return fail(st.error());
  int idx = 1;
  if (pattern) st->bind(idx++, "%" + *pattern + "%");
  if (entity_type) st->bind(idx++, *entity_type);
  st->bind(idx, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  std::vector<Entity> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(Entity{row.text(0), row.opt_text(1).value_or("unknown"), row.real(2), row.real(3), row.int64(4)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

Result<std::vector<Edge>> get_edges(VelmoraDB& e, std::string_view entity) {
  auto w = e.lock_writer();
  return get_edges_on(*w, entity);
}

Result<std::vector<Edge>> get_edges_on(Connection& writer, std::string_view entity) {
  auto st = writer.prepare(
      "SELECT edge_id, src, dst, rel_type, weight FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0");
  if (!st) return fail(st.error());
  st->bind(1, entity);
  std::vector<Edge> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(Edge{row.text(0), row.text(1), row.text(2), row.text(3), row.real(4)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

Status link_memory_entity(VelmoraDB& e, std::string_view memory_rid, std::string_view entity_name) {
  {
    auto w = e.lock_writer();
    if (auto r = insert_memory_link(w, memory_rid, entity_name); !r) return fail(r.error());
  }
  graph_index_link_memory(*e.graph_index.write(), memory_rid, entity_name);
  return {};
}

namespace {

// What a mention pass may be missing since the last one, noted by the writer connection itself:
// temporary triggers on it note every memory inserted active, re-texted or made active again,
// every mention link removed or changed (its memory), and every entity name added, whichever
// route wrote them, so that no writer has to say so. The notes live as long as the connection
// (a reopen starts without them): the first pass on a connection is a full one and installs
// them, and a later pass reads only what they name. seq only grows (AUTOINCREMENT, never
// reused), so a pass deletes exactly the notes it read and a note made while it ran stays for
// the next one. Writes made to the file through another connection are not noted.
constexpr const char* kMentionNotes = R"sql(
CREATE TEMP TABLE IF NOT EXISTS mention_notes_memories (seq INTEGER PRIMARY KEY AUTOINCREMENT, rid TEXT NOT NULL);
CREATE TEMP TABLE IF NOT EXISTS mention_notes_names (seq INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_memory_added AFTER INSERT ON main.memories
  WHEN new.consolidation_status = 'active'
  BEGIN INSERT INTO mention_notes_memories (rid) VALUES (new.rid); END;
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_memory_changed AFTER UPDATE OF rid, text, consolidation_status
  ON main.memories WHEN new.consolidation_status = 'active'
  BEGIN INSERT INTO mention_notes_memories (rid) VALUES (new.rid); END;
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_link_removed AFTER DELETE ON main.memory_mentions
  BEGIN INSERT INTO mention_notes_memories (rid) SELECT rid FROM main.memories WHERE rowid = old.memory_id; END;
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_link_changed AFTER UPDATE ON main.memory_mentions
  BEGIN INSERT INTO mention_notes_memories (rid) SELECT rid FROM main.memories WHERE rowid = old.memory_id; END;
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_name_added AFTER INSERT ON main.entities
  BEGIN INSERT INTO mention_notes_names (name) VALUES (new.name); END;
CREATE TEMP TRIGGER IF NOT EXISTS mention_notes_name_changed AFTER UPDATE OF name ON main.entities
  BEGIN INSERT INTO mention_notes_names (name) VALUES (new.name); END;
)sql";
constexpr std::int64_t kMentionNoteObjects = 8;  // the two tables and six triggers above

// How far the notes went when a pass read the store: the pass clears the notes up to there.
struct NotesRead {
  std::int64_t memories_upto = 0;
  std::int64_t names_upto = 0;
};

Result<bool> mention_notes_kept(Connection& writer) {
  auto st = writer.prepare(
      "SELECT COUNT(*) FROM temp.sqlite_master WHERE name IN ('mention_notes_memories', 'mention_notes_names', "
      "'mention_notes_memory_added', 'mention_notes_memory_changed', 'mention_notes_link_removed', "
      "'mention_notes_link_changed', 'mention_notes_name_added', 'mention_notes_name_changed')");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->int64(0) == kMentionNoteObjects;
}

Result<NotesRead> read_notes_upto(Connection& writer) {
  auto st = writer.prepare(
      "SELECT (SELECT COALESCE(MAX(seq), 0) FROM temp.mention_notes_memories), (SELECT COALESCE(MAX(seq), 0) FROM "
      "temp.mention_notes_names)");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return NotesRead{};
  return NotesRead{st->int64(0), st->int64(1)};
}

Status clear_notes(WriterGuard& w, const NotesRead& upto) {
  auto mem = w->prepare("DELETE FROM temp.mention_notes_memories WHERE seq <= ?1");
  if (!mem) return fail(mem.error());
  mem->bind(1, upto.memories_upto);
  if (auto s = mem->exec(); !s) return s;
  auto names = w->prepare("DELETE FROM temp.mention_notes_names WHERE seq <= ?1");
  if (!names) return fail(names.error());
  names->bind(1, upto.names_upto);
  return names->exec();
}

Status read_names(Connection& writer, const char* sql, std::optional<std::int64_t> upto,
                  std::vector<std::string>& out) {
  auto st = writer.prepare(sql);
  if (!st) return fail(st.error());
  if (upto) st->bind(1, *upto);
  return for_each_row(*st, [&](const Stmt& row) { out.push_back(row.text(0)); });
}

Status read_memories(Connection& writer, const char* sql, std::optional<std::int64_t> upto,
                     std::vector<std::pair<std::string, std::string>>& out) {
  auto st = writer.prepare(sql);
  if (!st) return fail(st.error());
  if (upto) st->bind(1, *upto);
  return for_each_row(*st, [&](const Stmt& row) { out.emplace_back(row.text(0), row.text(1)); });
}

// Every name of `names` each memory's text mentions, the text opened first on an encrypted
// store (one that cannot be opened fails the pass).
Status match_memories(const FieldCipher* cipher, std::span<const std::string> names,
                      std::vector<std::pair<std::string, std::string>>& memories, std::vector<MentionLink>& links) {
  if (names.empty() || memories.empty()) return {};
  const NamesByFirstToken by_first = names_by_first_token(names);
  std::vector<std::string> tokens;
  std::vector<std::size_t> hits;
  for (auto& [rid, text] : memories) {
    if (cipher != nullptr) {
      auto plain = decrypt_text(*cipher, text);
      if (!plain) return fail(plain.error());
      text = std::move(*plain);
    }
    tokenize_words(text, tokens);
    mentioned_names(by_first, tokens, hits);
    for (std::size_t idx : hits) links.push_back(MentionLink{rid, names[idx]});
  }
  return {};
}

// Writes the links, clears the notes the pass read (both in one savepoint, so a failed write
// leaves the notes for the next pass), then links the graph index.
Status store_links(VelmoraDB& e, std::span<const MentionLink> links, const NotesRead& upto) {
  {
    auto w = e.lock_writer();
    // One transaction for all the links: in autocommit every row would be a commit of its own.
    auto sp = SavepointGuard::begin(*w, "backfill_links");
    if (!sp) return fail(sp.error());
    // Most pairs a pass finds are linked already (a new memory's own names, from its
    // extraction): the run's inserts ignore them, a few statements for all the pairs. The graph
    // index still takes every pair below.
    if (auto s = insert_memory_links(w, links); !s) return fail(s.error());
    if (auto s = clear_notes(w, upto); !s) return fail(s.error());
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  link_mentions_in_graph_index(e, links);
  return {};
}

// The noted memories that are active now, matched under the writer lock against the engine's
// names (built here from the table when a full pass emptied them), each match checked against
// the table, since the names may hold one removed since. Noted names that exist now are added
// to the engine's names first (`new_names`), so a noted memory is matched against them too.
Status match_noted_memories(VelmoraDB& e, WriterGuard& w, const NotesRead& upto,
                            const std::vector<std::string>& new_names, std::vector<MentionLink>& links) {
  std::vector<std::pair<std::string, std::string>> memories;  // (rid, stored text)
  // Looked up by rid from the notes, never through the status index, which would walk every
  // active memory of the store; in rowid order, as a walk of that index gives them.
  if (auto s = read_memories(*w,
                             "SELECT rid, text FROM memories WHERE rid IN (SELECT rid FROM temp.mention_notes_memories "
                             "WHERE seq <= ?1) AND +consolidation_status = 'active' ORDER BY rowid",
                             upto.memories_upto, memories);
      !s)
    return s;
  MentionNames& held = e.mention_names;
  if (!held.built(w)) {
    std::vector<std::string> names;
    if (auto s = read_names(*w, "SELECT name FROM entities", std::nullopt, names); !s) return s;
    held.build(w, names);
  }
  for (const std::string& name : new_names) held.add(w, name);
  if (memories.empty()) return {};
  auto exists = w->prepare("SELECT 1 FROM entities WHERE name = ?1");
  if (!exists) return fail(exists.error());
  std::unordered_map<std::string, bool> checked;
  std::vector<std::string> tokens;
  std::vector<std::string> hits;
  for (auto& [rid, text] : memories) {
    if (const FieldCipher* cipher = e.cipher_ptr(); cipher != nullptr) {
      auto plain = decrypt_text(*cipher, text);
      if (!plain) return fail(plain.error());
      text = std::move(*plain);
    }
    tokenize_words(text, tokens);
    held.mentioned(w, tokens, hits);
    for (std::string& name : hits) {
      auto known = checked.find(name);
      if (known == checked.end()) {
        exists->reset();
        exists->bind(1, name);
        auto row = exists->step();
        if (!row) return fail(row.error());
        known = checked.emplace(name, *row).first;
        if (!*row) held.remove(w, name);
      }
      if (known->second) links.push_back(MentionLink{rid, std::move(name)});
    }
  }
  return {};
}

// The rowids of the memories whose full-text entry holds every token of each name, a superset
// of the memories mentioning it (the caller confirms each on its text): from the in-memory
// mirror while it is ready, a lookup per name that reads no table, else from FTS5, many names
// to one statement.
constexpr std::size_t kPhrasesPerMatch = 200;

Status mention_candidates(VelmoraDB& e, Connection& writer, std::span<const std::string> names,
                          std::vector<std::int64_t>& rowids) {
  std::size_t done = 0;
  for (; done < names.size(); ++done) {
    const std::vector<std::string> tokens = tokenize_words(names[done]);
    std::string expr;
    for (const std::string& token : tokens) {
      if (!expr.empty()) expr += " AND ";
      expr += fts_phrase(std::vector<std::string>{token});
    }
    auto rows = e.text_index.match(expr);
    if (!rows) break;  // not ready: FTS5 answers the rest
    for (const RankedRow& row : *rows) rowids.push_back(row.rowid);
  }
  while (done < names.size()) {
    auto st = writer.prepare("SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1");
    if (!st) return fail(st.error());
    std::string expr;
    for (std::size_t end = std::min(names.size(), done + kPhrasesPerMatch); done < end; ++done) {
      if (!expr.empty()) expr += " OR ";
      expr += fts_phrase(tokenize_words(names[done]));
    }
    st->bind(1, expr);
    if (auto s = for_each_row(*st, [&](const Stmt& row) { rowids.push_back(row.int64(0)); }); !s) return s;
  }
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  return {};
}

// The links of `names` (each with tokens the full-text index finds every mention of, each
// once) to the active memories whose text mentions them and that are not linked to them yet:
// what a full-text lookup of each name in turn finds, in that order (by name, then by rowid),
// from one pass over the candidates of them all.
Status find_new_name_mentions(VelmoraDB& e, Connection& writer, std::span<const std::string> names,
                              std::vector<MentionLink>& links) {
  if (names.empty()) return {};
  std::vector<std::int64_t> rowids;
  if (auto s = mention_candidates(e, writer, names, rowids); !s) return s;
  if (rowids.empty()) return {};
  auto memory = writer.prepare("SELECT rid, text FROM memories WHERE rowid = ?1 AND consolidation_status = 'active'");
  if (!memory) return fail(memory.error());
  auto linked = writer.prepare(
      "SELECT 1 FROM memory_mentions x JOIN mention_names n ON n.name_id = x.name_id WHERE x.memory_id = ?1 AND "
      "n.name = ?2");
  if (!linked) return fail(linked.error());
  const NamesByFirstToken by_first = names_by_first_token(names);
  std::vector<std::vector<MentionLink>> by_name(names.size());
  std::vector<std::string> tokens;
  std::vector<std::size_t> hits;
  for (std::int64_t rowid : rowids) {
    memory->reset();
    memory->bind(1, rowid);
    auto row = memory->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    // Names are looked up in the index only on a clear store: the text is stored plain.
    tokenize_words(memory->text(1), tokens);
    mentioned_names(by_first, tokens, hits);
    if (hits.empty()) continue;
    const std::string rid = memory->text(0);
    for (std::size_t idx : hits) {
      linked->reset();
      linked->bind(1, rowid).bind(2, names[idx]);
      auto has = linked->step();
      if (!has) return fail(has.error());
      if (!*has) by_name[idx].push_back(MentionLink{rid, names[idx]});
    }
  }
  for (std::vector<MentionLink>& found : by_name)
    links.insert(links.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

// What an incremental pass finds under the writer lock: the links of the noted memories, the
// new names' mentions the full-text index found, and what the pass must scan outside the lock
// (the new names the index cannot look up, against every active memory not noted).
struct NotedWork {
  NotesRead upto;
  std::vector<MentionLink> links;                           // noted memories' links, then indexed finds
  std::vector<std::string> new_names;                       // noted names to scan for, each once
  std::vector<std::pair<std::string, std::string>> others;  // every active memory not noted, when a new name
                                                            // needs a scan
};

Status read_noted_work(VelmoraDB& e, WriterGuard& w, const NotesRead& upto, NotedWork& work) {
  work.upto = upto;
  Connection& writer = *w;
  std::vector<std::string> noted_names;
  if (auto s = read_names(writer,
                          "SELECT DISTINCT name FROM temp.mention_notes_names WHERE seq <= ?1 AND name IN (SELECT name "
                          "FROM entities)",
                          upto.names_upto, noted_names);
      !s)
    return s;
  if (auto s = match_noted_memories(e, w, upto, noted_names, work.links); !s) return s;
  if (noted_names.empty()) return {};
  // A new name's mentions in the memories not noted: through the full-text index where it finds
  // every one the token match would (a clear store, an ASCII name), all such names together,
  // else by one scan of them all. A noted memory was matched against every name above, the new
  // ones included.
  std::vector<std::string> indexed;
  for (const std::string& name : noted_names) {
    const std::vector<std::string> name_tokens = tokenize_words(name);
    if (name_tokens.empty()) continue;
    if (!g_force_scan.load(std::memory_order_relaxed) && index_finds_every_mention(e.cipher_ptr(), name_tokens))
      indexed.push_back(name);
    else
      work.new_names.push_back(name);
  }
  if (auto s = find_new_name_mentions(e, writer, indexed, work.links); !s) return s;
  if (work.new_names.empty()) return {};
  return read_memories(writer,
                       "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND rid NOT IN (SELECT "
                       "rid FROM temp.mention_notes_memories WHERE seq <= ?1)",
                       upto.memories_upto, work.others);
}

}  // namespace

Result<std::uint64_t> backfill_memory_entities(VelmoraDB& e) {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> memories;  // (rid, stored text)
  NotesRead upto;
  std::uint64_t epoch = 0;
  {
    auto w = e.lock_writer();
    // From here on every change a later pass must see is noted. This pass clears notes of names
    // it does not add to the engine's names, so the next incremental pass builds them afresh.
    if (auto s = w->exec(kMentionNotes); !s) return fail(s.error());
    e.mention_names.reset(w);
    auto read = read_notes_upto(*w);
    if (!read) return fail(read.error());
    upto = *read;
    epoch = e.degraded.epoch(DegradedCause::EntityLinks);
    if (auto s = read_names(*w, "SELECT name FROM entities", std::nullopt, names); !s) return fail(s.error());
    if (!names.empty())
      if (auto s = read_memories(*w, "SELECT rid, text FROM memories WHERE consolidation_status = 'active'",
                                 std::nullopt, memories);
          !s)
        return fail(s.error());
  }
  std::vector<MentionLink> links;
  if (auto s = match_memories(e.cipher_ptr(), names, memories, links); !s) return fail(s.error());
  if (auto s = store_links(e, links, upto); !s) return fail(s.error());
  e.degraded.clear_unless_marked_since(DegradedCause::EntityLinks, epoch);
  return links.size();
}

Result<std::uint64_t> link_noted_mentions(VelmoraDB& e) {
  NotedWork work;
  std::uint64_t epoch = 0;
  bool kept = false;
  {
    auto w = e.lock_writer();
    auto found = mention_notes_kept(*w);
    if (!found) return fail(found.error());
    kept = *found;
  }
  // No notes on this connection yet (the first pass since the open): nothing says what earlier
  // writes left unlinked, so the pass is a full one, which starts the notes.
  if (!kept) return backfill_memory_entities(e);
  {
    auto w = e.lock_writer();
    // The notes can only go with the connection, never between two holdings of it.
    auto upto = read_notes_upto(*w);
    if (!upto) return fail(upto.error());
    if (upto->memories_upto == 0 && upto->names_upto == 0) return 0;
    epoch = e.degraded.epoch(DegradedCause::EntityLinks);
    // The reads in one transaction: in autocommit each statement begins and ends a read of the
    // log of its own, and a pass runs one per name its memories mention.
    auto sp = SavepointGuard::begin(*w, "noted_reads");
    if (!sp) return fail(sp.error());
    if (auto s = read_noted_work(e, w, *upto, work); !s) return fail(s.error());
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  std::vector<MentionLink> links = std::move(work.links);
  if (auto s = match_memories(e.cipher_ptr(), work.new_names, work.others, links); !s) return fail(s.error());
  if (auto s = store_links(e, links, work.upto); !s) return fail(s.error());
  e.degraded.clear_unless_marked_since(DegradedCause::EntityLinks, epoch);
  return links.size();
}

}  // namespace velmoradb
