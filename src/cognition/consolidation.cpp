#include "cognition/consolidation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/scoring.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/total_order.hpp"
#include "base/unicode.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/engine.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/ops/consolidate_ops.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {

namespace {

constexpr std::size_t kCandidateMaxCluster = 10;
constexpr std::size_t kSummaryPreviewBytes = 200;

nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

nlohmann::json parse_metadata(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

bool is_former_consolidation(const nlohmann::json& metadata) {
  return metadata.is_object() && metadata.contains("consolidated_from");
}

bool sets_disjoint(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::none_of(small.begin(), small.end(), [&](const std::string& name) { return large.contains(name); });
}

// Whether the entity rule keeps a candidate out of a seed's cluster: only when both have
// entities and share none. A memory without entities (nullptr) never fails it.
bool entities_apart(const std::unordered_set<std::string>* seed, const std::unordered_set<std::string>* cand) {
  if (seed == nullptr || seed->empty() || cand == nullptr || cand->empty()) return false;
  return sets_disjoint(*seed, *cand);
}

// --- candidate loading ---

// One page of candidates: their memories and where the next page starts.
struct CandidatePage {
  std::vector<ConsolidationMemory> memories;
  std::int64_t last_rowid = 0;
  bool more = false;  // the page was full, so rows may follow it
};

// At most `limit` candidate rows after `after_rowid`, in rowid order. Former consolidation
// records are left out in the query (through their membership rows) so that they never take a
// page's room; a record that lacks them is dropped after the read by its metadata.
Result<CandidatePage> load_candidate_page(VelmoraDB& e, std::int64_t after_rowid, std::size_t limit) {
  struct RawRow {
    ConsolidationMemory m;
    std::string text;
    Bytes blob;
    std::string metadata;
  };
  std::vector<RawRow> raw;
  CandidatePage page;
  page.last_rowid = after_rowid;
  {
    // Rows without an embedding are left out: there is nothing to compare them by, and the
    // other readers of vectors skip them the same way. Rowids never tie and are never NULL,
    // unlike created_at, which is what makes them a key pages can follow.
    const auto bound = static_cast<std::uint64_t>(std::min<std::size_t>(limit, INT64_MAX));
    auto conn = e.read_conn();
    auto st = conn->prepare(fmt::format(
        "SELECT rid, type, text, embedding, created_at, importance, valence, half_life, last_access, metadata, "
        "namespace, rowid FROM memories WHERE rowid > ?1 AND consolidation_status = 'active' AND storage_tier = "
        "'hot' AND type IN ('episodic', 'semantic') AND embedding IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "consolidation_members cm WHERE cm.consolidation_rid = memories.rid) ORDER BY rowid LIMIT {}",
        bound));
    if (!st) return fail(st.error());
    st->bind(1, after_rowid);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      RawRow r;
      r.m.rid = row.text(0);
      r.m.type = row.text(1);
      r.text = row.text(2);
      r.blob = row.blob(3);
      r.m.created_at = row.real(4);
      r.m.importance = row.real(5);
      r.m.valence = row.real(6);
      r.m.half_life = row.real(7);
      r.m.last_access = row.real(8);
      r.metadata = row.opt_text(9).value_or("{}");
      r.m.namespace_ = row.text(10);
      page.last_rowid = row.int64(11);
      raw.push_back(std::move(r));
    });
    if (!walked) return fail(walked.error());
  }
  page.more = raw.size() == limit;
  const FieldCipher* cipher = e.cipher_ptr();
  page.memories.reserve(raw.size());
  for (RawRow& r : raw) {
    auto text = decrypt_text_field(cipher, r.text);
    if (!text) return fail(std::move(text.error()));
    auto metadata = decrypt_text_field(cipher, r.metadata);
    if (!metadata) return fail(std::move(metadata.error()));
    auto blob = decrypt_blob_field(cipher, r.blob);
    if (!blob) return fail(std::move(blob.error()));
    r.m.text = std::move(*text);
    r.m.metadata = parse_metadata(*metadata);
    r.m.embedding = embedding_from_blob(*blob);
    if (is_former_consolidation(r.m.metadata)) continue;
    page.memories.push_back(std::move(r.m));
  }
  return page;
}

// The entity names of memories, read one memory at a time as the clustering asks for them:
// only a pair that is close in time and similar enough needs them, and a pass over a store
// whose memories fold with nothing would otherwise read every mention of every memory.
class LazyEntities {
 public:
  LazyEntities(Connection& conn, std::span<const ConsolidationMemory> memories)
      : conn_(&conn), memories_(memories), sets_(memories.size()) {}
  // nullptr when the read failed (see status()).
  const std::unordered_set<std::string>* of(std::size_t pos) {
    if (!status_) return nullptr;
    std::optional<std::unordered_set<std::string>>& set = sets_[pos];
    if (set) return &*set;
    auto st = conn_->prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
    if (!st) {
      status_ = fail(st.error());
      return nullptr;
    }
    st->bind(1, memories_[pos].rid);
    std::unordered_set<std::string> names;
    if (Status walked = for_each_row(*st, [&](const Stmt& row) { names.insert(row.text(0)); }); !walked) {
      status_ = fail(walked.error());
      return nullptr;
    }
    set = std::move(names);
    return &*set;
  }
  [[nodiscard]] const Status& status() const { return status_; }

 private:
  Connection* conn_;
  std::span<const ConsolidationMemory> memories_;
  std::vector<std::optional<std::unordered_set<std::string>>> sets_;
  Status status_;
};

// What keeps two memories out of one cluster however alike they read: they are the two sides of
// an open conflict, or their claims contradict (one subject and single-valued relation with two
// objects, or one claim asserted by one and denied by the other). Folded together they would
// become one memory that states both sides, which no resolution can take apart again. Read per
// memory on first need, on one read connection; a failed read is kept (see status()).
class LazyOpposition {
 public:
  LazyOpposition(Connection& conn, std::span<const ConsolidationMemory> memories)
      : conn_(&conn), memories_(memories), sides_(memories.size()) {}

  bool opposed(std::size_t a, std::size_t b) {
    const Sides* sa = of(a);
    const Sides* sb = of(b);
    if (sa == nullptr || sb == nullptr) return false;
    if (sa->conflict_partners.contains(memories_[b].rid) || sb->conflict_partners.contains(memories_[a].rid))
      return true;
    for (const Claim& x : sa->claims) {
      for (const Claim& y : sb->claims) {
        if (x.src != y.src || x.rel_type != y.rel_type) continue;
        if (x.dst == y.dst ? x.polarity != y.polarity : (x.polarity == 1 && y.polarity == 1 && exclusive(x.rel_type)))
          return true;
      }
    }
    return false;
  }
  [[nodiscard]] const Status& status() const { return status_; }

 private:
  struct Claim {
    std::string src;
    std::string rel_type;
    std::string dst;
    std::int64_t polarity = 1;
  };
  struct Sides {
    std::unordered_set<std::string> conflict_partners;
    std::vector<Claim> claims;
  };

  static bool exclusive(std::string_view rel_type) {
    const auto& relations = exclusive_claim_relations();
    return std::find(relations.begin(), relations.end(), rel_type) != relations.end();
  }

  const Sides* of(std::size_t pos) {
    if (!status_) return nullptr;
    std::optional<Sides>& slot = sides_[pos];
    if (slot) return &*slot;
    const std::string& rid = memories_[pos].rid;
    Sides sides;
    auto partners = conn_->prepare(
        "SELECT memory_a, memory_b FROM conflicts WHERE status = 'open' AND (memory_a = ?1 OR memory_b = ?1)");
    if (!partners) return failed(partners.error());
    partners->bind(1, rid);
    if (Status walked = for_each_row(*partners, [&](const Stmt& row) {
          sides.conflict_partners.insert(row.text(0) == rid ? row.text(1) : row.text(0));
        });
        !walked)
      return failed(walked.error());
    // The memory's own live claims, found through its entities (claims are indexed by subject).
    auto claims = conn_->prepare(
        "SELECT c.src, c.rel_type, c.dst, c.polarity FROM memory_entities me JOIN claims c ON c.src = me.entity_name "
        "WHERE me.memory_rid = ?1 AND c.source_memory_rid = ?1 AND c.tombstoned = 0");
    if (!claims) return failed(claims.error());
    claims->bind(1, rid);
    if (Status walked = for_each_row(*claims, [&](const Stmt& row) {
          sides.claims.push_back(Claim{row.text(0), row.text(1), row.text(2), row.int64(3)});
        });
        !walked)
      return failed(walked.error());
    slot = std::move(sides);
    return &*slot;
  }

  const Sides* failed(EngineError error) {
    status_ = fail(std::move(error));
    return nullptr;
  }

  Connection* conn_;
  std::span<const ConsolidationMemory> memories_;
  std::vector<std::optional<Sides>> sides_;
  Status status_;
};

// --- the write of one consolidation ---

// Which operation writes, for the texts of its refusals.
struct Writer {
  const char* op;  // "consolidate", "summarize_cluster", "consolidate_cluster"
  bool keep_sources;
};

struct Summarised {
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  std::optional<double> created_at;
};

Summarised summarise(std::span<const ConsolidationMemory> members) {
  double top_importance = 0.0;
  double top_half_life = 0.0;
  double latest = -std::numeric_limits<double>::infinity();
  double valence_sum = 0.0;
  for (const ConsolidationMemory& m : members) {
    if (!std::isnan(m.importance)) top_importance = std::max(top_importance, m.importance);
    if (!std::isnan(m.half_life)) top_half_life = std::max(top_half_life, m.half_life);
    if (!std::isnan(m.created_at)) latest = std::max(latest, m.created_at);
    valence_sum += m.valence;
  }
  Summarised s;
  s.importance = std::min(1.1 * top_importance, 1.0);
  s.valence = valence_sum / static_cast<double>(members.size());
  s.half_life = 1.5 * top_half_life;
  if (std::isfinite(latest)) s.created_at = latest;
  return s;
}

// The vector of the new record: the caller's, else the engine's embedding of the text, else
// the fallback encoder's. NoEmbedder when there is none of the three.
Result<std::vector<float>> consolidation_vector(VelmoraDB& e, std::string_view text,
                                                const std::optional<std::vector<float>>& given,
                                                const TextEncoder* fallback) {
  if (given) return *given;
  if (has_embedder(e)) return embed(e, text);
  if (fallback != nullptr && *fallback) {
    auto v = (*fallback)(text);
    if (!v) return fail(std::move(v.error()));
    if (auto s = check_encoded_vector("consolidate", *v, e.dim); !s) return fail(s.error());
    return v;
  }
  return fail(err::no_embedder());
}

// Copies the members' live relations onto the new record. A relation between two members, or
// one that would end at the new record itself, is not copied: it would tie the new record to
// itself or to a source it replaces.
Result<std::vector<HeldRelation>> carry_relations(VelmoraDB& e, WriterGuard& w, const std::string& new_rid,
                                                  std::span<const std::string> source_rids,
                                                  std::size_t& entities_linked) {
  const std::unordered_set<std::string> members(source_rids.begin(), source_rids.end());
  const auto inside = [&](const std::string& name) { return name == new_rid || members.contains(name); };
  std::unordered_set<std::string> names;
  std::vector<HeldRelation> held;
  for (const std::string& rid : source_rids) {
    auto edges = get_edges_on(*w, rid);
    if (!edges) return fail(std::move(edges.error()));
    for (const Edge& edge : *edges) {
      names.insert(edge.src);
      names.insert(edge.dst);
      std::optional<std::pair<std::string, std::string>> copy;
      if (edge.src == rid) {
        if (!inside(edge.dst)) copy.emplace(new_rid, edge.dst);
      } else if (edge.dst == rid) {
        if (!inside(edge.src)) copy.emplace(edge.src, new_rid);
      }
      if (!copy) continue;
      auto r = relate_in(e, w, copy->first, copy->second, edge.rel_type, edge.weight);
      if (!r) return fail(std::move(r.error()));
      held.push_back(std::move(*r));
    }
  }
  entities_linked = names.size();
  return held;
}

Result<nlohmann::json> write_consolidation(VelmoraDB& e, const Writer& writer,
                                           std::span<const ConsolidationMemory> members, std::string_view text,
                                           const std::optional<std::vector<float>>& given,
                                           const TextEncoder* fallback) {
  const double now = now_secs();
  std::vector<std::string> source_rids;
  source_rids.reserve(members.size());
  for (const ConsolidationMemory& m : members) source_rids.push_back(m.rid);
  const Summarised values = summarise(members);

  nlohmann::json metadata = nlohmann::json::object();
  metadata["cluster_size"] = members.size();
  metadata["consolidated_from"] = source_rids;
  metadata["consolidation_time"] = number_or_null(now);

  auto vector = consolidation_vector(e, text, given, fallback);
  if (!vector) return fail(std::move(vector.error()));

  RecordInput in;
  in.text = std::string(text);
  in.memory_type = "semantic";
  in.importance = values.importance;
  in.valence = values.valence;
  in.half_life = values.half_life;
  in.metadata = metadata;
  in.embedding = *vector;
  in.namespace_ = members.empty() ? std::string("default") : members.front().namespace_;
  in.certainty = 0.8;
  in.domain = "general";
  in.source = "user";
  in.created_at = values.created_at;

  ConsolidateOp op;
  op.source_rids = source_rids;
  op.text = std::string(text);
  if (std::isfinite(values.importance)) op.importance = values.importance;
  if (std::isfinite(values.valence)) op.valence = values.valence;
  if (std::isfinite(values.half_life)) op.half_life = values.half_life;
  op.metadata = metadata;
  op.keep_sources = writer.keep_sources;
  op.cluster_size = members.size();
  op.summary_preview = utf8_prefix(text, kSummaryPreviewBytes);
  const std::vector<std::uint8_t> hash = embedding_hash_of(embedding_to_blob(*vector));

  // The gate before the writer lock, as every write route takes them.
  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission)
    return fail(err::invalid_input(fmt::format(
        "{}: deferred — a db.reembed() cutover is in progress, so the new record's vector cannot be committed "
        "against a stable generation; nothing was written, retry once the reembed completes",
        writer.op)));
  std::shared_ptr<const SearchState> snapshot = e.current_search_state();

  std::string new_rid;
  std::size_t entities_linked = 0;
  std::vector<HeldRelation> relations;
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "consolidate");
    if (!sp) return fail(sp.error());
    auto record = record_in_transaction(e, w, snapshot, in);
    if (!record) return fail(std::move(record.error()));
    new_rid = record->rid();

    auto carried = carry_relations(e, w, new_rid, source_rids, entities_linked);
    if (!carried) return fail(std::move(carried.error()));
    relations = std::move(*carried);

    op.consolidated_rid = new_rid;
    auto applied = apply_consolidate(e, w, local_origin(e, w, now), op, hash, later);
    if (!applied) return fail(std::move(applied.error()));
    // Retiring a source another writer retired since the members were loaded would count it into
    // two consolidations.
    if (!applied->not_retired.empty())
      return fail(err::invalid_input(fmt::format(
          "{}: memory {} is no longer active — another write retired it while the consolidation was prepared; "
          "nothing was written",
          writer.op, applied->not_retired.front())));
    if (auto s = sp->release(); !s) return fail(s.error());

    record->publish(e, w);
  }
  // The consolidation is committed. An after-commit effect that failed fails the call once every
  // effect has run, as a forget's does, rather than being told all went well. (Today its effects
  // are cache updates, the relations' graph edges and the summary's embedding, none of which
  // fails; a fallible one added later reports here.)
  Status effects = run_after_commit(e, later);
  for (const HeldRelation& r : relations)
    if (Status s = add_relation_to_graph_index(e, r); !s && effects) effects = std::move(s);
  if (!effects) return fail(std::move(effects.error()));

  nlohmann::json result = nlohmann::json::object();
  result["cluster_size"] = members.size();
  result["consolidated_rid"] = new_rid;
  result["embedded_from_text"] = !given.has_value();
  result["entities_linked"] = entities_linked;
  result["importance"] = number_or_null(values.importance);
  result["source_rids"] = source_rids;
  result["summary"] = text;
  return result;
}

// --- the explicit operations ---

Result<std::vector<ConsolidationMemory>> load_cluster_members(VelmoraDB& e, std::span<const std::string> rids) {
  std::vector<ConsolidationMemory> members;
  members.reserve(rids.size());
  const FieldCipher* cipher = e.cipher_ptr();
  for (const std::string& rid : rids) {
    ConsolidationMemory m;
    std::string status;
    std::string stored_text;
    std::string stored_metadata;
    bool found = false;
    {
      auto w = e.lock_writer();
      auto st = w->prepare(
          "SELECT type, text, created_at, importance, valence, half_life, metadata, namespace, consolidation_status "
          "FROM memories WHERE rid = ?1");
      if (!st) return fail(st.error());
      st->bind(1, rid);
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        found = true;
        m.type = st->text(0);
        stored_text = st->text(1);
        m.created_at = st->real(2);
        m.importance = st->real(3);
        m.valence = st->real(4);
        m.half_life = st->real(5);
        stored_metadata = st->opt_text(6).value_or("{}");
        m.namespace_ = st->text(7);
        status = st->text(8);
      }
    }
    if (!found) return fail(err::not_found(fmt::format("consolidate_cluster: memory {} not found", rid)));
    if (status != "active")
      return fail(err::invalid_input(
          fmt::format("consolidate_cluster: memory {} is '{}', not active — consolidating it again would orphan the "
                      "first consolidation's members",
                      rid, status)));
    if (!members.empty() && m.namespace_ != members.front().namespace_)
      return fail(err::invalid_input(
          fmt::format("consolidate_cluster: members span namespaces ('{}' vs '{}' at {}) — a cluster must be "
                      "consolidated within one namespace",
                      members.front().namespace_, m.namespace_, rid)));
    auto text = decrypt_text_field(cipher, stored_text);
    if (!text) return fail(std::move(text.error()));
    auto metadata = decrypt_text_field(cipher, stored_metadata);
    if (!metadata) return fail(std::move(metadata.error()));
    m.rid = rid;
    m.text = std::move(*text);
    m.metadata = parse_metadata(*metadata);
    m.last_access = m.created_at;
    members.push_back(std::move(m));
  }
  return members;
}

Result<nlohmann::json> explicit_consolidation(VelmoraDB& e, const Writer& writer,
                                              std::span<const std::string> source_rids, std::string_view text,
                                              const std::optional<std::vector<float>>& embedding) {
  if (source_rids.empty()) return fail(err::invalid_input(fmt::format("{}: source_rids is empty", writer.op)));
  if (velmoradb::text::trim_space(text).empty())
    return fail(err::invalid_input(fmt::format("{}: text is empty — the caller owns the synthesis", writer.op)));
  if (embedding) {
    if (auto s = check_encoded_vector(writer.op, *embedding, e.dim); !s) return fail(s.error());
  }
  // A rid named twice is one source: counted twice it would weigh twice in the summarised
  // values, and its retirement would run twice.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& rid : source_rids)
    if (seen.insert(rid).second) unique.push_back(rid);
  // Retiring one memory into a "consolidation" of itself folds nothing: it only replaces the
  // memory by a copy under a new rid. A summary keeps its sources, so one source is allowed.
  if (!writer.keep_sources && unique.size() < 2)
    return fail(err::invalid_input(fmt::format(
        "{}: a cluster needs at least 2 distinct memories, got {}", writer.op, unique.size())));
  auto members = load_cluster_members(e, unique);
  if (!members) return fail(std::move(members.error()));
  return write_consolidation(e, writer, *members, text, embedding, nullptr);
}

nlohmann::json preview_cluster(const ConsolidationCluster& cluster) {
  nlohmann::json p = nlohmann::json::object();
  std::vector<std::string> rids;
  std::vector<std::string> texts;
  for (const ConsolidationMemory& m : cluster) {
    rids.push_back(m.rid);
    texts.push_back(m.text);
  }
  p["cluster_size"] = cluster.size();
  p["preview_summary"] = extractive_summary(cluster);
  p["source_rids"] = rids;
  p["texts"] = texts;
  return p;
}

}  // namespace

// --- the pure pieces ---

namespace {

// find_clusters with the entity rule asked of `apart` (positions of the seed and the
// candidate), and only for pairs close enough in time and similar enough: the rule is one more
// condition on a pair, so testing it last changes no cluster.
// `opposed` (two positions) is asked of the candidate against every member taken so far, after
// all the other conditions.
template <class Apart, class Opposed>
std::vector<std::vector<std::size_t>> clusters_by(std::span<const ConsolidationMemory> memories, const Apart& apart,
                                                  const Opposed& opposed, double sim_threshold,
                                                  double time_window_days, std::size_t min_cluster_size,
                                                  std::size_t max_cluster_size) {
  std::vector<std::vector<std::size_t>> clusters;
  const std::size_t n = memories.size();
  if (n == 0 || n < min_cluster_size) return clusters;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(memories[a].created_at) < total_order_key(memories[b].created_at);
  });
  // Sorted, the times past the seed only grow, so once one lies beyond the window every later
  // one does too, up to the NaN times sorted last, which no window test ever rejects. The scan
  // jumps there: this is what keeps a pass over a long history near one window per seed.
  std::size_t nan_tail = n;
  while (nan_tail > 0 && std::isnan(memories[order[nan_tail - 1]].created_at)) --nan_tail;
  const double window = time_window_days * 86400.0;
  std::vector<bool> used(n, false);
  for (std::size_t seed_pos = 0; seed_pos < n; ++seed_pos) {
    const std::size_t seed = order[seed_pos];
    if (used[seed]) continue;
    used[seed] = true;
    std::vector<std::size_t> cluster{seed};
    const ConsolidationMemory& s = memories[seed];
    for (std::size_t pos = seed_pos + 1; pos < n; ++pos) {
      const std::size_t cand = order[pos];
      if (used[cand]) continue;
      const ConsolidationMemory& c = memories[cand];
      if (std::fabs(c.created_at - s.created_at) > window) {
        if (!std::isnan(s.created_at) && pos < nan_tail && !std::isnan(window)) pos = nan_tail - 1;
        continue;
      }
      const double sim = cosine_similarity(s.embedding.data(), s.embedding.size(), c.embedding.data(),
                                           c.embedding.size());
      if (!(sim >= sim_threshold)) continue;
      if (apart(seed, cand)) continue;
      if (std::any_of(cluster.begin(), cluster.end(), [&](std::size_t member) { return opposed(member, cand); }))
        continue;
      cluster.push_back(cand);
      used[cand] = true;
      if (cluster.size() >= max_cluster_size) break;
    }
    if (cluster.size() >= min_cluster_size) clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace

std::vector<std::vector<std::size_t>> find_clusters(std::span<const ConsolidationMemory> memories,
                                                    const MemoryEntityMap* entities, double sim_threshold,
                                                    double time_window_days, std::size_t min_cluster_size,
                                                    std::size_t max_cluster_size) {
  // Each memory's entity set looked up once, not once per pair tested.
  std::vector<const std::unordered_set<std::string>*> sets;
  if (entities != nullptr && !entities->empty()) {
    sets.resize(memories.size(), nullptr);
    for (std::size_t pos = 0; pos < memories.size(); ++pos)
      if (const auto it = entities->find(memories[pos].rid); it != entities->end()) sets[pos] = &it->second;
  }
  const auto apart = [&sets](std::size_t seed, std::size_t cand) {
    return !sets.empty() && entities_apart(sets[seed], sets[cand]);
  };
  const auto never = [](std::size_t, std::size_t) { return false; };
  return clusters_by(memories, apart, never, sim_threshold, time_window_days, min_cluster_size, max_cluster_size);
}

std::vector<float> mean_embedding(std::span<const ConsolidationMemory> members) {
  if (members.empty()) return {};
  std::vector<float> mean(members.front().embedding.size(), 0.0f);
  for (const ConsolidationMemory& m : members) {
    const std::size_t len = std::min(mean.size(), m.embedding.size());
    for (std::size_t idx = 0; idx < len; ++idx) mean[idx] += m.embedding[idx];
  }
  const auto count = static_cast<float>(members.size());
  for (float& v : mean) v /= count;
  return mean;
}

std::string extractive_summary(std::span<const ConsolidationMemory> members) {
  if (members.empty()) return {};
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(members[a].importance) > total_order_key(members[b].importance);
  });
  const std::string& top = members[order.front()].text;
  std::string out = top;
  for (std::size_t pos = 1; pos < order.size(); ++pos) {
    const std::string_view piece = velmoradb::text::trim_space(members[order[pos]].text);
    if (piece.empty() || piece == top) continue;
    out += " | ";
    out += piece;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) at the cut belongs to a character that started before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return text.substr(0, end);
}

// --- candidates ---

Status check_consolidation_options(std::string_view op, double sim_threshold, double time_window_days,
                                  std::size_t min_cluster_size) {
  // Each of these would fold memories that have nothing in common: a threshold at or below 0
  // admits unrelated (even opposite) vectors, a NaN or unbounded window ignores time, and a
  // minimum below 2 writes one-member "consolidations" that only retire their source.
  if (!(sim_threshold > 0.0 && sim_threshold <= 1.0))
    return fail(err::invalid_input(
        fmt::format("{}: sim_threshold must be a number in (0, 1], not {}", op, sim_threshold)));
  if (!(time_window_days >= 0.0 && std::isfinite(time_window_days)))
    return fail(err::invalid_input(
        fmt::format("{}: time_window_days must be a finite number >= 0, not {}", op, time_window_days)));
  if (min_cluster_size < 2)
    return fail(err::invalid_input(
        fmt::format("{}: min_cluster_size must be at least 2, not {}", op, min_cluster_size)));
  return {};
}

Result<std::vector<ConsolidationCluster>> find_consolidation_candidates(VelmoraDB& e, double sim_threshold,
                                                                        double time_window_days,
                                                                        std::size_t min_cluster_size,
                                                                        std::size_t limit,
                                                                        bool require_entity_overlap) {
  std::vector<ConsolidationCluster> out;
  if (limit == 0) return out;
  const double window = time_window_days * 86400.0;
  // Pages walk the store oldest row first until one of them yields a cluster: a prefix of
  // memories that fold with nothing must not hide the ones after it. Each page carries the
  // unfolded memories within one window of its newest into the next, so that a cluster
  // split by a page boundary still forms; at most `limit` of them, so a page stays bounded.
  std::vector<ConsolidationMemory> carried;
  std::int64_t after_rowid = 0;
  for (;;) {
    auto page = load_candidate_page(e, after_rowid, limit);
    if (!page) return fail(std::move(page.error()));
    after_rowid = page->last_rowid;
    std::vector<ConsolidationMemory> candidates = std::move(carried);
    carried.clear();
    for (ConsolidationMemory& m : page->memories) candidates.push_back(std::move(m));
    std::map<std::string, std::vector<ConsolidationMemory>> groups;
    for (ConsolidationMemory& m : candidates) groups[m.namespace_].push_back(std::move(m));
    double newest = -std::numeric_limits<double>::infinity();
    for (auto& [ns, group] : groups) {
      std::vector<std::vector<std::size_t>> clusters;
      // One read connection for both readers: a store without a pool reads on the writer.
      ConnGuard conn = e.read_conn();
      LazyOpposition opposition(*conn, group);
      const auto opposed = [&opposition](std::size_t a, std::size_t b) { return opposition.opposed(a, b); };
      if (require_entity_overlap) {
        LazyEntities entities(*conn, group);
        const auto apart = [&entities](std::size_t seed, std::size_t cand) {
          const auto* seed_set = entities.of(seed);
          return entities_apart(seed_set, seed_set == nullptr ? nullptr : entities.of(cand));
        };
        clusters = clusters_by(std::span<const ConsolidationMemory>(group), apart, opposed, sim_threshold,
                               time_window_days, min_cluster_size, kCandidateMaxCluster);
        if (!entities.status()) return fail(entities.status().error());
      } else {
        const auto together = [](std::size_t, std::size_t) { return false; };
        clusters = clusters_by(std::span<const ConsolidationMemory>(group), together, opposed, sim_threshold,
                               time_window_days, min_cluster_size, kCandidateMaxCluster);
      }
      if (!opposition.status()) return fail(opposition.status().error());
      for (const std::vector<std::size_t>& positions : clusters) {
        ConsolidationCluster cluster;
        cluster.reserve(positions.size());
        for (std::size_t pos : positions) cluster.push_back(group[pos]);
        out.push_back(std::move(cluster));
      }
      for (const ConsolidationMemory& m : group)
        if (std::isfinite(m.created_at)) newest = std::max(newest, m.created_at);
    }
    if (!out.empty() || !page->more) return out;
    for (auto& [ns, group] : groups)
      for (ConsolidationMemory& m : group)
        if (std::isfinite(m.created_at) && m.created_at >= newest - window) carried.push_back(std::move(m));
    if (carried.size() > limit) {
      std::stable_sort(carried.begin(), carried.end(), [](const ConsolidationMemory& a, const ConsolidationMemory& b) {
        return a.created_at > b.created_at;
      });
      carried.resize(limit);
    }
  }
}

// --- writes ---

Result<std::vector<nlohmann::json>> consolidate(VelmoraDB& e, double sim_threshold, double time_window_days,
                                                std::size_t min_cluster_size, std::size_t limit,
                                                bool require_entity_overlap, bool dry_run,
                                                const TextEncoder& fallback) {
  if (auto s = check_consolidation_options("consolidate", sim_threshold, time_window_days, min_cluster_size); !s)
    return fail(s.error());
  auto clusters =
      find_consolidation_candidates(e, sim_threshold, time_window_days, min_cluster_size, limit, require_entity_overlap);
  if (!clusters) return fail(std::move(clusters.error()));
  std::vector<nlohmann::json> out;
  out.reserve(clusters->size());
  if (dry_run) {
    for (const ConsolidationCluster& c : *clusters) out.push_back(preview_cluster(c));
    return out;
  }
  if (clusters->empty()) return out;
  // With an embedder (the engine's, else the caller's) the summary is embedded as written;
  // without one the record carries its members' mean vector, which needs none.
  const bool embeds = has_embedder(e) || static_cast<bool>(fallback);
  const Writer writer{"consolidate", false};
  for (const ConsolidationCluster& c : *clusters) {
    const std::string text = extractive_summary(c);
    std::optional<std::vector<float>> mean;
    if (!embeds) {
      mean = mean_embedding(c);
      if (auto s = check_encoded_vector(writer.op, *mean, e.dim); !s) return fail(s.error());
    }
    auto written = write_consolidation(e, writer, c, text, mean, &fallback);
    if (!written) return fail(std::move(written.error()));
    out.push_back(std::move(*written));
  }
  return out;
}

Result<nlohmann::json> summarize_cluster(VelmoraDB& e, std::span<const std::string> source_rids,
                                         std::string_view text, const std::optional<std::vector<float>>& embedding) {
  return explicit_consolidation(e, Writer{"summarize_cluster", true}, source_rids, text, embedding);
}

Result<nlohmann::json> consolidate_cluster(VelmoraDB& e, std::span<const std::string> source_rids,
                                           std::string_view text, const std::optional<std::vector<float>>& embedding) {
  return explicit_consolidation(e, Writer{"consolidate_cluster", false}, source_rids, text, embedding);
}

}  // namespace velmoradb
