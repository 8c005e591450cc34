#include "distributed/replicated_correction.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string>
#include <fmt/format.h>

#include "base/compression.hpp"
#include "engine/ops/payload_keys.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/index/chunking.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/engine.hpp"
#include "engine/index/entity_links.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/ops/correct_ops.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";
constexpr const char* kOp = "apply_replicated_correct";

// The peer's vector when it can be trusted as this store's embedding of the text.
std::optional<std::vector<float>> peer_vector(VelmoraDB& e, const ReplicatedCorrectOp& op, const SearchState& snap) {
  if (!op.embedding) return std::nullopt;
  Bytes plain = *op.embedding;
  if (const FieldCipher* cipher = e.cipher_ptr()) {
    auto opened = decrypt_bytes(*cipher, *op.embedding);
    if (!opened) return std::nullopt;
    plain = std::move(*opened);
  }
  std::vector<float> v = embedding_from_blob(plain);
  if (v.size() != snap.dim) return std::nullopt;
  for (float x : v)
    if (!std::isfinite(x)) return std::nullopt;
  if (op.embedding_hash && embedding_hash_of(embedding_to_blob(v)) != *op.embedding_hash) return std::nullopt;
  return v;
}

Result<std::vector<float>> embed_here(const SearchState& snap, std::string_view text, std::string_view op) {
  auto v = snap.embedder->embed(text);
  if (!v) return fail(err::inference(v.error().message));
  if (auto s = check_encoded_vector(op, *v, snap.dim); !s) return fail(s.error());
  return std::move(*v);
}

struct Prepared {
  std::shared_ptr<const SearchState> snap;
  ReembedAdmission admission;
  std::optional<std::vector<float>> vector;
  std::vector<std::pair<std::uint64_t, std::vector<float>>> chunks;  // (index, vector), from 1
};

Result<Prepared> prepare(VelmoraDB& e, const ReplicatedCorrectOp& op, const std::string& rid, bool reembedded,
                         const std::optional<std::string>& model, const std::optional<std::string>& new_text) {
  for (int attempt = 1; attempt <= kMaxCorrectionEmbedAttempts; ++attempt) {
    std::shared_ptr<const SearchState> pinned = e.current_search_state();
    std::optional<std::vector<float>> vector;
    std::vector<std::pair<std::uint64_t, std::vector<float>>> chunks;
    if (reembedded) {
      if (model && pinned->attached_embedder_name == *model) vector = peer_vector(e, op, *pinned);
      if (!vector) {
        if (!pinned->embedder || !new_text) return fail(err::no_embedder());
        auto v = embed_here(*pinned, *new_text, kOp);
        if (!v) return fail(v.error());
        vector = std::move(*v);
      }
      const std::size_t window = e.embedder_window_chars.load();
      if (pinned->embedder && new_text && window != 0 && window != std::numeric_limits<std::size_t>::max() &&
          new_text->size() > window) {
        std::uint64_t idx = 0;
        for (const TextSlice& s : split_at_char_boundaries(*new_text, window)) {
          auto cv = embed_here(*pinned, std::string_view(*new_text).substr(s.start, s.end - s.start),
                               "apply_replicated_correct#chunk");
          if (!cv) return fail(cv.error());
          chunks.emplace_back(++idx, std::move(*cv));
        }
      }
    }
    std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return fail(err::correction_deferred_during_reembed(rid));
    std::shared_ptr<const SearchState> now = e.current_search_state();
    if (now->generation == pinned->generation && now->attached_embedder_digest == pinned->attached_embedder_digest)
      return Prepared{std::move(now), std::move(*admission), std::move(vector), std::move(chunks)};
  }
  return fail(err::correction_deferred_during_reembed(rid));
}

}  // namespace

Status apply_replicated_correct(VelmoraDB& e, const ReplicatedCorrectOp& op) {
  const nlohmann::json& p = op.payload;
  const std::optional<std::string> rid_opt = payload::text(p, "rid");
  if (!rid_opt || rid_opt->empty()) return {};
  const std::string& rid = *rid_opt;
  // Replaying a store's own correction into it would count it twice; the origin of a received op
  // must be another store.
  if (op.origin_actor == e.actor_id)
    return fail(err::invalid_input("apply_replicated_correct: origin " + op.origin_actor +
                                   " is this store's own actor; its corrections are never replayed into it"));
  auto decoded = decode_correct(p, op.timestamp ? *op.timestamp : now_secs());
  if (!decoded) return fail(err::invalid_input(std::move(decoded.error())));
  const std::optional<std::string> model = payload::text(p, "embedding_model");
  // A correction of a memory retired here changes nothing, as it would at its origin after the
  // retirement; one of a memory this store never held is refused, as the local correct refuses
  // it: its record never arrived, and counting the op as applied would hide that.
  {
    auto w = e.lock_writer();
    auto st = w->prepare("SELECT COUNT(*) FROM memories WHERE rid = ?1");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has || st->int64(0) == 0)
      return fail(err::invalid_input(fmt::format("no memory '{}' is held here to correct", rid)));
  }

  auto prepared_r = prepare(e, op, rid, decoded->reembedded, model, decoded->new_text);
  if (!prepared_r) return fail(prepared_r.error());
  std::optional<Prepared> prepared(std::move(*prepared_r));
  std::optional<CorrectionVectors> vectors;
  if (prepared->vector) {
    vectors.emplace();
    vectors->snap = prepared->snap;
    vectors->vector = std::move(*prepared->vector);
    vectors->chunks = std::move(prepared->chunks);
  }
  OpOrigin origin;
  origin.hlc = op.hlc;
  origin.origin_actor = op.origin_actor;
  origin.timestamp = decoded->applied_at;
  bool changed = false;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    AfterCommit later;  // holds the reserved vectors: dropped before the writer lock, it withdraws them
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    auto done = apply_correct(e, w, origin, *decoded, vectors ? &*vectors : nullptr, nullptr, later);
    if (!done) return fail(done.error());
    if (auto s = txn->commit(); !s) return fail(s.error());
    // The op is committed: a failed effect (a vector or chunk vector not published, a cached
    // scalar not updated) leaves the index or the cache behind the file, which only a reopen
    // rebuilds, so it is the store's degraded state rather than a refusal of an applied op.
    if (auto s = run_effects_holding_writer(w, later); !s)
      e.degraded.mark(DegradedCause::VectorIndex,
                      fmt::format("a received correction of {} committed without its index update: {}", rid,
                                  s.error().message));
    changed = done->changed;
  }
  prepared.reset();  // leaves the gate
  if (changed) {
    if (auto s = resync_graph_index_for_rid(e, rid); !s)
      diag::emit(diag::Level::Warn, kTarget, "graph-index resync after replicated correction failed; stale links until reload",
                 {diag::f("rid", rid), diag::f("error", s.error().message)});
  }
  return {};
}

}  // namespace velmoradb
