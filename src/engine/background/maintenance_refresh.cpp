/*
 * Finds hot rows whose stored vector fails a length test, encodes their text again and writes the
 * new vectors back. refresh_embeddings drives the pass: it reads the rows, picks them with
 * stored_vector_usable, and builds a queue of finished vectors while it holds no writer guard.
 * store_refreshed_embedding then writes that queue under one guard and savepoint, and the vector
 * index is updated last. Since rows may change during the encoding, each write is tied to the text
 * as it was read. A failure on one row lands in the report; a failure of the read, the write or
 * the index ends the pass.
 */
#include "engine/background/maintenance_refresh.hpp"

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_internal.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

bool stored_vector_usable(std::optional<std::int64_t> bytes, std::size_t dim, bool encrypted) {
  if (!bytes) return false;
  if (encrypted) return *bytes > 0;
  // Four bytes per dimension: with dim 384 a blob must be 1536 bytes, so one of 1532 or an empty
  // one is unusable.
  return *bytes == static_cast<std::int64_t>(dim * 4);
}

// A local pass: vectors are each store's own (peers may embed in other spaces), so the refresh
// writes no op. The `updated_at` it stamps is this store's: a row whose vector it refreshed
// keeps a later `updated_at` than its peers' copies until an op stamps it again.
Status store_refreshed_embedding(WriterGuard& w, std::span<const RefreshedVector> rows,
                                 const std::optional<std::string>& embedder_name, std::uint64_t generation,
                                 double now, std::uint64_t& refreshed, std::uint64_t& skipped) {
  auto st = w->prepare(
      "UPDATE memories SET embedding = ?1, embedding_model = ?2, embedding_generation = ?3, updated_at = ?4 "
      "WHERE rid = ?5 AND text = ?6 AND storage_tier = 'hot'");
  if (!st) return fail(st.error());
  for (const RefreshedVector& r : rows) {
    // One statement serves the whole queue, and SQLite refuses new bindings on a statement that
    // has been stepped until it is reset.
    st->reset();
    // The text compared is the stored form, which on an encrypted store is the sealed text, so no
    // decryption is needed under the lock.
    st->bind_blob(1, r.stored_blob).bind(2, embedder_name).bind(3, generation).bind(4, now).bind(5, r.rid).bind(6, r.text_as_read);
    if (auto s = st->exec(); !s) return s;
    // Zero changes means the WHERE clause matched nothing: the row is gone, is no longer hot or
    // has another text. That is a skip, not an error.
    if (w->changes() > 0) ++refreshed;
    else ++skipped;
  }
  return {};
}

Result<EmbeddingRefreshReport> refresh_embeddings(VelmoraDB& e, const std::optional<std::string>& namespace_,
                                                  bool dry_run, const CallerEncoder& fallback) {
  EmbeddingRefreshReport report;
  report.dry_run = dry_run;
  report.namespace_ = namespace_;
  const bool engine_side = has_embedder(e);
  // A dry run passes without any encoder because it leaves the loop body before the encoding step.
  if (!dry_run && !engine_side && !fallback) return fail(err::no_embedder());
  auto rows = read_hot_text_rows(e, namespace_);
  if (!rows) return fail(std::move(rows.error()));
  report.scanned = rows->size();
  const FieldCipher* cipher = e.cipher_ptr();

  std::vector<RefreshedVector> queue;
  for (HotTextRow& row : *rows) {
    if (stored_vector_usable(row.embedding_bytes, e.dim, cipher != nullptr)) continue;
    ++report.unusable_found;
    if (report.sample_rids.size() < kMaintenanceSampleCap) report.sample_rids.push_back(row.rid);
    // A dry run stops before decryption, so its `errors` stay empty and a row that could not be
    // decrypted still counts as unusable.
    if (dry_run) continue;
    std::string plain;
    if (cipher != nullptr) {
      auto opened = decrypt_text(*cipher, row.stored_text);
      if (!opened) {
        report.errors.push_back({row.rid, "decrypt failed: " + opened.error().message});
        continue;
      }
      plain = std::move(*opened);
    } else {
      plain = row.stored_text;
    }
    // The engine's own embedder wins when both are present; `fallback` is called only without one.
    auto vec = engine_side ? embed(e, plain) : fallback(plain);
    // A vector of the wrong width is turned into an error here so that the check below handles
    // both cases. On an encrypted store the length test could not find such a vector later.
    if (vec && vec->size() != e.dim)
      vec = fail(err::invalid_input(fmt::format("the embedder gave {} values, the store holds {}", vec->size(), e.dim)));
    if (!vec) {
      report.errors.push_back({row.rid, "embed failed: " + vec.error().message});
      continue;
    }
    Bytes blob = embedding_to_blob(*vec);
    if (cipher != nullptr) {
      auto sealed = encrypt_bytes(*cipher, blob);
      if (!sealed) {
        report.errors.push_back({row.rid, "encrypt embedding failed: " + sealed.error().message});
        continue;
      }
      blob = std::move(*sealed);
    }
    queue.push_back(RefreshedVector{row.rid, std::move(row.stored_text), std::move(blob)});
  }
  if (dry_run || queue.empty()) return report;

  // Taken after all encoding: the space the vectors were made in is the one current now.
  auto snap = e.current_search_state();
  const std::uint64_t generation = snap->generation;
  const std::optional<std::string> embedder_name = snap->attached_embedder_name;
  const double now = now_secs();
  {
    // The savepoint guard is declared after the writer guard and so is destroyed first: on an
    // early return the rollback happens while the writer lock is still held.
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "refresh_embeddings");
    if (!sp) return fail(sp.error());
    if (auto s = store_refreshed_embedding(w, queue, embedder_name, generation, now, report.refreshed,
                                           report.skipped_concurrent_modification);
        !s)
      return fail(s.error());
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  // Runs after the block has given up the writer guard, and only if a row changed; a pass whose
  // rows were all skipped leaves the index alone.
  if (report.refreshed > 0) {
    if (auto n = update_vec_index(e); !n) return fail(std::move(n.error()));
  }
  diag::Fields fields;
  if (report.namespace_) fields.push_back(diag::f("namespace", *report.namespace_));
  fields.push_back(diag::f("scanned", report.scanned));
  fields.push_back(diag::f("unusable_found", report.unusable_found));
  fields.push_back(diag::f("refreshed", report.refreshed));
  fields.push_back(diag::f("skipped_concurrent", report.skipped_concurrent_modification));
  fields.push_back(diag::f("errors", report.errors.size()));
  // Reached only by a pass that had something queued and finished; a dry run or an empty queue
  // returns earlier without an event.
  diag::emit(diag::Level::Info, "velmoradb::audit::repair", "same-space embedding refresh complete", std::move(fields));
  return report;
}

}  // namespace velmoradb
