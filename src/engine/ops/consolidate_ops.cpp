#include "engine/ops/consolidate_ops.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/ops/link_ops.hpp"
#include "engine/ops/payload_keys.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

namespace {

// What a retired source keeps of its importance.
constexpr double kRetiredImportanceFactor = 0.3;

nlohmann::json number_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json();
}

Status exec_stmt(Stmt& st) { return st.exec(); }

}  // namespace

nlohmann::json consolidate_payload(const ConsolidateOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["cluster_size"] = op.cluster_size;
  payload["consolidated_rid"] = op.consolidated_rid;
  payload["half_life"] = number_or_null(op.half_life);
  payload["importance"] = number_or_null(op.importance);
  payload["metadata"] = op.metadata;
  payload["source_rids"] = op.source_rids;
  payload["summary_preview"] = op.summary_preview;
  payload["text"] = op.text;
  payload["valence"] = number_or_null(op.valence);
  // A summary beside live sources: peers replay the membership and leave the sources live.
  if (op.keep_sources) payload["keep_sources"] = true;
  if (op.namespace_) payload["namespace"] = *op.namespace_;
  return payload;
}

Decoded<ConsolidateOp> decode_consolidate(const nlohmann::json& p) {
  ConsolidateOp op;
  auto rid = payload::nonempty_text(p, "consolidated_rid");
  if (!rid) return payload::bad_key("consolidated_rid", "a non-empty string");
  op.consolidated_rid = std::move(*rid);
  op.source_rids = payload::strings(p, "source_rids");
  if (op.source_rids.empty()) return payload::bad_key("source_rids", "an array holding at least one string");
  // The kinds of the text, the numbers and the namespace are held to the record rules by the
  // batch checks before any op is applied; here a value of another kind takes the default.
  op.text = payload::text(p, "text").value_or("");
  // The writer stores a value it could not write as null.
  op.importance = payload::number(p, "importance");
  op.valence = payload::number(p, "valence");
  op.half_life = payload::number(p, "half_life");
  if (const auto it = p.find("metadata"); it != p.end()) op.metadata = *it;
  op.namespace_ = payload::text(p, "namespace");
  const auto keep_it = p.find("keep_sources");
  op.keep_sources = keep_it != p.end() && keep_it->is_boolean() && keep_it->get<bool>();
  const auto size_it = p.find("cluster_size");
  op.cluster_size = size_it != p.end() && size_it->is_number_unsigned() ? size_it->get<std::uint64_t>()
                                                                         : op.source_rids.size();
  op.summary_preview = payload::text(p, "summary_preview").value_or("");
  return op;
}

Result<ConsolidateApplied> apply_consolidate(VelmoraDB& e, WriterGuard& w, OpOrigin origin, const ConsolidateOp& op,
                                             const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                                             AfterCommit& later) {
  const std::string& rid = op.consolidated_rid;
  // The origin stamps its sources' updated_at with the consolidation's time, which the metadata
  // carries; an op without it takes the op's time.
  const double retired_at = payload::number(op.metadata, "consolidation_time").value_or(origin.timestamp);
  std::string ns;
  if (op.namespace_) {
    ns = *op.namespace_;
  } else {
    auto stored = stored_memory_namespace(w, rid);
    if (!stored) return fail(stored.error());
    ns = stored->value_or(std::string("default"));
  }
  // A consolidation stays within one namespace, on every store.
  for (const std::string& source : op.source_rids) {
    auto source_ns = stored_memory_namespace(w, source);
    if (!source_ns) return fail(source_ns.error());
    if (*source_ns && **source_ns != ns)
      return fail(err::invalid_input(
          fmt::format("consolidation {} spans namespaces: source {} is in '{}', the consolidation in '{}'", rid,
                      source, **source_ns, ns)));
  }

  const double now = now_secs();
  const double importance = op.importance.value_or(0.5);
  const double valence = op.valence.value_or(0.0);
  const double half_life = op.half_life.value_or(604800.0);
  bool inserted = false;
  if (!op.text.empty()) {
    // Usually the record op of the memory came first (the local call wrote the row itself), and
    // the row stays as it is.
    auto sealed_text = encrypt_text_field(e.cipher_ptr(), op.text);
    if (!sealed_text) return fail(sealed_text.error());
    std::string metadata = "{}";
    try {
      metadata = op.metadata.dump();
    } catch (const std::exception&) {
      // Text that is not UTF-8 cannot be written out; the row keeps empty metadata.
    }
    auto sealed_meta = encrypt_text_field(e.cipher_ptr(), metadata);
    if (!sealed_meta) return fail(sealed_meta.error());
    auto st = w->prepare(
        "INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, valence, metadata, namespace) VALUES (?1, 'semantic', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!st) return fail(st.error());
    st->bind(1, rid).bind(2, *sealed_text).bind(3, now).bind(4, now).bind(5, importance).bind(6, half_life);
    st->bind(7, now).bind(8, valence).bind(9, *sealed_meta).bind(10, ns);
    if (auto s = exec_stmt(*st); !s) return fail(s.error());
    inserted = w->changes() > 0;
  }
  // The op row and the membership rows carry one clock value: the origin's.
  if (auto s = append_op_row(e, w, origin, "consolidate", op.consolidated_rid, consolidate_payload(op), embedding_hash);
      !s)
    return fail(s.error());

  ConsolidateApplied applied;
  for (const std::string& source : op.source_rids) {
    auto member = w->prepare(
        "INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) VALUES (?1, ?2, "
        "?3, ?4)");
    if (!member) return fail(member.error());
    member->bind(1, rid).bind(2, source).bind_blob(3, origin.hlc).bind(4, origin.origin_actor);
    if (auto s = exec_stmt(*member); !s) return fail(s.error());
    if (op.keep_sources) continue;
    // Only a source still active is retired: one retired since would otherwise count in two
    // consolidations.
    auto retire = w->prepare(
        "UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, updated_at = ?3, "
        "importance = importance * 0.3 WHERE rid = ?2 AND consolidation_status = 'active'");
    if (!retire) return fail(retire.error());
    retire->bind(1, rid).bind(2, source).bind(3, retired_at);
    if (auto s = exec_stmt(*retire); !s) return fail(s.error());
    if (w->changes() == 0) {
      applied.not_retired.push_back(source);
      // A source retired otherwise while this consolidation was made elsewhere (forgotten, or
      // split into its pieces) keeps its status, and takes the membership and the importance cut
      // it would have taken had the consolidation come first: a forget and a consolidation of one
      // memory end alike in either order. A split source takes the consolidation's time, as the
      // split of a consolidated source leaves it; a tombstone keeps its forget's time.
      auto join = w->prepare(
          "UPDATE memories SET consolidated_into = ?1, importance = importance * 0.3, updated_at = CASE WHEN "
          "consolidation_status = 'consolidated' THEN ?3 ELSE updated_at END WHERE rid = ?2 AND consolidation_status "
          "IN ('consolidated', 'tombstoned') AND consolidated_into IS NULL");
      if (!join) return fail(join.error());
      join->bind(1, rid).bind(2, source).bind(3, retired_at);
      if (auto s = exec_stmt(*join); !s) return fail(s.error());
    }
    // Two stores that consolidated one source concurrently each retired it into their own
    // consolidation first: the newer consolidation (by its membership clock value) claims it
    // everywhere, whichever op arrives first. Membership keeps both.
    auto claim = w->prepare(
        "UPDATE memories SET consolidated_into = ?1, updated_at = CASE WHEN consolidation_status = 'consolidated' "
        "THEN ?4 ELSE updated_at END WHERE rid = ?2 AND consolidation_status IN ('consolidated', 'tombstoned') AND "
        "consolidated_into != ?1 AND (SELECT hlc FROM consolidation_members WHERE consolidation_rid = "
        "memories.consolidated_into AND source_rid = memories.rid) < ?3");
    if (!claim) return fail(claim.error());
    claim->bind(1, rid).bind(2, source).bind_blob(3, origin.hlc).bind(4, retired_at);
    if (auto s = exec_stmt(*claim); !s) return fail(s.error());
  }

  // Only a row this op inserted enters the cache: the memory may have been forgotten since its
  // record op, and an upsert here would bring the tombstone back into recall.
  if (inserted) {
    RecordMeta meta;
    meta.created_at = now;
    meta.last_access = now;
    meta.importance = importance;
    meta.half_life = half_life;
    meta.valence = valence;
    meta.memory_type = "semantic";
    meta.namespace_ = ns;
    meta.domain = "general";
    meta.source = "user";
    later.then([&e, key = rid, m = std::move(meta)] { e.meta_cache.upsert(key, m); });
    later.to_embed.push_back(ReceivedText{rid, ns, op.text});
  }
  if (!op.keep_sources)
    later.then([&e, sources = op.source_rids] {
      for (const std::string& source : sources) e.meta_cache.mark_consolidated(source, kRetiredImportanceFactor);
    });
  return applied;
}

}  // namespace velmoradb
