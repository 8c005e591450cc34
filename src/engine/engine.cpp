/*
 * Runs the connection side of one open store: it hands out the single writer under a mutex and
 * readers from a pool, and reads or writes the settings kept in the meta table. Taking either kind
 * of connection first applies closing writes that earlier recalls queued, through a function
 * pointer which the open replaces and the constructor fills with a default. The settings live
 * twice, as a meta row and as an atomic that readers load without a lock. Teardown depends on
 * order: background threads stop first, then leftover writes and the index image are dealt with
 * while the writer is still open.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

// A COUNT(*) query's value: no row reads as 0, and a negative value (never from COUNT) as 0.
Result<std::uint64_t> row_count(Connection& conn, std::string_view sql) {
  auto v = query_int(conn, sql);
  if (!v) return fail(v.error());
  // The clamp comes before the cast, since -1 cast straight to unsigned would read as
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(v->value_or(0), 0));
}

}  // namespace

std::string_view provenance_gate_text(ProvenanceGateMode m) {
  switch (m) {
    case ProvenanceGateMode::Off: return "off";
    case ProvenanceGateMode::Warn: return "warn";
    case ProvenanceGateMode::Enforce: return "enforce";
  }
  // Reached only by a value outside the three enumerators, which a cast from a raw byte can
  // produce.
  return "off";
}

Result<ProvenanceGateMode> parse_provenance_gate_mode(std::string_view text) {
  // The text kept is the half-open range [begin, end): "  Warn\n" gives begin 2 and end 6, so
  // "Warn". Blank input ends with begin equal to end, and the empty name then falls through to the
  // error.
  std::size_t begin = 0, end = text.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string norm(text.substr(begin, end - begin));
  for (char& c : norm)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (norm == "off") return ProvenanceGateMode::Off;
  if (norm == "warn") return ProvenanceGateMode::Warn;
  if (norm == "enforce") return ProvenanceGateMode::Enforce;
  return fail(err::provenance_inconsistent(
      "provenance_gate_mode",
      fmt::format("malformed gate mode '{}' (expected off|warn|enforce); refusing to silently disable the "
                  "provenance gate",
                  norm)));
}

// A key already present is raised under the shared lock, so writers of known keys in one shard do
// not exclude each other; only a first insertion needs the shard exclusively.
void ShardedSeqMap::note(const std::string& key, std::uint64_t seq) {
  Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
  auto raise = [seq](std::atomic<std::uint64_t>& slot) {
    std::uint64_t cur = slot.load();
    // A failed exchange reloads cur. With the slot at 5 and seq 9, another thread storing 12 first
    // makes cur 12, the loop ends, and the higher value stays.
    while (cur < seq && !slot.compare_exchange_weak(cur, seq)) {
    }
  };
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.map.find(key); it != shard.map.end()) {
      raise(*it->second);
      return;
    }
  }
  std::unique_lock lock(shard.mu);
  // Another thread may have inserted the key after the shared lock was released, so presence is
  // decided again here; an entry found now is raised, not overwritten.
  auto [it, inserted] = shard.map.try_emplace(key, nullptr);
  if (inserted) it->second = std::make_unique<std::atomic<std::uint64_t>>(seq);
  else raise(*it->second);
}

std::optional<std::uint64_t> ShardedSeqMap::get(const std::string& key) const {
  const Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  return it->second->load();
}

namespace {

// The calls of a value the open did not build: nothing to apply or save, no converter.
void apply_no_closing_writes(VelmoraDB& /*e*/, WriterGuard& /*w*/) {}
void save_no_image(VelmoraDB& /*e*/) {}
Status convert_no_pack(const std::string& src, const std::string& /*dest*/, const std::string& /*embedder_name*/) {
  return fail(err::pack_open_failed(src, "this engine cannot convert packs (opened without its converter)"));
}

}  // namespace

VelmoraDB::VelmoraDB()
    : installed{.apply_closing_writes = apply_no_closing_writes,
                .save_image_at_drop = save_no_image,
                .convert_pack_file = convert_no_pack} {
  // The background pass: taking the writer lock applies what is queued.
  closing_writes.set_pass([this] { WriterGuard writer = lock_writer(); });
}

// The lane workers and the background pass end before the queue is emptied, so this thread applies
// what is left itself. The image is saved while the writer is still open.
VelmoraDB::~VelmoraDB() {
  lane_workers.stop();
  closing_writes.stop();
  apply_closing_writes_now();
  // close_engine saved the image before it closed the writer; a plain drop saves it here.
  if (writer_.raw() != nullptr && search_state.load()) installed.save_image_at_drop(*this);
  stop_wal_checkpointer();
}

void VelmoraDB::apply_closing_writes_now() {
  if (closing_writes.outstanding() == 0) return;
  // Builds the guard directly because lock_writer would skip the queue inside a DeferClosingWrites
  // scope. That also bypasses the WriterReentry check, so a thread already holding the writer must
  // not come here.
  WriterGuard writer{std::unique_lock(writer_mu_), writer_, writer_holder_, text_index};
  installed.apply_closing_writes(*this, writer);
}

void VelmoraDB::stop_wal_checkpointer() {
  // Stopped before the lock is taken, because the checkpointer was given this same mutex when it
  // was attached.
  wal_checkpointer.stop();
  std::lock_guard lock(writer_mu_);
  wal_checkpointer.detach(writer_.raw());
  // Every close passes here before the writer closes: a store whose file moved keeps its log.
  degraded.keep_log_of_moved_file(writer_.raw());
}

void VelmoraDB::attach_wal_checkpointer(WriterGuard& writer, int threshold) {
  wal_checkpointer.attach(writer->raw(), writer_mu_, threshold, &degraded);
}

WriterGuard VelmoraDB::lock_writer() {
  // Checked before locking, since a std::mutex locked twice by its owner is undefined behaviour.
  if (writer_holder_.load(std::memory_order_relaxed) == std::this_thread::get_id())
    throw WriterReentry("lock_writer: this thread already holds the writer lock, which is not re-entrant");
  WriterGuard writer{std::unique_lock(writer_mu_), writer_, writer_holder_, text_index};
  // The callee gets the guard already held and must use it instead of locking again.
  if (closing_writes.outstanding() != 0 && !DeferClosingWrites::active()) installed.apply_closing_writes(*this, writer);
  return writer;
}

ConnGuard VelmoraDB::read_conn() {
  if (writer_holder_.load(std::memory_order_relaxed) == std::this_thread::get_id())
    throw WriterReentry("read_conn: this thread holds the writer lock; release it before taking a read connection");
  if (closing_writes.outstanding() != 0 && !DeferClosingWrites::active()) {
    // The guard ends with this block. Held any longer, it would make the lock_writer call for an
    // empty pool throw WriterReentry.
    WriterGuard applied = lock_writer();
  }
  if (read_pool.empty()) return ConnGuard(lock_writer());
  const std::size_t n = read_pool.size();
  // With 4 slots and the cursor at 6, start is 2 and the scan tries slots 2, 3, 0, 1.
  const std::size_t start = static_cast<std::size_t>(read_cursor.fetch_add(1) % n);
  for (std::size_t step = 0; step < n; ++step) {
    ReadSlot& slot = *read_pool[(start + step) % n];
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) return ConnGuard(std::move(lock), slot.conn);
  }
  // Every slot was busy during the scan. The wait is on the start slot alone, even if another
  // frees up sooner; the moving cursor spreads waiters over the slots.
  ReadSlot& slot = *read_pool[start];
  read_waiters_for_test.fetch_add(1);
  std::unique_lock lock(slot.mu);
  read_waiters_for_test.fetch_sub(1);
  return ConnGuard(std::move(lock), slot.conn);
}

bool is_memory_path(std::string_view path) {
  // An empty name is a private temporary database per connection: like memory, a read pool
  // would only see its own empty copies.
  if (path.empty() || path == ":memory:") return true;
  if (path.size() >= 13 && path.starts_with("file::memory:")) return true;
  if (path.starts_with("file:")) {
    auto q = path.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = path.substr(q + 1);
      // A fragment is not part of the query: "file:a?cache=shared&mode=memory#x" leaves
      // "cache=shared&mode=memory", whose second pair matches.
      if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
      while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view kv = query.substr(0, amp);
        if (kv == "mode=memory") return true;
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
      }
    }
  }
  return false;
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  return parse_unsigned_setting(std::getenv(name), fallback);
}

std::size_t read_pool_size_setting(std::string_view path) {
  // Decided before the environment is read, so the variable cannot give a memory store a pool. For
  // a file store, a setting of 0 also leaves the pool empty and sends reads to the writer.
  if (is_memory_path(path)) return 0;
  return static_cast<std::size_t>(env_u64("VELMORADB_READ_POOL", 4));
}

Result<std::optional<std::string>> meta_get(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // The check above catches a step that failed; this one a step that succeeded and found no row.
  if (!*row) return std::optional<std::string>{};
  if (st->is_null(0)) return fail(err::database(fmt::format("meta value for '{}' is NULL", key)));
  return std::optional<std::string>(st->text(0));
}

Status meta_put(WriterGuard& w, std::string_view key, std::string_view value) {
  auto st = w->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value);
  return st->exec();
}

bool status_read_policy(const VelmoraDB& e) { return e.exclude_superseded.load(); }

Status set_status_read_policy(VelmoraDB& e, bool exclude) {
  {
    auto w = e.lock_writer();
    auto st = w->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('status_read_policy', ?1)");
    if (!st) return fail(st.error());
    st->bind(1, exclude ? "exclude_superseded" : "legacy");
    if (auto s = st->exec(); !s) return s;
  }
  e.exclude_superseded.store(exclude);
  return {};
}

ProvenanceGateMode provenance_gate_mode(const VelmoraDB& e) {
  switch (e.provenance_gate.load()) {
    // These numbers are the enumerator values that the setter casts and stores, so both must
    // change together.
    case 2: return ProvenanceGateMode::Enforce;
    case 1: return ProvenanceGateMode::Warn;
    default: return ProvenanceGateMode::Off;
  }
}

Status set_provenance_gate_mode(VelmoraDB& e, ProvenanceGateMode mode) {
  auto w = e.lock_writer();
  auto st = w->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('provenance_gate_mode', ?1)");
  if (!st) return fail(st.error());
  st->bind(1, provenance_gate_text(mode));
  if (auto s = st->exec(); !s) return s;
  // Stored after the row is written and with the writer still held, so a failed write leaves the
  // old mode, and two concurrent setters cannot leave row and atomic disagreeing.
  e.provenance_gate.store(static_cast<std::uint8_t>(mode));
  return {};
}

Result<std::uint64_t> oplog_plaintext_rows(VelmoraDB& e) {
  auto w = e.lock_writer();
  // A NULL payload is not counted, because NOT LIKE on NULL yields NULL.
  return row_count(*w, "SELECT COUNT(*) FROM oplog_rows WHERE payload NOT LIKE 'ENCv1:%'");
}

Result<std::optional<std::string>> last_learning_report(VelmoraDB& e) {
  auto w = e.lock_writer();
  return meta_get(*w, "last_learning_report");
}

// The caller picks the connection: inside a transaction it passes the writer, so that its own
// uncommitted rows are counted.
Result<std::uint64_t> count_pending_ops(Connection& conn) {
  return row_count(conn, "SELECT COUNT(*) FROM oplog WHERE applied = 0");
}

Result<std::uint64_t> count_indexed_memories(VelmoraDB& e) {
  // Throws WriterReentry if the calling thread holds the writer.
  auto r = e.read_conn();
  return row_count(*r,
                   "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL AND consolidation_status = 'active'");
}

}  // namespace velmoradb
