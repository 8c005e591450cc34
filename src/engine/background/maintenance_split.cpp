/*
 * Breaks long episodic memories into short semantic ones and then retires the originals.
 * split_oversized_episodes works on a list that read_episodes copied out beforehand, so no guard
 * is held while it handles an episode. For each one it decrypts, cuts, records the children
 * through child_input and record_child, links them, and calls mark_parent_consolidated last. That
 * order matters: a parent stays active until all its pieces are stored, and the keys from
 * split_child_key let an interrupted episode be taken up again. Children are committed as they
 * come, not together with the parent.
 */
#include "engine/background/maintenance_split.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/datetext.hpp"
#include "base/diag.hpp"
#include "base/fnv.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/engine.hpp"
#include "engine/ops/memory_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {
namespace {

struct Episode {
  std::string rid;
  std::string stored_text;
  double importance = 0.0;
  double half_life = 0.0;
  std::string namespace_;
  std::string domain;
};

// The SQL length test is a first cut on the stored form, which on an encrypted store is the sealed
// text; the caller counts the characters again after decryption. The rows are copied out so that
// the writer lock is free again before children are recorded, as mark_parent_consolidated takes it
// too.
Result<std::vector<Episode>> read_episodes(VelmoraDB& e, std::uint64_t min_chars) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT rid, text, importance, half_life, namespace, domain FROM memories WHERE consolidation_status = "
      "'active' AND storage_tier = 'hot' AND type = 'episodic' AND length(text) >= ?1 ORDER BY rid");
  if (!st) return fail(st.error());
  st->bind(1, min_chars);
  std::vector<Episode> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(Episode{row.text(0), row.text(1), row.real(2), row.real(3), row.text(4), row.text(5)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

// True when the parent was still active and is now consolidated. Retires the parent and
// appends its "episode_split" op in one step, so that every peer retires it too (its children
// reach them as records of their own).
Result<bool> mark_parent_consolidated(VelmoraDB& e, const std::string& rid) {
  const double now = now_secs();
  // Declared outside the block so that it outlives the writer guard: apply_episode_split fills it
  // under the lock and run_after_commit uses it once the lock is gone.
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "episode_split");
    if (!sp) return fail(sp.error());
    auto changed = apply_episode_split(e, w, local_origin(e, w, now), EpisodeSplitOp{rid, now}, later);
    if (!changed) return fail(std::move(changed.error()));
    // Leaving without a release lets the savepoint guard roll back, so a parent that was no longer
    // active leaves no trace of this attempt.
    if (!*changed) return false;
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  // An error from here comes after the release: the parent is already consolidated although the
  // caller sees a failure.
  if (auto s = run_after_commit(e, later); !s) return fail(s.error());
  return true;
}

RecordInput child_input(const Episode& ep, std::size_t piece_idx, std::string piece, const nlohmann::json& metadata) {
  RecordInput in;
  // The key must be built before the next line moves `piece` away; in the other order it would
  // hash a moved-from string, and pieces could no longer be told apart by content.
  in.idempotency_key = split_child_key(ep.rid, piece_idx, piece);
  in.text = std::move(piece);
  in.memory_type = "semantic";
  // A cap, not a fixed value: a parent at 0.9 gives children at 0.7, one at 0.4 gives children at
  // 0.4.
  in.importance = std::min(ep.importance, kSplitChildImportanceCap);
  in.valence = 0.0;
  in.half_life = ep.half_life;
  in.metadata = metadata;
  in.namespace_ = ep.namespace_;
  in.certainty = kSplitChildCertainty;
  in.domain = ep.domain;
  in.source = "consolidation";
  return in;
}

// A refused write (the ingest queue full while the materializer catches up) is waited out a
// bounded while: an episode yields up to 40 writes in a row, far more than the queue holds, and
// giving up at once would leave most episodes of a large store for the next pass.
Result<std::string> record_child(VelmoraDB& e, const RecordInput& in) {
  // Attempts run from 0 to 200, so a write that stays refused is tried 201 times with 200 waits of
  // 50 ms, about 10 seconds in all. Other errors return at once.
  for (int attempt = 0;; ++attempt) {
    auto rid = record_text(e, in);
    if (rid || rid.error().kind != ErrorKind::Backpressure || attempt >= kSplitBackpressureRetries) return rid;
    std::this_thread::sleep_for(kSplitBackpressureWait);
  }
}

}  // namespace

std::string split_child_key(std::string_view parent_rid, std::size_t piece_idx, std::string_view piece) {
  // Piece 3 of parent `r1` gives `split:r1:3:` and the digest, padded with zeros to 16 digits. If
  // the parent's text is edited between passes, changed pieces get new keys and so count as new
  // children.
  return fmt::format("split:{}:{}:{:016x}", parent_rid, piece_idx, fnv1a64(piece));
}

Result<SplitReport> split_oversized_episodes(VelmoraDB& e, bool dry_run, std::uint64_t min_chars) {
  SplitReport report;
  report.dry_run = dry_run;
  auto episodes = read_episodes(e, min_chars);
  if (!episodes) return fail(std::move(episodes.error()));
  const FieldCipher* cipher = e.cipher_ptr();

  for (const Episode& ep : *episodes) {
    std::string plain;
    if (cipher != nullptr) {
      auto opened = decrypt_text(*cipher, ep.stored_text);
      if (!opened) {
        report.errors.push_back(fmt::format("{}: decrypt failed: {}", ep.rid, opened.error().message));
        continue;
      }
      plain = std::move(*opened);
    } else {
      plain = ep.stored_text;
    }
    // The exact test, on plaintext characters rather than bytes or sealed length. An episode
    // dropped here is not counted as scanned.
    if (text::char_count(plain) < min_chars) continue;
    std::vector<std::string> pieces = split_sentences(plain, kSplitPieceBytes, kSplitMaxPieces);
    // A text that cannot be cut would only be copied into a single child, so it stays an active
    // episode.
    if (pieces.size() < 2) continue;
    ++report.episodes_scanned;
    if (report.sample_parent_rids.size() < kMaintenanceSampleCap) report.sample_parent_rids.push_back(ep.rid);
    if (dry_run) {
      report.atomic_facts_created += pieces.size();
      continue;
    }

    // Built once per episode and copied into each child, which therefore names its parent even if
    // the link below fails.
    nlohmann::json metadata = nlohmann::json::object();
    metadata["derived_from"] = ep.rid;
    metadata["kind"] = "atomic_fact";
    std::uint64_t created = 0;
    bool failed = false;
    for (std::size_t piece_idx = 0; piece_idx < pieces.size(); ++piece_idx) {
      auto child = record_child(e, child_input(ep, piece_idx, std::move(pieces[piece_idx]), metadata));
      if (!child) {
        report.errors.push_back(fmt::format("{}: child record failed: {}", ep.rid, child.error().message));
        // The loop goes on after a failed child, so the remaining pieces are still stored and the
        // next pass finds them by their keys.
        failed = true;
        continue;
      }
      auto linked = link(e, *child, LinkSpec{ep.rid, LinkType::named(LinkKind::DerivedFrom)});
      // A failed link is only reported: the child still counts as created and does not keep the
      // parent active.
      if (!linked)
        report.errors.push_back(fmt::format("{}: link to {} failed: {}", *child, ep.rid, linked.error().message));
      ++created;
    }
    // With 5 pieces and 1 failure, 4 children exist but the parent stays active, and the 4 are
    // left out of `atomic_facts_created`, which covers retired parents only.
    if (created == 0 || failed) continue;
    auto marked = mark_parent_consolidated(e, ep.rid);
    // Unlike a failed child, this ends the whole pass; episodes handled before it stay split.
    if (!marked) return fail(std::move(marked.error()));
    if (!*marked) continue;  // forgotten or consolidated meanwhile: its children stay, it is not counted
    ++report.episodes_split;
    report.atomic_facts_created += created;
  }
  diag::emit(diag::Level::Info, "velmoradb::audit::split", "mega-blob split pass complete",
             {diag::f("episodes_scanned", report.episodes_scanned), diag::f("episodes_split", report.episodes_split),
              diag::f("atomic_facts_created", report.atomic_facts_created), diag::f("errors", report.errors.size())});
  return report;
}

// Both lists are vectors, so they come out as [] when empty, never as null.
nlohmann::ordered_json split_report_json(const SplitReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["episodes_scanned"] = r.episodes_scanned;
  j["episodes_split"] = r.episodes_split;
  j["atomic_facts_created"] = r.atomic_facts_created;
  j["sample_parent_rids"] = r.sample_parent_rids;
  j["errors"] = r.errors;
  return j;
}

}  // namespace velmoradb
