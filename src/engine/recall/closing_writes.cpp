#include "engine/recall/closing_writes.hpp"

#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/recall/demand.hpp"
#include "engine/recall/impressions.hpp"

namespace velmoradb {
namespace {

constexpr const char* kTarget = "velmoradb::engine::recall";

void warn_reinforce_failed(const std::string& rid, const EngineError& error) {
  diag::emit(diag::Level::Warn, kTarget, "reinforce failed; recall unaffected",
             {diag::f("rid", rid), diag::f("error", error.message)});
}

void fail_every_reinforcement(const std::deque<ClosingBatch>& batches, const EngineError& error) {
  for (const ClosingBatch& b : batches)
    if (b.reinforce)
      for (const std::string& rid : b.reinforce->rids) warn_reinforce_failed(rid, error);
}

std::size_t reinforcement_count(const std::deque<ClosingBatch>& batches) {
  std::size_t n = 0;
  for (const ClosingBatch& b : batches)
    if (b.reinforce) n += b.reinforce->rids.size();
  return n;
}

// The cache took these reinforcements when they were queued and cannot give them back (later
// recalls went on from the new values), so it stays ahead of the file: the engine says so until
// reopen. `reinforcements` counts the records whose UPDATE is not in the database.
void report_cache_ahead(VelmoraDB& e, std::size_t batches, std::size_t reinforcements, std::string_view why,
                        std::optional<int> sqlite_code) {
  diag::Fields fields{diag::f("batches", batches), diag::f("reinforcements", reinforcements)};
  if (sqlite_code) fields.push_back(diag::f("sqlite_code", sqlite_code_name(*sqlite_code)));
  diag::emit(diag::Level::Error, kTarget, "closing writes lost; cache ahead of the database until reopen",
             std::move(fields));
  e.degraded.mark(DegradedCause::ClosingWrites,
                  fmt::format("recall closing writes lost ({}): cached access counts and half-lives are ahead of "
                              "the database until reopen",
                              why));
}

struct FailedReinforcement {
  const std::string* rid;
  EngineError error;
  bool stored;  // the UPDATE ran (only its op-log row failed): the row agrees with the cache
};

// The batches in one transaction, each step keeping the failure rules it has on its own.
// `ended_by` is the failure after which SQLite had given the transaction up, when one did.
Status write_batches(VelmoraDB& e, WriterGuard& w, const std::deque<ClosingBatch>& batches,
                     std::vector<FailedReinforcement>& failed, std::optional<EngineError>& ended_by) {
  auto txn = Transaction::begin(*w);
  if (!txn) return std::unexpected(txn.error());
  auto note = [&](const Status& st) {
    if (!st && !ended_by && !w->in_transaction()) ended_by = st.error();
  };
  // Each statement that fails undoes only itself, so each step keeps the failure rules it has
  // on its own: impressions stop at their first failing row and demand errors are dropped,
  // while a failed reinforcement is reported and the next one runs.
  for (const ClosingBatch& b : batches) {
    if (!w->in_transaction()) break;  // SQLite gave the transaction up; the commit fails below
    if (b.impressions) note(insert_impressions(w, *b.impressions));
    if (b.reinforce) {
      const ReinforceBatch& r = *b.reinforce;
      for (std::size_t idx = 0; idx < r.rids.size() && w->in_transaction(); ++idx) {
        bool updated = false;
        Status st = reinforce_row(e, w, r.rids[idx], r.half_lives[idx], r.now, r.generation, updated);
        note(st);
        if (!st) failed.push_back({&r.rids[idx], st.error(), updated});
      }
    }
    if (b.demand && w->in_transaction()) note(insert_demand(w, *b.demand));
  }
  e.closing_writes.committing(w);
  return txn->commit();
}

}  // namespace

void apply_closing_writes(VelmoraDB& e, WriterGuard& w) {
  if (e.closing_writes.outstanding() == 0) return;
  const std::deque<ClosingBatch> batches = e.closing_writes.take_all();
  if (batches.empty()) return;
  // However this ends, the batches are off the queue and their pending counts go: what did not
  // reach the database is reported below, and the stored values stand.
  struct Finish {
    ClosingWrites& cw;
    const std::deque<ClosingBatch>& batches;
    ~Finish() { cw.finished(batches); }
  } finish{e.closing_writes, batches};

  std::vector<FailedReinforcement> failed;
  std::optional<EngineError> ended_by;
  Status written;
  try {
    written = write_batches(e, w, batches, failed, ended_by);
  } catch (const std::exception& ex) {
    // The transaction rolled back on the way out: none of the batches' rows are stored.
    try {
      report_cache_ahead(e, batches.size(), reinforcement_count(batches), ex.what(), std::nullopt);
    } catch (...) {
      // Out of memory while reporting too: the exception below still tells the caller.
    }
    throw;
  }
  if (!written) {
    fail_every_reinforcement(batches, written.error());
    const EngineError& cause = ended_by ? *ended_by : written.error();
    if (const std::size_t lost = reinforcement_count(batches); lost > 0)
      report_cache_ahead(e, batches.size(), lost, cause.message, cause.sqlite_code);
    return;
  }
  std::size_t unstored = 0;
  const EngineError* first_unstored = nullptr;
  for (const FailedReinforcement& f : failed) {
    warn_reinforce_failed(*f.rid, f.error);
    if (f.stored) continue;
    if (unstored++ == 0) first_unstored = &f.error;
  }
  if (first_unstored != nullptr)
    report_cache_ahead(e, batches.size(), unstored, first_unstored->message, first_unstored->sqlite_code);
}

}  // namespace velmoradb
