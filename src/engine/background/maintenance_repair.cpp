/*
 * Cuts tool-call remains out of stored texts and keeps each text and its vector in step.
 * repair_tool_call_artifacts reads the hot rows, decrypts them where needed, cleans and encodes
 * them, and queues a Rewrite only when all its stored forms are ready. write_rewrites then applies
 * the queue in one savepoint, pairing each changed row with an audit row, and the vector index is
 * updated after that. No writer guard is held during the encoding, so the UPDATE checks that the
 * row is still as it was read. The last two functions turn the report into JSON.
 */
#include "engine/background/maintenance_repair.hpp"

#include <utility>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_internal.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/sanitize.hpp"

namespace velmoradb {
namespace {

constexpr const char* kAuditTable =
    "CREATE TABLE IF NOT EXISTS artifact_repair_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, rid TEXT NOT NULL, "
    "original_text TEXT NOT NULL, cleaned_text TEXT NOT NULL, stripped_bytes INTEGER NOT NULL, repaired_at REAL NOT NULL)";

// One prepared change. Both texts are in stored form, sealed on an encrypted store, while
// `stripped` counts plaintext bytes. `old_stored` serves twice: as the condition of the UPDATE and
// as the original in the audit row.
struct Rewrite {
  std::string rid;
  std::string old_stored;
  std::string new_stored;
  Bytes new_blob;
  std::uint64_t stripped = 0;
};

// A local pass, derived by the same code on every store: the clean-up is a pure function of the
// stored text, so each store that runs the pass rewrites the same memories to the same text; it
// writes no op. Until every store has run it, the text of a repaired memory differs between
// stores, and its `updated_at` is the time this store repaired it.
Status write_rewrites(VelmoraDB& e, std::vector<Rewrite>& queue, std::uint64_t generation, double now,
                      ArtifactRepairReport& report) {
  auto w = e.lock_writer();
  // This comes before the savepoint, so rolling the rewrites back does not remove the table, and
  // before the INSERT is prepared, because SQLite cannot compile a statement for a table that does
  // not exist.
  if (auto s = w->exec(kAuditTable); !s) return s;
  auto sp = SavepointGuard::begin(*w, "artifact_repair");
  if (!sp) return fail(sp.error());
  auto update = w->prepare(
      "UPDATE memories SET text = ?1, embedding = ?2, embedding_generation = ?3, updated_at = ?4 "
      "WHERE rid = ?5 AND text = ?6 AND storage_tier = 'hot'");
  if (!update) return fail(update.error());
  auto audit = w->prepare(
      "INSERT INTO artifact_repair_audit (rid, original_text, cleaned_text, stripped_bytes, repaired_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!audit) return fail(audit.error());
  // Counted locally and copied to the report only after the release, so the report never counts
  // rewrites that were rolled back.
  std::uint64_t repaired = 0, skipped = 0, stripped = 0;
  for (const Rewrite& r : queue) {
    update->reset();
    update->bind(1, r.new_stored).bind_blob(2, r.new_blob).bind(3, generation).bind(4, now).bind(5, r.rid).bind(6, r.old_stored);
    if (auto s = update->exec(); !s) return s;  // the guard rolls every rewrite back
    // Must be read before the audit INSERT runs, since that would replace the count. A skipped row
    // gets no audit row and adds nothing to `stripped`.
    if (w->changes() == 0) {
      ++skipped;
      continue;
    }
    audit->reset();
    audit->bind(1, r.rid).bind(2, r.old_stored).bind(3, r.new_stored).bind(4, r.stripped).bind(5, now);
    if (auto s = audit->exec(); !s) return s;
    ++repaired;
    stripped += r.stripped;
  }
  if (auto s = sp->release(); !s) return s;
  report.repaired = repaired;
  report.skipped_concurrent_modification = skipped;
  report.stripped_bytes = stripped;
  return {};
}

}  // namespace

Result<ArtifactRepairReport> repair_tool_call_artifacts(VelmoraDB& e, bool dry_run) {
  ArtifactRepairReport report;
  report.dry_run = dry_run;
  // A dry run only decrypts and strips, so it works without an embedder.
  if (!dry_run && !has_embedder(e)) return fail(err::no_embedder());
  auto rows = read_hot_text_rows(e, std::nullopt);
  if (!rows) return fail(std::move(rows.error()));
  report.scanned = rows->size();
  const FieldCipher* cipher = e.cipher_ptr();

  std::vector<Rewrite> queue;
  for (HotTextRow& row : *rows) {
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
    // This call alone decides whether a row is repaired. The new text comes from
    // sanitize_write_text below, so a row that only the sanitizer would change is not picked.
    if (!strip_tool_call_artifacts(plain)) continue;
    ++report.artifacts_found;
    std::string cleaned = sanitize_write_text(plain).value_or(plain);
    // Guards the unsigned subtraction: 900 bytes cleaned to 640 give 260, while a result of equal
    // or greater length gives 0 instead of wrapping round to a huge number.
    const std::uint64_t stripped = plain.size() > cleaned.size() ? plain.size() - cleaned.size() : 0;
    if (report.sample_rids.size() < kMaintenanceSampleCap) report.sample_rids.push_back(row.rid);
    // A dry run adds up every row found. In a real pass the total stays 0 here and is set by
    // write_rewrites from the rows it changed.
    if (dry_run) {
      report.stripped_bytes += stripped;
      continue;
    }
    auto vec = embed(e, cleaned);
    if (!vec) {
      report.errors.push_back({row.rid, "re-embed failed: " + vec.error().message});
      continue;
    }
    Bytes blob = embedding_to_blob(*vec);
    std::string stored_text = cleaned;
    if (cipher != nullptr) {
      auto sealed_blob = encrypt_bytes(*cipher, blob);
      if (!sealed_blob) {
        report.errors.push_back({row.rid, "encrypt embedding failed: " + sealed_blob.error().message});
        continue;
      }
      blob = std::move(*sealed_blob);
      auto sealed_text = encrypt_text(*cipher, cleaned);
      if (!sealed_text) {
        report.errors.push_back({row.rid, "encrypt text failed: " + sealed_text.error().message});
        continue;
      }
      stored_text = std::move(*sealed_text);
    }
    // Reached only when the vector and, under a cipher, both sealed forms exist; any earlier
    // failure leaves the row with its old text and old vector together.
    queue.push_back(Rewrite{row.rid, std::move(row.stored_text), std::move(stored_text), std::move(blob), stripped});
  }
  // With nothing queued the audit table is not created, the index is not touched and no event is
  // sent.
  if (dry_run || queue.empty()) return report;

  // Read once after the encoding, so all rewrites of the pass carry the same generation. `now` is
  // shared too: a row's `updated_at` equals `repaired_at` in its audit row.
  const std::uint64_t generation = e.current_search_state()->generation;
  const double now = now_secs();
  if (auto s = write_rewrites(e, queue, generation, now, report); !s) return fail(s.error());
  // The rewrites are already committed here, so an error from the index hides the report from the
  // caller but undoes no row.
  if (report.repaired > 0) {
    if (auto n = update_vec_index(e); !n) return fail(std::move(n.error()));
  }
  diag::emit(diag::Level::Info, "velmoradb::audit::repair", "corpus tool-call artifact repair complete",
             {diag::f("scanned", report.scanned), diag::f("artifacts_found", report.artifacts_found),
              diag::f("repaired", report.repaired), diag::f("skipped_concurrent", report.skipped_concurrent_modification),
              diag::f("stripped_bytes", report.stripped_bytes), diag::f("errors", report.errors.size())});
  return report;
}

nlohmann::ordered_json repair_error_json(const RepairError& r) {
  nlohmann::ordered_json j;
  j["rid"] = r.rid;
  j["message"] = r.message;
  return j;
}

// ordered_json keeps the order of insertion, whereas plain nlohmann::json would sort the keys by
// name.
nlohmann::ordered_json artifact_repair_report_json(const ArtifactRepairReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["scanned"] = r.scanned;
  j["artifacts_found"] = r.artifacts_found;
  j["repaired"] = r.repaired;
  j["skipped_concurrent_modification"] = r.skipped_concurrent_modification;
  j["stripped_bytes"] = r.stripped_bytes;
  // Set to an array first, so a report without errors gives [] and not null.
  j["errors"] = nlohmann::ordered_json::array();
  for (const RepairError& err : r.errors) j["errors"].push_back(repair_error_json(err));
  j["sample_rids"] = r.sample_rids;
  return j;
}

}  // namespace velmoradb
