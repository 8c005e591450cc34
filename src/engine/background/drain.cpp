#include "engine/background/drain.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kMaterializeTarget = "velmoradb::ingest::materialize";

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// in-flight claims: one row is worked on by one drain at a time

// Process-wide and never destroyed: a drain of an engine that was never closed may still run
// while the process exits, after the static destructors have started. A child of fork() starts
// from a fresh one: the parent's drains do not run there, and one of them may have held the
// mutex at the fork.
struct Inflight {
  std::mutex mu;  // guards ids
  std::unordered_set<std::string> ids;
};
std::atomic<Inflight*> g_inflight{nullptr};
Inflight& inflight() {
  static const bool made = [] {
    g_inflight.store(new Inflight);
    ::pthread_atfork(nullptr, nullptr, [] { g_inflight.store(new Inflight); });
    return true;
  }();
  (void)made;
  return *g_inflight.load();
}

// A row another drain is working on is waited for (it is finished in moments), at most this
// many times: a caller must not hang on a drain that never lets go.
constexpr int kBusyRounds = 500;
constexpr auto kBusyPause = std::chrono::milliseconds(2);

class InflightClaim {
 public:
  // Empty when another drain holds the row.
  static std::optional<InflightClaim> try_claim(const std::string& op_id) {
    Inflight& in = inflight();
    std::lock_guard<std::mutex> lock(in.mu);
    if (!in.ids.insert(op_id).second) return std::nullopt;
    return InflightClaim(op_id);
  }
  static std::size_t count() {
    Inflight& in = inflight();
    std::lock_guard<std::mutex> lock(in.mu);
    return in.ids.size();
  }
  InflightClaim(InflightClaim&& o) noexcept : op_id_(std::move(o.op_id_)), held_(std::exchange(o.held_, false)) {}
  InflightClaim& operator=(InflightClaim&&) = delete;
  InflightClaim(const InflightClaim&) = delete;
  InflightClaim& operator=(const InflightClaim&) = delete;
  ~InflightClaim() {
    if (!held_) return;
    Inflight& in = inflight();
    std::lock_guard<std::mutex> lock(in.mu);
    in.ids.erase(op_id_);
  }

 private:
  explicit InflightClaim(std::string op_id) : op_id_(std::move(op_id)), held_(true) {}
  std::string op_id_;
  bool held_;
};

// ---------------------------------------------------------------------------------------------
// payload readers

std::optional<std::string> get_string(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> get_number(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Result<json> parse_payload(std::string_view payload, std::string_view what) {
  try {
    return json::parse(payload);
  } catch (const std::exception& ex) {
    return fail(err::invalid_input(fmt::format("{}: payload parse failed: {}", what, ex.what())));
  }
}

// Dead-lettered rows leave the pending set for good (applied = 2).
Result<bool> dead_letter(VelmoraDB& e, std::string_view op_id) { return retire_pending_op(e, op_id, kOpDeadLettered); }

// Only a payload that is malformed for its arm can never apply: retrying it gives the same
// failure. Every other failure (embedder, database, sealing, a full delta) may pass later.
bool never_applies(const EngineError& error) { return error.kind == ErrorKind::InvalidInput; }

// Whether the memory still stands: its row exists and is not tombstoned. Read on the writer the
// caller holds, inside the savepoint of the writes it guards, so a forget commits wholly before
// the check (and the writes are skipped) or wholly after them (and deletes what they wrote).
// Without it a memory forgotten before its extraction ran would keep mentions the forget never
// saw, on this store only.
enum class MemoryState { Stands, Tombstoned, Gone };
Result<MemoryState> memory_state(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare("SELECT consolidation_status IS 'tombstoned' FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return MemoryState::Gone;
  return st->int64(0) != 0 ? MemoryState::Tombstoned : MemoryState::Stands;
}
Result<bool> memory_stands(WriterGuard& w, std::string_view rid) {
  auto state = memory_state(w, rid);
  if (!state) return fail(state.error());
  return *state == MemoryState::Stands;
}

// The graph-index links are added after the rows commit, with the writer lock released, so a
// forget may commit and unlink the memory in between; the links added after its unlink would
// stay. Looking again once they are in closes that gap: either the forget's unlink came after
// them, or this check sees its tombstone and takes them out.
// Several memories are looked at in one read transaction. The links are committed already: a
// failed check costs the memories it did not reach (those found forgotten before it are still
// unlinked), never the links made.
Status unlink_if_forgotten(VelmoraDB& e, std::span<const std::string_view> rids) {
  std::vector<std::string_view> forgotten;
  Status checked = [&]() -> Status {
    auto w = e.lock_writer();
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    for (const std::string_view rid : rids) {
      auto stands = memory_stands(w, rid);
      if (!stands) return fail(stands.error());
      if (!*stands) forgotten.push_back(rid);
    }
    return txn->commit();
  }();
  if (!forgotten.empty()) {
    auto graph = e.graph_index.write();
    for (const std::string_view rid : forgotten) graph_index_unlink_memory(*graph, rid);
  }
  return checked;
}

Status unlink_if_forgotten(VelmoraDB& e, std::string_view rid) {
  return unlink_if_forgotten(e, std::span<const std::string_view>(&rid, 1));
}

// memory_state with the memory's text in the clear when it stands, read in one statement.
struct MemoryNow {
  MemoryState state = MemoryState::Gone;
  std::string text;
};
Result<MemoryNow> memory_now(const FieldCipher* cipher, WriterGuard& w, std::string_view rid) {
  auto st = w->prepare("SELECT consolidation_status IS 'tombstoned', text FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return MemoryNow{};
  if (st->int64(0) != 0) return MemoryNow{MemoryState::Tombstoned, {}};
  auto text = decrypt_text_field(cipher, st->text_view(1));
  if (!text) return fail(text.error());
  return MemoryNow{MemoryState::Stands, std::move(*text)};
}

// Rounds of extraction against corrections committing in between, before the row is left
// pending for a later drain.
constexpr int kMaxExtractionRounds = 8;

void note_skipped(std::string_view rid, std::string_view arm) {
  diag::emit(diag::Level::Trace, kMaterializeTarget, "memory forgotten or gone before its extraction; nothing linked",
             {diag::f("rid", rid), diag::f("op_type", arm)});
}

constexpr const char* kGivenRidEntityUpsert =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, ?2, ?3, ?3, 1) "
    "ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = CASE WHEN ?4 THEN mention_count + 1 ELSE "
    "mention_count END";
}  // namespace

Status materialize_post_record(VelmoraDB& e, std::string_view payload) {
  auto parsed = parse_payload(payload, "materialize_record_post");
  if (!parsed) return fail(parsed.error());
  const json& p = *parsed;
  auto rid = get_string(p, "rid");
  if (!rid) return fail(err::invalid_input("materialize_record_post: missing rid"));
  auto stored_text = get_string(p, "text");
  if (!stored_text) return fail(err::invalid_input("materialize_record_post: missing text"));
  const std::string ns = get_string(p, "namespace").value_or("default");
  const double ts = get_number(p, "ts_secs").value_or(now_secs());
  const std::string domain = get_string(p, "domain").value_or("general");
  const std::string source = get_string(p, "source").value_or("user");

  std::string text = *stored_text;
  if (const FieldCipher* c = e.cipher_ptr()) {
    auto plain = decrypt_text(*c, *stored_text);
    if (!plain) return fail(plain.error());
    text = std::move(*plain);
  }

  // The extraction is of the text the memory holds when its rows are written: a correction
  // that committed since the record (the payload's text) would otherwise have the old text's
  // entities and claims land on the corrected memory, on the stores where it came first only.
  // Extraction reads the graph index, whose lock is never held with the writer's, so it runs
  // outside the savepoint; the savepoint then checks the text it was made from is still there.
  RecordExtraction x = extract_for_record(e, text);
  for (int round = 1;; ++round) {
    std::optional<std::string> changed;  // the text the memory holds instead, when it differs
    {
      // One savepoint for the memory's entity rows and links: one commit instead of one per
      // statement, and a failure partway leaves none of them for the retry to count twice. The
      // check that the memory stands, with its text, is its first statement.
      auto w = e.lock_writer();
      auto sp = SavepointGuard::begin(*w, "record_entities");
      if (!sp) return fail(sp.error());
      auto now = memory_now(e.cipher_ptr(), w, *rid);
      if (!now) return fail(now.error());
      if (now->state != MemoryState::Stands) {
        // No mentions, graph links, claims or audit for a memory that is no longer there; a
        // forgotten one leaves the entities its text names, as a store that extracted it
        // before the forget keeps them.
        if (now->state == MemoryState::Tombstoned)
          if (auto s = store_record_entity_names(w, x, ts); !s) return fail(s.error());
        if (auto s = sp->release(); !s) return fail(s.error());
        note_skipped(*rid, "materialize_record_post");
        return {};
      }
      if (now->text == text) {
        if (auto s = store_record_entities(w, *rid, x, ts); !s) return fail(s.error());
        if (auto s = sp->release(); !s) return fail(s.error());
      } else {
        changed = std::move(now->text);
      }
    }  // a round that found another text wrote nothing: rolled back, and the writer released
    if (!changed) break;
    if (round == kMaxExtractionRounds)
      return fail(err::sync(fmt::format(
          "materialize_record_post: memory {} was corrected during each of {} extractions; left pending", *rid,
          kMaxExtractionRounds)));
    text = std::move(*changed);
    x = extract_for_record(e, text);
  }
  finish_record_extraction(e, {*rid, ns, domain, source}, x, kMaterializeTarget,
                           "extraction audit (materialized post-record)", /*batch_route=*/false);
  if (!x.linked.empty()) return unlink_if_forgotten(e, *rid);
  return {};
}

Status materialize_post_record_with_rid(VelmoraDB& e, std::string_view payload) {
  auto parsed = parse_payload(payload, "materialize_record_with_rid_post");
  if (!parsed) return fail(parsed.error());
  const json& p = *parsed;
  auto rid = get_string(p, "rid");
  if (!rid) return fail(err::invalid_input("materialize_record_with_rid_post: missing rid"));
  const double ts = get_number(p, "ts_secs").value_or(now_secs());
  bool was_new_row = false;
  if (auto it = p.find("was_new_row"); it != p.end() && it->is_boolean()) was_new_row = it->get<bool>();
  std::vector<std::string> names;
  if (auto it = p.find("extracted_entities"); it != p.end() && it->is_array())
    for (const json& v : *it)
      if (v.is_string()) names.push_back(v.get<std::string>());
  if (names.empty()) return {};
  {
    // The memory's check and its rows in one savepoint, as in the post-record arm.
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "given_rid_entities");
    if (!sp) return fail(sp.error());
    auto state = memory_state(w, *rid);
    if (!state) return fail(state.error());
    const bool stands = *state == MemoryState::Stands;
    // A forgotten memory gets the entities and no mention, as in the post-record arm; a memory
    // with no row gets nothing.
    for (const std::string& name : names) {
      if (*state == MemoryState::Gone) break;
      const std::string type = knowledge::classify_entity_type(name);
      auto st = w->prepare(kGivenRidEntityUpsert);
      if (!st) return fail(st.error());
      st->bind(1, name).bind(2, type).bind(3, ts).bind(4, was_new_row && stands);
      if (auto s = st->exec(); !s) return fail(s.error());
      if (auto s = knowledge::promote_entity_type(*w, name, type); !s) return fail(s.error());
      if (!stands) continue;
      if (auto r = insert_memory_link(w, *rid, name); !r) return fail(r.error());
    }
    if (auto s = sp->release(); !s) return fail(s.error());
    if (!stands) {
      note_skipped(*rid, "materialize_record_with_rid_post");
      return {};
    }
  }
  link_names_in_graph_index(e, *rid, names);
  return unlink_if_forgotten(e, *rid);
}

Status drain_queued_record(VelmoraDB& e, std::string_view payload) {
  auto parsed = parse_payload(payload, "Layer 5 record drain");
  if (!parsed) return fail(parsed.error());
  const json& p = *parsed;
  auto rid = get_string(p, "rid");
  if (!rid) return fail(err::invalid_input("Layer 5 record drain: missing rid"));
  auto text = get_string(p, "text");
  if (!text) return fail(err::invalid_input("Layer 5 record drain: missing text"));
  const std::string type = get_string(p, "type").value_or("episodic");
  const double importance = get_number(p, "importance").value_or(0.5);
  const double valence = get_number(p, "valence").value_or(0.0);
  const double half_life = get_number(p, "half_life").value_or(604800.0);
  json metadata = json::object();
  if (p.is_object())
    if (auto it = p.find("metadata"); it != p.end()) metadata = *it;
  const double created_at = get_number(p, "created_at").value_or(now_secs());
  const std::string ns = get_string(p, "namespace").value_or("default");
  const double certainty = get_number(p, "certainty").value_or(0.8);
  const std::string domain = get_string(p, "domain").value_or("general");
  const std::string source = get_string(p, "source").value_or("user");
  const std::optional<std::string> emotional_state = get_string(p, "emotional_state");
  const std::optional<std::string> idem_key = get_string(p, "idempotency_key");
  const std::optional<std::string> origin_actor = get_string(p, "origin_actor");

  // One snapshot for the whole call: vectors, their dimension check and the generation all
  // belong to the same embedder space.
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (!snap || !snap->embedder)
    return fail(err::inference("Layer 5 record drain: active SearchState has no embedder (cannot re-encode)"));
  auto vec = snap->embedder->embed(*text);
  if (!vec)
    return fail(err::inference(fmt::format("Layer 5 record drain: embedder failed on rid {}: {}", *rid,
                                           vec.error().display())));
  if (vec->size() != snap->index_dim())
    return fail(err::inference(fmt::format("Layer 5 record drain: embedder returned len {} but SearchState dim {}",
                                           vec->size(), snap->index_dim())));

  const FieldCipher* cipher = e.cipher_ptr();
  auto stored = stored_record_fields(cipher, *text, metadata, embedding_to_blob(*vec));
  if (!stored) return fail(stored.error());
  MemoryRowValues row;
  row.rid = *rid;
  row.memory_type = type;
  row.stored_text = stored->text;
  row.stored_blob = stored->blob;
  row.created_at = created_at;
  row.created_at_unix_micros = unix_micros_of(created_at);
  row.importance = importance;
  row.half_life = half_life;
  row.valence = valence;
  row.stored_metadata = stored->metadata;
  row.namespace_ = ns;
  row.certainty = certainty;
  row.domain = domain;
  row.source = source;
  if (emotional_state) row.emotional_state = *emotional_state;
  auto stored_state = seal_optional_note_field(cipher, emotional_state);
  if (!stored_state) return fail(stored_state.error());
  if (*stored_state) row.stored_emotional_state = **stored_state;
  row.generation = snap->generation;
  if (snap->attached_embedder_name) row.embedding_model = *snap->attached_embedder_name;
  if (idem_key) row.idempotency_key = *idem_key;
  if (origin_actor) row.origin_actor = *origin_actor;
  {
    auto w = e.lock_writer();
    // An earlier attempt may have got this far; the first stored row stays.
    if (auto inserted = insert_memory_row(w, row, ExistingRid::Keep); !inserted) return fail(inserted.error());
  }

  std::vector<ChunkVector> pieces;
  if (auto slices = split_into_windows(e, *text)) {
    std::uint64_t n = 0;
    for (const TextSlice& sl : *slices) {
      ++n;
      auto pv = snap->embedder->embed(std::string_view(*text).substr(sl.start, sl.end - sl.start));
      if (!pv)
        return fail(err::inference(fmt::format("Layer 5 record drain: embedder failed on rid {} chunk {}: {}", *rid, n,
                                               pv.error().display())));
      if (auto s = check_encoded_vector("record_drain#chunk", *pv, snap->index_dim()); !s) return fail(s.error());
      pieces.push_back(ChunkVector{n, std::move(*pv)});
    }
  }
  if (!pieces.empty()) {
    auto chunk_rows = seal_chunk_rows(cipher, *rid, pieces);
    if (!chunk_rows) return fail(chunk_rows.error());
    auto w = e.lock_writer();
    // A repeated drain rewrites the chunks of its earlier attempt.
    if (auto s = insert_chunk_rows(w, *rid, *chunk_rows, ExistingChunk::Replace); !s) return fail(s.error());
  }

  const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
  if (auto r = snap->index->upsert(*rid, *vec, seq, true); !r) return fail(r.error());
  for (const ChunkVector& piece : pieces)
    if (auto r = snap->index->upsert(chunk_vector_key(*rid, piece.chunk_idx), piece.vector, seq, true); !r)
      return fail(r.error());
  if (!pieces.empty()) e.embedder_chunked_writes.fetch_add(1);
  note_rid_delta_seq(e, ns, seq);
  e.meta_cache.upsert(*rid, new_record_meta(row));

  json post = {{"rid", *rid}, {"text", stored->text}, {"namespace", ns},
               {"ts_secs", created_at}, {"domain", domain}, {"source", source}};
  // No admission bound here: this row replaces the one being drained, so refusing it at a full
  // backlog would keep a full backlog from ever draining.
  auto op = enqueue_pending_op(e, "materialize_record_post", *rid, post, std::nullopt, std::nullopt,
                               /*admission=*/false);
  if (!op) return fail(op.error());
  return {};
}

namespace {

// The pending rows a statement selects (the columns of kPendingOpsQuery), on a read connection.
template <typename Bind>
Result<std::vector<PendingOp>> read_pending_rows(VelmoraDB& e, const char* sql, Bind bind) {
  std::vector<PendingOp> rows;
  auto r = e.read_conn();
  auto st = r->prepare(sql);
  if (!st) return fail(st.error());
  bind(*st);
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    auto op = pending_op_from_row(row);
    if (!op) return fail(op.error());
    rows.push_back(std::move(*op));
    return {};
  });
  if (!walked) return fail(walked.error());
  return rows;
}

struct Drained {
  std::uint64_t applied = 0;
  std::uint64_t busy = 0;  // rows skipped because another drain held them
};

// Works at most `limit` of `rows` (read pending, in log order) and marks what it finished.
Result<Drained> drain_rows(VelmoraDB& e, std::vector<PendingOp> rows, std::uint64_t limit);

}  // namespace

namespace {

// One read of the pending rows and one drain of them. Rows other drains are working on are
// skipped, so the read looks that much further down the log.
Result<Drained> drain_once(VelmoraDB& e, std::uint64_t limit) {
  const std::uint64_t read_limit = limit + InflightClaim::count();
  auto rows = read_pending_rows(e, kPendingOpsQuery, [&](Stmt& st) {
    st.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(read_limit, std::numeric_limits<std::int64_t>::max())));
  });
  if (!rows) return fail(rows.error());
  return drain_rows(e, std::move(*rows), limit);
}

}  // namespace

Result<std::uint64_t> drain_pending_ops(VelmoraDB& e, std::uint64_t limit) {
  if (limit == 0) return std::uint64_t{0};
  auto drained = drain_once(e, limit);
  if (!drained) return fail(drained.error());
  return drained->applied;
}

Result<std::uint64_t> drain_pending_ops_settled(VelmoraDB& e, std::uint64_t limit) {
  if (limit == 0) return std::uint64_t{0};
  std::uint64_t busy = 0;
  for (int round = 0; round < kBusyRounds; ++round) {
    auto drained = drain_once(e, limit);
    if (!drained) return fail(drained.error());
    if (drained->applied > 0 || drained->busy == 0) return drained->applied;
    busy = drained->busy;
    std::this_thread::sleep_for(kBusyPause);
  }
  // The caller goes on without them; say so, so that what it reads next is known to lag.
  diag::emit(diag::Level::Warn, kMaterializeTarget,
             "pending rows another drain holds were not finished in time; returning without them",
             {diag::f("held", busy), diag::f("rounds", kBusyRounds)});
  return std::uint64_t{0};
}

Result<std::uint64_t> drain_session_posts(VelmoraDB& e, std::string_view session_id) {
  constexpr const char* kSql =
      "SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 AND op_type IN "
      "('materialize_record_post', 'materialize_record_with_rid_post') AND target_rid IN (SELECT rid FROM memories "
      "WHERE session_id = ?1) ORDER BY hlc, op_id";
  std::uint64_t applied = 0;
  for (int round = 0; round < kBusyRounds; ++round) {
    auto rows = read_pending_rows(e, kSql, [&](Stmt& st) { st.bind(1, session_id); });
    if (!rows) return fail(rows.error());
    if (rows->empty()) break;
    auto drained = drain_rows(e, std::move(*rows), std::numeric_limits<std::uint64_t>::max());
    if (!drained) return fail(drained.error());
    applied += drained->applied;
    if (drained->busy == 0) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  return applied;
}

Result<std::uint64_t> store_received_extractions(VelmoraDB& e, WriterGuard& w, std::span<ReceivedExtraction> posts) {
  std::uint64_t queued = 0;
  std::vector<RecordEntities> entity_rows;  // written together once every memory is checked
  for (ReceivedExtraction& post : posts) {
    auto now = memory_now(e.cipher_ptr(), w, post.rid);
    if (!now) return fail(now.error());
    if (now->state == MemoryState::Stands && now->text != post.text) {
      // Extracted from a text the memory no longer holds: the materializers extract the one it
      // holds, as they would have from the row the record queues.
      auto stored = encrypt_text_field(e.cipher_ptr(), post.text);
      if (!stored) return fail(stored.error());
      const json payload =
          materialize_record_post_payload(post.rid, *stored, post.namespace_, post.ts, post.domain, post.source);
      if (auto r = log_pending_op(e, w, "materialize_record_post", post.rid, payload); !r) return fail(r.error());
      ++queued;
    } else if (now->state == MemoryState::Stands) {
      entity_rows.push_back({post.rid, &post.x, post.ts, true});
      post.linked = true;
    } else {
      // As the arm does: a forgotten memory leaves the entities its text names, unlinked; a
      // memory whose row is gone gets nothing.
      if (now->state == MemoryState::Tombstoned)
        entity_rows.push_back({post.rid, &post.x, post.ts, false});
      note_skipped(post.rid, "materialize_record_post");
    }
  }
  if (auto s = store_run_entities(w, entity_rows); !s) return fail(s.error());
  return queued;
}

void finish_received_extractions(VelmoraDB& e, std::span<const ReceivedExtraction> posts) {
  std::vector<const ReceivedExtraction*> linked;
  for (const ReceivedExtraction& post : posts) {
    if (!post.linked) continue;
    finish_record_extraction(e, {post.rid, post.namespace_, post.domain, post.source}, post.x, kMaterializeTarget,
                             "extraction audit (materialized post-record)", /*batch_route=*/false);
    if (!post.x.linked.empty()) linked.push_back(&post);
  }
  if (linked.empty()) return;
  // The forget check for all of them, once every link is in.
  std::vector<std::string_view> rids;
  rids.reserve(linked.size());
  for (const ReceivedExtraction* post : linked) rids.push_back(post->rid);
  if (Status checked = unlink_if_forgotten(e, rids); !checked)
    diag::emit(diag::Level::Warn, kMaterializeTarget, "forget check after received records' extraction failed",
               {diag::f("records", linked.size()), diag::f("error", checked.error().message)});
}

namespace {

Result<Drained> drain_rows(VelmoraDB& e, std::vector<PendingOp> rows, std::uint64_t limit) {
  Drained out;
  struct Work {
    PendingOp op;
    InflightClaim claim;
  };
  std::vector<Work> batch;
  {
    // The rows were read before they were claimed: another drain may have finished one in
    // between, so a claimed row counts only when it is still pending.
    std::optional<ConnGuard> r;
    for (PendingOp& op : rows) {
      if (batch.size() >= limit) break;
      auto claim = InflightClaim::try_claim(op.op_id);
      if (!claim) {
        ++out.busy;
        continue;
      }
      if (!r) r.emplace(e.read_conn());
      auto st = (*r)->prepare("SELECT applied FROM oplog WHERE op_id = ?1");
      if (!st) return fail(st.error());
      st->bind(1, op.op_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row || st->int64(0) != 0) continue;
      batch.push_back(Work{std::move(op), std::move(*claim)});
    }
  }
  for (Work& w : batch) {
    auto opened = open_oplog_payload(e.cipher_ptr(), w.op.payload);
    if (!opened) return fail(opened.error());
    w.op.payload = std::move(*opened);
  }

  std::uint64_t applied = 0;
  auto mark = [&](const PendingOp& op) -> Status {
    auto r = mark_op_applied(e, op.op_id);
    if (!r) return fail(r.error());
    if (*r) ++applied;
    return {};
  };
  // Rows that leave no work here. forget, relate, correct and consolidate apply their effects
  // in their own operations, which log applied rows; a pending row of one of these types (from
  // an older engine, or appended through the raw op-log call) has nothing left to materialize.
  // A `record` row that names no embedder was queued with nothing to encode it (the queued
  // route refuses such a write today), so no memory can ever be written for it. Both are
  // retired as applied and the rid of such a record never becomes readable.
  // Seam: an op type that gains local materialization gets its own arm in place of this one.
  auto retire_without_work = [&](const PendingOp& op) -> Status {
    diag::emit(diag::Level::Trace, kMaterializeTarget,
               "pending op has no local work; marked applied without materializing",
               {diag::f("op_id", op.op_id), diag::f("op_type", op.op_type)});
    return mark(op);
  };
  auto bury = [&](const PendingOp& op, const std::string& why) -> Status {
    auto r = dead_letter(e, op.op_id);
    if (!r) return fail(r.error());
    if (*r)
      diag::emit(diag::Level::Warn, kMaterializeTarget, "pending op can never apply; dead-lettered (applied = 2)",
                 {diag::f("op_id", op.op_id), diag::f("op_type", op.op_type), diag::f("error", why)});
    return {};
  };
  // Runs an arm: success marks; a failure that can never pass is dead-lettered; any other
  // failure leaves the row pending for the next call.
  auto run_arm = [&](const PendingOp& op, const Status& result, std::string_view retry_message) -> Status {
    if (result) return mark(op);
    if (never_applies(result.error())) return bury(op, result.error().message);
    diag::emit(diag::Level::Warn, kMaterializeTarget, retry_message,
               {diag::f("op_id", op.op_id), diag::f("op_type", op.op_type), diag::f("error", result.error().message)});
    return {};
  };

  for (const Work& w : batch) {
    const PendingOp& op = w.op;
    Status step;
    if (op.op_type == "materialize_record_post") {
      step = run_arm(op, materialize_post_record(e, op.payload),
                     "post-record materialization failed; leaving pending for retry");
    } else if (op.op_type == "materialize_record_with_rid_post") {
      step = run_arm(op, materialize_post_record_with_rid(e, op.payload),
                     "post-record-with-rid materialization failed; leaving pending for retry");
    } else if (op.op_type == "record") {
      if (!op.embedding_model) {
        step = retire_without_work(op);
      } else if (reembed_in_flight(*e.read_conn())) {
        diag::emit(diag::Level::Trace, kMaterializeTarget, "Layer 5: reembed in flight; deferring queued record",
                   {diag::f("op_id", op.op_id)});
      } else {
        step = run_arm(op, drain_queued_record(e, op.payload),
                       "Layer 5 queued reembed record apply failed; leaving pending for retry");
      }
    } else if (op.op_type == "forget" || op.op_type == "relate" || op.op_type == "correct" ||
               op.op_type == "consolidate") {
      step = retire_without_work(op);
    } else {
      step = bury(op, fmt::format("unknown op_type in pending oplog: {}", op.op_type));
    }
    if (!step) return fail(step.error());
  }
  out.applied = applied;
  return out;
}

}  // namespace

}  // namespace velmoradb
