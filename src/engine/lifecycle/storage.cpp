/*
 * Moves records between the hot and cold storage tiers and keeps the search index in step. evict
 * scores the active hot records and hands the lowest to archive, which compresses the record's
 * embedding and its chunk embeddings and then tombstones their vectors. hydrate goes the other
 * way: it decompresses, reserves the vectors in the index, commits the rows and then publishes.
 * Both directions draw a sequence number from the engine's shared delta_seq for their index
 * changes. The op-log row comes last, after the writer lock is released, and carries the same
 * update time as the record row.
 */
#include "engine/lifecycle/storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::storage";
// Natural logarithm of 21. Since log1p(20) = ln 21, the usage term of retention_score reaches its
// cap at 20 accesses.
constexpr double kLn21 = 3.044522437723423;

// Chunk embeddings carry no tier of their own, so a half-converted record (a failure part-way
// through the chunk loop) is told apart chunk by chunk: a zstd frame starts with its magic.
bool looks_compressed(const Bytes& b) {
  // Pass unsealed bytes: in an encrypted store the magic is inside the ciphertext. The size test
  // comes first because shorter blobs cannot be indexed up to 3.
  return b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD;
}

// A null cipher means the store keeps these bytes unencrypted, so they are returned as they are;
// seal_stored follows the same rule.
Result<Bytes> open_stored(const FieldCipher* cipher, const Bytes& stored) {
  if (cipher == nullptr) return stored;
  return decrypt_bytes(*cipher, stored);
}

Result<Bytes> seal_stored(const FieldCipher* cipher, Bytes plain) {
  if (cipher == nullptr) return plain;
  return encrypt_bytes(*cipher, plain);
}

// `stored` holds the column bytes as read, still sealed when a cipher is in use. `idx` names both
// the row to update and, through chunk_vector_key, the vector in the index.
struct ChunkRow {
  std::int64_t idx = 0;
  Bytes stored;
};

// Collects the rows first, so the SELECT is finished before a caller updates the same table. A
// record without chunks gives an empty list, not an error.
Result<std::vector<ChunkRow>> read_chunks(Connection& w, std::string_view rid) {
  auto st = w.prepare_uncached("SELECT chunk_idx, embedding FROM memory_chunks WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  std::vector<ChunkRow> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (row.column_type(1) != SQLITE_BLOB) return fail(err::database("memory_chunks.embedding: expected BLOB"));
    out.push_back(ChunkRow{row.int64(0), row.blob(1)});
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Writes `stored` unchanged, so the caller must already have sealed it.
Status update_chunk(Connection& w, std::string_view rid, std::int64_t idx, const Bytes& stored) {
  auto st = w.prepare_uncached("UPDATE memory_chunks SET embedding = ?1 WHERE rid = ?2 AND chunk_idx = ?3");
  if (!st) return fail(st.error());
  st->bind_blob(1, stored).bind(2, rid).bind(3, idx);
  return st->exec();
}

// Call this without the writer lock, which log_op takes itself. `updated_at` must be the value
// written to the record row, so that the op and the row agree.
Status log_transition(VelmoraDB& e, std::string_view op_type, std::string_view rid, double updated_at) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rid"] = rid;
  payload["updated_at"] = updated_at;
  auto op = log_op(e, op_type, std::string(rid), payload);
  if (!op) return fail(op.error());
  return {};
}

// Takes an unsealed blob of raw floats, not a frame. Compression has to precede sealing, because
// ciphertext hardly compresses; hydrate_rows undoes the steps in reverse order.
Result<Bytes> compressed_stored(const FieldCipher* cipher, const Bytes& plain_blob) {
  auto frame = compress_embedding(embedding_from_blob(plain_blob));
  if (!frame) return fail(frame.error());
  return seal_stored(cipher, std::move(*frame));
}

}  // namespace

double retention_score(double now, double importance, double half_life, double last_access, double created_at,
                       std::int64_t access_count) {
  // A half-life that is zero, negative or NaN drops the term to 0. A last access in the future
  // counts as just now, so the term cannot exceed importance x 0.6 for a non-negative importance.
  const double recency =
      half_life > 0.0 ? importance * std::exp2(-std::max(0.0, now - last_access) / half_life) * 0.6 : 0.0;
  // 604800 is seven days in seconds; the minus sign in the divisor makes the exponent negative, so
  // the term falls from 0.4 towards 0 with age.
  const double age = std::exp(std::max(0.0, now - created_at) / -604800.0) * 0.4;
  // A negative count is read as 0, because log1p is undefined below -1.
  const double n = static_cast<double>(std::max<std::int64_t>(access_count, 0));
  const double usage = std::min(1.0, std::log1p(n) / kLn21) * 0.5;
  // Floating-point addition is not associative, so regrouping this sum could change the last bits
  // and with them the order of near-equal records.
  return usage + (age + recency);
}

// Scoring runs in one hold of the writer lock, which ends before the first archive call because
// archive takes the lock itself. The result lists the rids that were really moved, lowest score
// first. An error from archive ends the run, and records archived before it stay cold.
Result<std::vector<std::string>> evict(VelmoraDB& e, std::uint64_t max_active) {
  diag::Span span(kTarget, "evict", {diag::f("max_active", max_active)});
  std::vector<EvictionCandidate> candidates;
  std::uint64_t count = 0;
  {
    auto w = e.lock_writer();
    auto n = query_int(*w, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot'");
    if (!n) return fail(n.error());
    count = static_cast<std::uint64_t>(n->value_or(0));
    // This early return also keeps `count - max_active` below from wrapping around, as both are
    // unsigned.
    if (count <= max_active) return std::vector<std::string>{};
    const double now = now_secs();
    auto st = w->prepare_uncached(
        "SELECT rid, importance, half_life, last_access, created_at, access_count, embedding IS NULL FROM memories "
        "WHERE consolidation_status = 'active' AND storage_tier = 'hot'");
    if (!st) return fail(st.error());
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      if (row.column_type(0) != SQLITE_TEXT || row.column_type(5) != SQLITE_INTEGER)
        return fail(err::database("memories: an eviction candidate column has the wrong type"));
      for (int col = 1; col <= 4; ++col)
        if (row.column_type(col) != SQLITE_FLOAT && row.column_type(col) != SQLITE_INTEGER)
          return fail(err::database("memories: an eviction candidate column is not a number"));
      std::string rid = row.text(0);
      if (row.int64(6) != 0) {
        // Archiving it would fail; one such record must not stop every evict.
        diag::emit(diag::Level::Warn, kTarget, "evict: skipping a hot record without an embedding",
                   {diag::f("rid", rid)});
        // The skipped record still counts in `count`: with 12 hot records, one of them skipped,
        // and max_active 10, two of the other 11 are archived.
        return {};
      }
      candidates.push_back({std::move(rid), retention_score(now, row.real(1), row.real(2), row.real(3),
                                                            row.real(4), row.int64(5))});
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  // strong_order gives even a NaN score a fixed place, where a plain `<` would break the strict
  // weak ordering that the sort requires. Equal scores keep their scan order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const EvictionCandidate& a, const EvictionCandidate& b) {
    return std::strong_order(a.score, b.score) < 0;
  });
  const std::uint64_t k = count - max_active;
  std::vector<std::string> archived;
  // `candidates` can be shorter than k because of skipped records, so both bounds are needed.
  for (std::size_t idx = 0; idx < candidates.size() && idx < k; ++idx) {
    auto moved = archive(e, candidates[idx].rid);
    if (!moved) return fail(moved.error());
    // False means the record was no longer active and hot when archive looked it up, as the lock
    // was free in between.
    if (*moved) archived.push_back(candidates[idx].rid);
  }
  return archived;
}

// Returns false with nothing written unless the record is active and hot. The record row changes
// first, then the chunks under a second hold of the lock, then the index, then the op-log.
Result<bool> archive(VelmoraDB& e, std::string_view rid) {
  diag::Span span(kTarget, "archive", {diag::f("rid", rid)});
  const FieldCipher* cipher = e.cipher_ptr();
  double now = 0.0;
  std::vector<std::int64_t> noted;
  {
    auto w = e.lock_writer();
    auto st = w->prepare_uncached(
        "SELECT embedding FROM memories WHERE rid = ?1 AND storage_tier = 'hot' AND consolidation_status = 'active'");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return false;
    if (st->column_type(0) != SQLITE_BLOB)
      return fail(err::database("memories.embedding: an active hot record without an embedding blob cannot be archived"));
    auto plain = open_stored(cipher, st->blob(0));
    if (!plain) return fail(plain.error());
    auto stored = compressed_stored(cipher, *plain);
    if (!stored) return fail(stored.error());
    now = now_secs();
    auto up = w->prepare_uncached("UPDATE memories SET storage_tier = 'cold', embedding = ?1, updated_at = ?2 WHERE rid = ?3");
    if (!up) return fail(up.error());
    up->bind_blob(1, *stored).bind(2, now).bind(3, rid);
    if (auto s = up->exec(); !s) return fail(s.error());
  }
  {
    auto w = e.lock_writer();
    auto chunks = read_chunks(*w, rid);
    if (!chunks) return fail(chunks.error());
    for (const ChunkRow& chunk : *chunks) {
      auto plain = open_stored(cipher, chunk.stored);
      if (!plain) return fail(plain.error());
      // A chunk that is already a frame is left alone; compressing it again would read the frame's
      // bytes as floats.
      if (!looks_compressed(*plain)) {
        auto stored = compressed_stored(cipher, *plain);
        if (!stored) return fail(stored.error());
        if (auto s = update_chunk(*w, rid, chunk.idx, *stored); !s) return fail(s.error());
      }
      // Recorded whether or not the chunk was rewritten, since its vector has to leave the index
      // either way.
      noted.push_back(chunk.idx);
    }
  }
  // fetch_add returns the old value, so 41 becomes 42 in both the counter and `seq`. The record
  // and its chunks share this one number.
  const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
  e.current_search_state()->index->tombstone(rid, seq);
  for (std::int64_t idx : noted)
    e.current_search_state()->index->tombstone(chunk_vector_key(rid, static_cast<std::uint64_t>(idx)), seq);
  if (auto s = log_transition(e, "archive", rid, now); !s) return fail(s.error());
  return true;
}

namespace {

// The rows and the vectors of hydrate, under one hold of the writer lock: the update time, or
// nothing when no record with the rid is cold.
Result<std::optional<double>> hydrate_rows(VelmoraDB& e, std::string_view rid) {
  const FieldCipher* cipher = e.cipher_ptr();
  const std::string key(rid);
  // The same snapshot serves the upserts and the guard, so vectors are reserved, published or
  // withdrawn in one index even if the engine's current search state changes meanwhile.
  std::shared_ptr<const SearchState> snap = e.current_search_state();
  // Drawn before the lookup, so a call that finds no cold record uses up a number too; gaps in the
  // sequence are normal.
  const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
  double now = 0.0;
  auto w = e.lock_writer();
  std::optional<PendingVectorGuard> guard;  // dropped before the lock: withdraws unless published
  bool tombstoned = false;
  Bytes cold_bytes;
  {
    auto st =
        w->prepare_uncached("SELECT embedding, consolidation_status FROM memories WHERE rid = ?1 AND storage_tier = 'cold'");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return std::optional<double>{};
    if (st->column_type(0) != SQLITE_BLOB) return fail(err::database("memories.embedding: expected BLOB"));
    // A forgotten record stays out of search even when its row comes back to the hot tier.
    tombstoned = st->opt_text(1).value_or("") == "tombstoned";
    cold_bytes = st->blob(0);
  }
  auto opened = open_stored(cipher, cold_bytes);
  if (!opened) return fail(opened.error());
  auto values = decompress_embedding(*opened);
  if (!values) return fail(values.error());
  auto stored = seal_stored(cipher, embedding_to_blob(*values));
  if (!stored) return fail(stored.error());
  // `values` goes to the index for a live record. `rewrite` is set for a chunk that was stored
  // compressed; a chunk already holding raw floats is indexed but not written. Decoding all chunks
  // into plans first means a corrupt one fails before the index or a row is touched.
  struct ChunkPlan {
    std::int64_t idx;
    std::vector<float> values;
    std::optional<Bytes> rewrite;
  };
  std::vector<ChunkPlan> plans;
  {
    auto chunks = read_chunks(*w, rid);
    if (!chunks) return fail(chunks.error());
    for (const ChunkRow& chunk : *chunks) {
      auto plain = open_stored(cipher, chunk.stored);
      if (!plain) return fail(plain.error());
      ChunkPlan plan{chunk.idx, {}, std::nullopt};
      if (looks_compressed(*plain)) {
        auto cv = decompress_embedding(*plain);
        if (!cv) return fail(cv.error());
        plan.values = std::move(*cv);
        auto restored = encrypt_blob_field(cipher, embedding_to_blob(plan.values));
        if (!restored) return fail(restored.error());
        plan.rewrite = std::move(*restored);
      } else {
        plan.values = embedding_from_blob(*plain);
      }
      plans.push_back(std::move(plan));
    }
  }
  // Reserved before any row changes: a full index or a wrong length leaves the record cold.
  if (!tombstoned) {
    auto added = snap->index->upsert(key, *values, seq, false);
    if (!added) return fail(added.error());
    if (*added) guard.emplace(PendingVectorGuard::create(snap->index, key, seq));
    for (const ChunkPlan& plan : plans) {
      const std::string chunk_key = chunk_vector_key(rid, static_cast<std::uint64_t>(plan.idx));
      auto chunk_added = snap->index->upsert(chunk_key, plan.values, seq, false);
      if (!chunk_added) return fail(chunk_added.error());
      // Chunk keys join the record's guard, so they are published or withdrawn together with the
      // record's own vector.
      if (*chunk_added && guard) guard->add_chunk_key(chunk_key);
    }
  }
  {
    // The record row and its chunks commit together, so a hot row is not left with some chunks
    // still compressed by a failure part-way.
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    now = now_secs();
    auto up = w->prepare_uncached("UPDATE memories SET storage_tier = 'hot', embedding = ?1, updated_at = ?2 WHERE rid = ?3");
    if (!up) return fail(up.error());
    up->bind_blob(1, *stored).bind(2, now).bind(3, rid);
    if (auto s = up->exec(); !s) return fail(s.error());
    for (const ChunkPlan& plan : plans)
      if (plan.rewrite)
        if (auto s = update_chunk(*w, rid, plan.idx, *plan.rewrite); !s) return fail(s.error());
    if (auto s = txn->commit(); !s) return fail(s.error());
  }
  if (guard) {
    // This must follow the commit: an earlier return drops the guard unpublished, which withdraws
    // the reserved vectors while the row is still cold. A tombstoned record has no guard, so its
    // rows alone change.
    guard->mark_committed();
    (void)guard->publish();
  }
  return std::optional<double>(now);
}

}  // namespace

// Returns false, with no op-log row, when no cold record has this rid. hydrate_rows is a separate
// function so that its writer lock is released on return, before the op is logged.
Result<bool> hydrate(VelmoraDB& e, std::string_view rid) {
  diag::Span span(kTarget, "hydrate", {diag::f("rid", rid)});
  auto now = hydrate_rows(e, rid);
  if (!now) return fail(now.error());
  if (!*now) return false;
  // The op-log writer takes the writer lock itself.
  if (auto s = log_transition(e, "hydrate", rid, **now); !s) return fail(s.error());
  return true;
}

}  // namespace velmoradb
