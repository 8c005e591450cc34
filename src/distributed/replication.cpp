#include "distributed/replication.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "distributed/hlc_receive.hpp"
#include "distributed/pull_order.hpp"
#include "distributed/replicated_ops.hpp"
#include "engine/background/drain.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/store/full_text_hold.hpp"
#include "engine/store/schema.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write/record.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::replication";

// From the rows themselves, in their receipt (rowid) order, each payload as stored with its
// form: entry_from_row gives it in full, as the `oplog` view gives it.
const std::string& extract_select() {
  static const std::string text =
      "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, origin_actor, embedding, "
      "payload_form FROM oplog_rows WHERE hlc IS NOT NULL AND op_type NOT LIKE 'materialize\\_%' ESCAPE '\\'";
  return text;
}

// The place of an op in this log's receipt order (its row order), when the log holds it.
// Receipt order relies on oplog_rows being a rowid table whose rows are only ever appended: a row
// never moves, and a new row gets a rowid above every row present.
Result<std::optional<std::int64_t>> receipt_position(Connection& conn, std::string_view op_id) {
  auto st = conn.prepare("SELECT rowid FROM oplog_rows WHERE op_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, op_id);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->int64(0));
}

Result<OpLogEntry> entry_from_row(Connection& conn, const Stmt& row, const FieldCipher* cipher) {
  OpLogEntry op;
  op.op_id = row.text(0);
  op.op_type = row.text(1);
  op.timestamp = row.real(2);
  op.target_rid = row.opt_text(3);
  if (row.int64(10) == 1) {
    // Compact payloads are only ever stored in the clear.
    auto whole = whole_record_payload(conn, row.text_view(4), op.target_rid);
    if (!whole) return fail(whole.error());
    op.payload = std::move(*whole);
  } else {
    auto opened = open_oplog_payload(cipher, row.text_view(4));
    if (!opened)
      return fail(
          err::encryption(fmt::format("payload of op {} cannot be opened: {}", op.op_id, opened.error().message)));
    op.payload = nlohmann::json::parse(*opened, nullptr, false);
  }
  if (op.payload.is_discarded())
    return fail(err::serialization(fmt::format("payload of op {} is not valid JSON", op.op_id)));
  op.actor_id = row.text(5);
  op.hlc = row.blob(6);
  if (!row.is_null(7)) op.embedding_hash = row.blob(7);
  op.origin_actor = row.text(8);
  if (!row.is_null(9)) {
    std::vector<std::uint8_t> stored = row.blob(9);
    // Peers exchange the plain vector. A row written before the store was first sealed holds
    // it in the clear already, which its hash tells apart from sealed bytes.
    const bool plain = op.embedding_hash && embedding_hash_of(stored) == *op.embedding_hash;
    if (cipher != nullptr && !plain) {
      auto open = decrypt_bytes(*cipher, stored);
      if (!open)
        return fail(
            err::encryption(fmt::format("embedding of op {} cannot be opened: {}", op.op_id, open.error().message)));
      stored = std::move(*open);
    }
    op.embedding = std::move(stored);
  }
  return op;
}

// Ops replayed in one transaction at most: long enough to share a commit among many, short
// enough that the background writers waiting on the writer lock are not held off for long.
constexpr std::size_t kOpsPerTransaction = 1000;

struct BatchRules {
  std::optional<std::string> authoritative;
  std::uint64_t max_drift_ms = kDefaultMaxClockDriftMs;
};

Result<BatchRules> read_rules(VelmoraDB& e) {
  BatchRules rules;
  auto w = e.lock_writer();
  auto auth = meta_get(*w, "authoritative_origin_actor");
  if (!auth) return fail(auth.error());
  rules.authoritative = std::move(*auth);
  auto drift = meta_get(*w, kMaxClockDriftMetaKey);
  if (!drift) return fail(drift.error());
  if (*drift) {
    const std::string& t = **drift;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
      return fail(err::invalid_input(fmt::format("meta {} must be an unsigned count of milliseconds, got '{}'",
                                                 kMaxClockDriftMetaKey, t)));
    rules.max_drift_ms = v;
  }
  return rules;
}

// The first problem of one op, or nothing.
std::optional<std::string> op_problem(const OpLogEntry& op, const BatchRules& rules, std::uint64_t now_ms,
                                      std::optional<RecordOp>* record) {
  if (op.op_id.empty()) return std::string("op_id is empty");
  if (op.actor_id.empty()) return std::string("actor_id is empty");
  if (op.origin_actor.empty()) return std::string("origin_actor is empty");
  if (!std::isfinite(op.timestamp)) return std::string("timestamp is not a finite number");
  if (op.op_type.empty()) return std::string("op_type is empty");
  if (op_kind(op.op_type) == OpKind::LocalOnly) return std::string("local work items never leave their store");
  const std::optional<Hlc> hlc = hlc_decode(op.hlc);
  if (!hlc) return fmt::format("hlc must be 16 bytes, got {}", op.hlc.size());
  const std::uint64_t bound =
      rules.max_drift_ms > std::numeric_limits<std::uint64_t>::max() - now_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                              : now_ms + rules.max_drift_ms;
  if (hlc->wall > bound)
    return fmt::format("hlc wall {} ms is more than {} ms ahead of the local clock ({} ms)", hlc->wall,
                       rules.max_drift_ms, now_ms);
  if (op.embedding_hash && op.embedding_hash->size() != 32)
    return fmt::format("embedding_hash must be 32 bytes, got {}", op.embedding_hash->size());
  if (op.embedding) {
    if (op.embedding->size() % 4 != 0) return std::string("embedding is not a whole number of 32-bit floats");
    if (!op.embedding_hash) return std::string("embedding comes without its embedding_hash");
    if (embedding_hash_of(*op.embedding) != *op.embedding_hash)
      return std::string("embedding does not match its embedding_hash");
  }
  return payload_problem(op, record);
}

// The text of a refused op: where it stands, what is wrong, and how a host goes on without it
// (a watermark at the op makes the next pull start after it; the op is never applied here).
std::string refusal_text(std::size_t op_idx, const OpLogEntry& op, std::string_view problem) {
  return fmt::format(
      "apply_ops refused op {} (op_id '{}', op_type '{}'): {}; the ops before it were applied, it and the ops after "
      "it were not. To step past it, store it as the peer's watermark with set_peer_watermark(peer, its hlc, '{}') "
      "and pull again",
      op_idx, op.op_id, op.op_type, problem, op.op_id);
}

// The first op of the batch that is refused before anything of it is applied, with the
// refusal; nothing when every op passes.
struct Refusal {
  std::size_t op_idx;
  EngineError error;
};

// `ops` is the slice of the batch that starts at `base`; the refusal's position counts from the
// batch's start. The received records that pass are left in `records` decoded (indexed like
// the slice), for the extraction and the replay.
std::optional<Refusal> check_batch(std::span<const OpLogEntry> ops, std::size_t base, const BatchRules& rules,
                                   std::vector<std::optional<RecordOp>>& records) {
  const std::uint64_t now_ms = hlc_wall_now_ms();
  records.assign(ops.size(), std::nullopt);
  for (std::size_t slice_idx = 0; slice_idx < ops.size(); ++slice_idx) {
    const std::size_t op_idx = base + slice_idx;
    const OpLogEntry& op = ops[slice_idx];
    // Every op that changes replicated rows, not only those that create records: with one
    // writer configured, a relation, a forget or a conflict settlement from another origin is as
    // foreign as a record. The stored-only ops (a reader's reinforcements and thinks) change
    // nothing here and pass, or a reader in a chain would stop every later op of the writer.
    if (rules.authoritative && op.origin_actor != *rules.authoritative && is_replayed_op_type(op.op_type))
      return Refusal{op_idx, err::non_authoritative_origin(op.op_type, op.origin_actor, *rules.authoritative)};
    if (auto problem = op_problem(op, rules, now_ms, &records[slice_idx]))
      return Refusal{op_idx, err::invalid_input(refusal_text(op_idx, op, *problem))};
  }
  return std::nullopt;
}

// A failure of a received op's replay, named as check_batch names a malformed op, whatever its
// kind: a refusal (its rows break a rule the local call keeps) or another failure (a row
// write, a deferral during a reembed). The kind stays, so a host still tells a retry from a
// refusal.
EngineError name_refused_op(EngineError error, std::size_t op_idx, const OpLogEntry& op) {
  if (error.kind == ErrorKind::InvalidInput) {
    // Worded as check_batch words a refusal, under the kind's own prefix once.
    constexpr std::string_view kPrefix = "invalid input: ";
    std::string_view detail = error.message;
    if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
    return err::invalid_input(refusal_text(op_idx, op, detail));
  }
  if (error.kind == ErrorKind::InvalidLinkEndpoints) {
    error.message = refusal_text(op_idx, op, error.message);
    return error;
  }
  // Not a refusal: the message keeps its kind's text first, and the batch may be sent again
  // once the cause is gone.
  error.message = fmt::format(
      "{} (apply_ops stopped at op {} (op_id '{}', op_type '{}'): the ops before it were applied, it and the ops "
      "after it were not)",
      error.message, op_idx, op.op_id, op.op_type);
  return error;
}

// Before an op of a run: a received record (whose replay only inserts a memory, and rows beside
// it) starts a full-text hold unless one stands; any other op, which may change or retire a
// memory, ends the one that stands, its memories' full-text rows written.
Status hold_full_text_for(std::optional<FullTextHold>& hold, WriterGuard& w, std::string_view op_type) {
  if (op_type == "record" || op_type == "record_with_rid") {
    if (hold) return {};
    auto begun = FullTextHold::begin(*w);
    if (!begun) return fail(begun.error());
    hold.emplace(std::move(*begun));
    return {};
  }
  if (!hold) return {};
  Status released = hold->release(*w);
  hold.reset();
  return released;
}

// Received records extracted by apply_ops in this process, for the tests.
std::atomic<std::uint64_t> g_received_texts_extracted{0};

Result<bool> already_stored(WriterGuard& w, std::string_view op_id) {
  auto st = w->prepare("SELECT COUNT(*) > 0 FROM oplog WHERE op_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, op_id);
  auto has = st->step();
  if (!has) return fail(has.error());
  return *has && st->int64(0) != 0;
}

Status store_received(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op) {
  auto stored = stored_oplog_payload(*w, e.cipher_ptr(), op.op_type, op.target_rid, op.payload);
  if (!stored) return fail(stored.error());
  auto st = w->prepare(
      "INSERT OR IGNORE INTO oplog_rows (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, embedding, payload_form) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, "
      "?10, ?11)");
  if (!st) return fail(st.error());
  st->bind(1, op.op_id).bind(2, op.op_type).bind(3, op.timestamp).bind(4, op.target_rid).bind(5, stored->text);
  st->bind(6, op.actor_id).bind_blob(7, op.hlc);
  if (op.embedding_hash) st->bind_blob(8, *op.embedding_hash);
  else st->bind(8, nullptr);
  st->bind(9, op.origin_actor);
  if (op.embedding) st->bind_blob(10, *op.embedding);
  else st->bind(10, nullptr);
  st->bind(11, stored->form);
  return st->exec();
}

// The extraction of each received "record" of a slice, worked out before any run of it takes
// the writer lock, as a record_batch works out its own: the run that inserts a record writes it
// in its own transaction (store_received_extractions). An op whose payload does not decode has
// none (its replay refuses it), nor has an op the store holds already (a re-sent or overlapping
// pull): its run skips it. Indexed like the slice.
Result<std::vector<std::optional<ReceivedExtraction>>> extract_slice_records(
    VelmoraDB& e, std::span<const OpLogEntry> ops, std::span<const std::optional<RecordOp>> records) {
  std::vector<std::optional<ReceivedExtraction>> out(ops.size());
  std::vector<bool> held(ops.size(), false);
  {
    auto w = e.lock_writer();
    // One read transaction for the slice's lookups, not one per statement.
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    for (std::size_t idx = 0; idx < ops.size(); ++idx) {
      if (ops[idx].op_type != "record") continue;
      auto stored = already_stored(w, ops[idx].op_id);
      if (!stored) return fail(stored.error());
      held[idx] = *stored;
    }
    if (auto s = txn->commit(); !s) return fail(s.error());
  }
  std::vector<std::size_t> at;
  for (std::size_t idx = 0; idx < ops.size(); ++idx) {
    if (ops[idx].op_type != "record" || held[idx] || !records[idx]) continue;
    const RecordOp& record = *records[idx];
    ReceivedExtraction post;
    post.rid = record.rid;
    post.namespace_ = record.namespace_;
    post.domain = record.domain;
    post.source = record.source;
    post.text = record.text;
    post.ts = record.created_at;
    out[idx] = std::move(post);
    at.push_back(idx);
  }
  if (at.empty()) return out;
  std::vector<std::string_view> texts;
  texts.reserve(at.size());
  for (std::size_t idx : at) texts.push_back(out[idx]->text);
  std::vector<RecordExtraction> found = extract_for_records(e, texts);
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]]->x = std::move(found[k]);
  g_received_texts_extracted.fetch_add(at.size(), std::memory_order_relaxed);
  return out;
}

// One slice of the batch, checked already (every op of `ops` passed check_batch): its runs, in
// order. `base` is the slice's place in the batch.
struct SliceApply {
  VelmoraDB& e;
  const CallerEncoder& encoder;
  PullOrder& order;
  std::span<const OpPlace> places;
  ApplyOpsResult& out;
  bool& backfill_due;
};

// `records` holds the slice's received records as check_batch decoded them.
Status apply_slice(SliceApply& a, std::span<const OpLogEntry> ops, std::size_t base,
                   std::span<const std::optional<RecordOp>> records) {
  VelmoraDB& e = a.e;
  auto extracted = extract_slice_records(e, ops, records);
  if (!extracted) return fail(extracted.error());
  std::vector<std::optional<ReceivedExtraction>> extractions = std::move(*extracted);
  // The op as this store replays and stores it: its clock merged, and its embedding sealed on
  // an encrypted store (peers carry the plain vector; the correction replay opens it with the
  // local key, as the local writers store it).
  auto receive = [&](const OpLogEntry& op, OpLogEntry& sealed) -> Result<const OpLogEntry*> {
    (void)hlc_receive(e.hlc, *hlc_decode(op.hlc));  // check_batch decoded every hlc
    if (op.op_type == "record" || op.op_type == "record_with_rid" || op.op_type == "relate") a.backfill_due = true;
    if (!op.embedding || e.cipher_ptr() == nullptr) return &op;
    auto blob = encrypt_blob_field(e.cipher_ptr(), *op.embedding);
    if (!blob) return fail(blob.error());
    sealed = op;
    sealed.embedding = std::move(*blob);
    return &sealed;
  };
  const auto fresh_later = [&] {
    AfterCommit later;
    later.encoder = &a.encoder;
    return later;
  };
  std::size_t next = 0;
  const std::size_t end = ops.size();
  while (next < end) {
    if (!replays_in_transaction(ops[next].op_type)) {
      // An op whose replay takes its own locks runs alone.
      const std::size_t op_idx = next;
      const OpLogEntry& op = ops[next++];
      {
        auto w = e.lock_writer();
        auto stored = already_stored(w, op.op_id);
        if (!stored) return fail(stored.error());
        if (*stored) {
          ++a.out.ops_skipped;
          continue;
        }
      }
      OpLogEntry sealed;
      auto local = receive(op, sealed);
      if (!local) return fail(local.error());
      if (auto s = apply_replicated_op(e, **local); !s) return fail(name_refused_op(s.error(), base + op_idx, op));
      auto w = e.lock_writer();
      auto txn = Transaction::begin(*w);
      if (!txn) return fail(txn.error());
      if (auto s = store_received(e, w, **local); !s) return fail(s.error());
      if (auto s = a.order.advance(w, a.places, base + op_idx); !s) return fail(s.error());
      if (auto s = txn->commit(); !s) return fail(s.error());
      ++a.out.ops_applied;
      continue;
    }
    // A run of ops whose rows go in one transaction (one commit for many ops). An op gets no
    // savepoint of its own: the savepoint journal would write out every page the op touches a
    // second time, which costs more than the rest of the op. Instead a failing op rolls the
    // whole transaction back, and the ops before it are replayed again and committed without
    // it, so that it leaves none of its rows and the ops before it stay applied and stored.
    // The writer lock is held throughout: the replay finds the tables as the first pass did.
    const std::size_t run_start = next;
    std::size_t limit = kOpsPerTransaction;
    std::optional<EngineError> failure;
    AfterCommit later = fresh_later();
    ApplyOpsResult counted;
    // The received records the run inserted, whose extraction it writes before its commit.
    std::vector<std::size_t> inserted;
    std::vector<ReceivedExtraction> posts;
    {
      auto w = e.lock_writer();
      while (true) {
        next = run_start;
        later = fresh_later();
        counted = {};
        inserted.clear();
        auto txn = Transaction::begin(*w);
        if (!txn) return fail(txn.error());
        // The full-text rows of a stretch of received records go in together, in one statement
        // once the stretch ends (before any other op, which may change or retire a memory).
        std::optional<FullTextHold> hold;
        std::optional<std::size_t> failed_at;
        for (std::size_t ran = 0; next < end && ran < limit; ++ran) {
          const OpLogEntry& op = ops[next];
          if (!replays_in_transaction(op.op_type)) break;
          auto stored = already_stored(w, op.op_id);
          if (!stored) return fail(stored.error());
          if (*stored) {
            ++next;
            ++counted.ops_skipped;
            continue;
          }
          OpLogEntry sealed;
          auto local = receive(op, sealed);
          if (!local) return fail(local.error());
          const std::size_t embed_before = later.to_embed.size();
          // A record with no extraction worked out (the store held it when the slice was
          // extracted, and no longer does) queues its post-record row as a lone record would.
          later.received_records_extracted = extractions[next].has_value();
          Status done = hold_full_text_for(hold, w, op.op_type);
          if (done) done = apply_replicated_rows(e, w, **local, later, records[next] ? &*records[next] : nullptr);
          if (done) done = store_received(e, w, **local);
          if (!done) {
            failure = name_refused_op(done.error(), base + next, op);
            failed_at = next;
            break;
          }
          // A received record that was inserted has its text to embed.
          if (extractions[next] && later.to_embed.size() > embed_before) inserted.push_back(next);
          ++next;
          ++counted.ops_applied;
          // The conflict check after a relation reads what the relation wrote, and takes the
          // writer lock itself: it runs, committed, before the next op is replayed.
          if (op.op_type == "relate") break;
        }
        if (!failed_at && hold)
          if (auto s = hold->release(*w); !s) return fail(s.error());
        if (!failed_at) {
          // The extraction of the run's records, read against what the run left (a record
          // forgotten or corrected later in the batch comes in a later run).
          posts.clear();
          for (std::size_t idx : inserted) posts.push_back(std::move(*extractions[idx]));
          auto queued = store_received_extractions(e, w, posts);
          if (!queued) return fail(queued.error());
          if (*queued > 0) later.then([&e, n = *queued] { e.pending_ops.fetch_add(n); });
          // A failed commit rolls the run back: nothing of it is stored, and its in-memory
          // effects must not run. The peer's watermark commits with the ops it passes.
          if (next > run_start)
            if (auto s = a.order.advance(w, a.places, base + next - 1); !s) return fail(s.error());
          if (auto s = txn->commit(); !s) return fail(s.error());
          break;
        }
        // Dropping the transaction rolls the failed attempt back; the replay takes only the
        // ops before the failing one (and reports an earlier failure, should one appear).
        limit = *failed_at - run_start;
        if (limit == 0) {
          later = {};
          counted = {};
          break;
        }
      }
    }
    a.out.ops_applied += counted.ops_applied;
    a.out.ops_skipped += counted.ops_skipped;
    Status effects = run_after_commit(e, later);
    finish_received_extractions(e, posts);
    if (failure) return fail(std::move(*failure));
    if (!effects) return fail(effects.error());
  }
  return {};
}

// Gives the heap's free pages back to the system once a slice's ops, extractions and texts are
// freed: the allocator keeps what it was given otherwise (in one arena per thread that
// allocated, the extraction threads' among them), and a large batch would leave the process
// holding the peak of its slices for good.
void return_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace

Result<std::vector<OpLogEntry>> extract_ops_since(WriterGuard& w, const FieldCipher* cipher,
                                                  const ExtractRequest& req) {
  Connection& conn = *w;
  std::optional<std::int64_t> after;
  if (req.since_op_id) {
    auto pos = receipt_position(conn, *req.since_op_id);
    if (!pos) return fail(pos.error());
    after = *pos;
    // An op id this log never held names no place in it. Its clock value would name one, but
    // a forged or corrupted op can carry any clock value up to the drift bound ahead, and the
    // ops this store writes below it would then never be pulled: say so instead.
    if (!after)
      return fail(err::sync(fmt::format(
          "extract_ops_since: op '{}' is not in this store's op-log, so the watermark names no place in it (it was "
          "taken from another store, or from a batch holding an op this store never wrote); nothing was extracted. "
          "Pull from the first op (since_hlc and since_op_id None: ops held already are skipped), or store the "
          "watermark of an op this store wrote with set_peer_watermark",
          *req.since_op_id)));
  }
  std::string sql = extract_select();
  int next_param = 1;
  const auto param = [&] { return fmt::format("?{}", next_param++); };
  int rowid_param = 0, hlc_param = 0, exclude_param = 0;
  if (after) {
    rowid_param = next_param;
    sql += " AND rowid > " + param();
  } else if (req.since_hlc) {
    hlc_param = next_param;
    sql += " AND hlc > " + param();
  }
  if (req.exclude_actor) {
    exclude_param = next_param;
    sql += " AND origin_actor != " + param();
  }
  sql += fmt::format(" ORDER BY rowid LIMIT {}", clamp_limit(req.limit));
  auto st = conn.prepare_uncached(sql);
  if (!st) return fail(st.error());
  if (rowid_param != 0) st->bind(rowid_param, *after);
  if (hlc_param != 0) st->bind_blob(hlc_param, *req.since_hlc);
  if (exclude_param != 0) st->bind(exclude_param, *req.exclude_actor);
  std::vector<OpLogEntry> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    auto op = entry_from_row(conn, row, cipher);
    if (!op) return fail(op.error());
    out.push_back(std::move(*op));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

std::uint64_t received_texts_extracted_for_test() { return g_received_texts_extracted.load(); }

VectorFeed::VectorFeed(const std::vector<OpLogEntry>& ops) : ops_(ops) {
  places_.reserve(ops.size());
  for (const OpLogEntry& op : ops) places_.push_back(OpPlace{op.op_id, op.hlc});
}

Result<std::span<const OpLogEntry>> VectorFeed::slice(std::size_t start, std::size_t count) {
  if (start >= ops_.size()) return std::span<const OpLogEntry>{};
  return std::span<const OpLogEntry>(ops_).subspan(start, std::min(count, ops_.size() - start));
}

Result<ApplyOpsResult> apply_ops(VelmoraDB& e, const std::vector<OpLogEntry>& ops, const CallerEncoder& encoder,
                                 const PulledFrom* pulled) {
  VectorFeed feed(ops);
  return apply_ops(e, feed, encoder, pulled);
}

Result<ApplyOpsResult> apply_ops(VelmoraDB& e, OpFeed& feed, const CallerEncoder& encoder, const PulledFrom* pulled) {
  auto rules = read_rules(e);
  if (!rules) return fail(rules.error());
  const std::span<const OpPlace> places = feed.places();
  PullOrder order;
  if (pulled != nullptr) {
    auto w = e.lock_writer();
    auto checked = PullOrder::check(w, *pulled, places);
    if (!checked) return fail(checked.error());
    order = std::move(*checked);
  }
  ApplyOpsResult out;
  bool backfill_due = false;
  SliceApply apply{e, encoder, order, places, out, backfill_due};
  // A refused op ends the batch where it stands: the ops before it are applied as if they had
  // come alone, so that one bad op never keeps a peer from everything written before it.
  std::optional<Refusal> refused;
  std::size_t end = 0;  // the ops before it were applied or held already
  std::vector<std::optional<RecordOp>> records;
  for (std::size_t base = 0; base < places.size(); base += kApplySliceOps) {
    auto ops = feed.slice(base, std::min(kApplySliceOps, places.size() - base));
    if (!ops) return fail(ops.error());
    refused = check_batch(*ops, base, *rules, records);
    const std::size_t slice_end = refused ? refused->op_idx - base : ops->size();
    if (auto s = apply_slice(apply, ops->first(slice_end), base, std::span(records).first(slice_end)); !s)
      return fail(s.error());
    records.clear();
    end = base + slice_end;
    feed.release();
    if (places.size() > kApplySliceOps) return_free_memory();
    if (refused) break;
  }
  if (pulled != nullptr && end > 0) {
    // Ops skipped at the end of the batch (held already) still move the watermark past them.
    auto w = e.lock_writer();
    if (auto s = order.advance(w, places, end - 1); !s) return fail(s.error());
  }
  // The mentions the applied records and names call for. The ops are committed and stored
  // whatever happens here, so a failed pass does not fail the call: it leaves the store degraded
  // with its cause (and its notes for the next pass, which tries again).
  if (backfill_due && out.ops_applied > 0)
    if (auto linked = link_noted_mentions(e); !linked)
      e.degraded.mark(DegradedCause::EntityLinks,
                      fmt::format("entity links of received ops not made: {}", linked.error().message));
  if (places.size() > kApplySliceOps) return_free_memory();
  if (refused) return fail(std::move(refused->error));
  return out;
}

Result<std::optional<PeerWatermark>> get_peer_watermark(WriterGuard& w, std::string_view peer_actor) {
  auto st = w->prepare("SELECT last_synced_hlc, last_synced_op_id FROM sync_peers WHERE peer_actor = ?1");
  if (!st) return fail(st.error());
  st->bind(1, peer_actor);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<PeerWatermark>{};
  return std::optional<PeerWatermark>(PeerWatermark{st->blob(0), st->text(1)});
}

Status set_peer_watermark(WriterGuard& w, std::string_view peer_actor, std::span<const std::uint8_t> hlc,
                          std::string_view op_id) {
  if (hlc.size() != 16)
    return fail(err::invalid_input(fmt::format("set_peer_watermark: hlc must be 16 bytes, got {}", hlc.size())));
  auto st = w->prepare(
      "INSERT INTO sync_peers (peer_actor, last_synced_hlc, last_synced_op_id, last_sync_time) VALUES (?1, ?2, ?3, "
      "?4) ON CONFLICT(peer_actor) DO UPDATE SET last_synced_hlc = ?2, last_synced_op_id = ?3, last_sync_time = ?4");
  if (!st) return fail(st.error());
  st->bind(1, peer_actor).bind_blob(2, hlc).bind(3, op_id).bind(4, now_secs());
  return st->exec();
}

}  // namespace velmoradb
