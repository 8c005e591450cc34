/*
 * Runs a set of miners over the store, turns what they report into rows of the patterns table, and
 * reads those rows back. mine_patterns gathers the findings of each miner in memory first and then
 * hands them one at a time to upsert_finding, so any miner error comes before the first write. The
 * dedup key links passes: a miner builds it from whatever identifies the regularity,
 * upsert_finding stores it inside the context, and confirmation_of looks it up there on a later
 * pass. Expiry must come last, after confirmed rows have had last_confirmed moved to the pass
 * time, or a pattern found again could be marked stale first.
 */
#include "cognition/patterns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/total_order.hpp"
#include "base/uuid.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/pattern_miners.hpp"
#include "engine/engine.hpp"
#include "engine/ops/pattern_ops.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

namespace {

constexpr std::size_t kHoursPerWeek = 168;
// Five whole weeks, matching week numbers 0 to 4 in mine_valence_trend; the window and that split
// have to change together.
constexpr double kValenceWindowSecs = 3024000.0;  // 35 days
constexpr double kValenceTrendMinDelta = 0.3;
// Used three times over: as the fewest memories worth clustering, as the lower bound given to
// find_clusters, and as a check on each cluster that comes back.
constexpr std::size_t kTopicMinSize = 5;
constexpr std::size_t kTopicMaxSize = 20;
constexpr double kTopicMinSpanDays = 7.0;

// Parses without exceptions: malformed text gives a discarded value, which is not an array and so
// yields an empty list. One item of another kind empties the whole list, so ["a", 1] gives nothing
// rather than just "a".
std::vector<std::string> string_list(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const nlohmann::json& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Unsigned whole seconds (or weeks) of a double: negative and NaN as 0, too large as the
// largest value.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, lands here
  // too.
  if (!(v > 0.0)) return 0;
  // As a double this literal rounds up to 2^64, the first value that no longer fits. Converting
  // such a value to the integer type would be undefined behaviour, so it has to be caught before
  // the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Needs at least one value; an empty list would divide zero by zero and give NaN.
// mine_valence_trend checks for three before calling.
double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

// --- the store ---

Result<std::vector<Pattern>> get_patterns(VelmoraDB& e, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status, std::uint64_t limit) {
  std::string sql =
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, entity_names, context, "
      "first_seen, last_confirmed, occurrence_count FROM patterns WHERE 1=1";
  // Placeholders are numbered in the order the values are bound further down, and a filter that is
  // not given takes no number. With both filters the limit is ?3; with only a status, the status
  // is ?1 and the limit ?2. A new filter must be added at the same position in both places.
  int next = 1;
  if (pattern_type) sql += fmt::format(" AND pattern_type = ?{}", next++);
  if (status) sql += fmt::format(" AND status = ?{}", next++);
  sql += fmt::format(" ORDER BY confidence DESC LIMIT ?{}", next);
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(sql);
  if (!st) return fail(st.error());
  int idx = 1;
  if (pattern_type) st->bind(idx++, *pattern_type);
  if (status) st->bind(idx++, *status);
  // SQLite integers are signed: a larger limit would turn negative in the cast, and SQLite reads a
  // negative LIMIT as no limit.
  st->bind(idx, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  std::vector<Pattern> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    // A SQLite column may hold a value of a type other than the declared one, so types are checked
    // before reading. A NULL or a mismatch fails the whole call, whereas text that is merely bad
    // JSON is let through and handled leniently below.
    for (int col : {0, 1, 2, 4, 5, 6, 7})
      if (row.column_type(col) != SQLITE_TEXT)
        return fail(err::database(fmt::format("patterns column {} is not text", col)));
    for (int col : {3, 8, 9})
      if (row.column_type(col) != SQLITE_FLOAT && row.column_type(col) != SQLITE_INTEGER)
        return fail(err::database(fmt::format("patterns column {} is not a number", col)));
    if (row.column_type(10) != SQLITE_INTEGER) return fail(err::database("patterns occurrence_count is not an integer"));
    Pattern p;
    p.pattern_id = row.text(0);
    p.pattern_type = row.text(1);
    p.status = row.text(2);
    p.confidence = row.real(3);
    p.description = row.text(4);
    p.evidence_rids = string_list(row.text_view(5));
    p.entity_names = string_list(row.text_view(6));
    nlohmann::json context = nlohmann::json::parse(row.text_view(7), nullptr, false);
    p.context = context.is_discarded() ? nlohmann::json::object() : std::move(context);
    p.first_seen = row.real(8);
    p.last_confirmed = row.real(9);
    p.occurrence_count = row.int64(10);
    out.push_back(std::move(p));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

Result<std::uint64_t> expire_stale_patterns(VelmoraDB& e, double now, double max_age_secs) {
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE patterns SET status = 'stale' WHERE status = 'active' AND last_confirmed < ?1");
  if (!st) return fail(st.error());
  st->bind(1, now - max_age_secs);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Read while the writer lock is still held, since another statement on this connection would
  // replace the count.
  return static_cast<std::uint64_t>(w->changes());
}

namespace {

// The active patterns whose context is not JSON text (a row written outside the engine or
// damaged): each is reported, and the lookups below pass it over (it can match no finding),
// so one bad row does not stop the pass. Database.
Status report_unreadable_contexts(VelmoraDB& e) {
  std::vector<std::string> ids;
  {
    // The ids are collected in an inner scope so that the statement and the writer lock are gone
    // before the warnings are emitted.
    auto w = e.lock_writer();
    auto st = w->prepare("SELECT pattern_id FROM patterns WHERE status = 'active' AND NOT json_valid(context)");
    if (!st) return fail(st.error());
    if (auto s = for_each_row(*st, [&](const Stmt& row) { ids.push_back(row.text(0)); }); !s) return fail(s.error());
  }
  for (const std::string& id : ids)
    diag::emit(diag::Level::Warn, "velmoradb::engine::cognition",
               "pattern row with a context that is not JSON; passed over by pattern mining",
               {diag::f("pattern_id", id)});
  return {};
}

// The active pattern the finding confirms again, as it will stand once confirmed at
// `pass_time`: the op peers merge (confidence, count and last confirmation never go down).
// Nothing when no active pattern has the finding's type and key. Writer lock held.
Result<std::optional<PatternUpsertOp>> confirmation_of(WriterGuard& w, const PatternFinding& f, double pass_time) {
  // json_extract raises an error on malformed JSON, which would fail the lookup for every finding
  // because of one damaged row. The CASE evaluates it only for valid text and otherwise gives
  // NULL, which equals no key. A plain AND would not promise that order of evaluation.
  auto st = w->prepare(
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, entity_names, context, "
      "first_seen, occurrence_count FROM patterns WHERE pattern_type = ?1 AND CASE WHEN json_valid(context) THEN "
      "json_extract(context, '$.dedup_key') END = ?2 AND status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, f.pattern_type).bind(2, f.dedup_key);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<PatternUpsertOp>{};
  PatternUpsertOp op;
  op.pattern_id = st->text(0);
  op.pattern_type = st->text(1);
  op.status = st->text(2);
  // The larger side wins: stored 0.6 and found 0.4 stays 0.6, while found 0.8 raises it to 0.8.
  const std::optional<double> stored = st->opt_real(3);
  // As SQL's MAX: a missing or non-finite side makes no confidence.
  if (stored && std::isfinite(*stored) && std::isfinite(f.confidence)) op.confidence = std::max(*stored, f.confidence);
  op.description = st->text(4);
  op.evidence_rids = string_list(st->text_view(5));
  op.entity_names = string_list(st->text_view(6));
  const nlohmann::json context = nlohmann::json::parse(st->text_view(7), nullptr, false);
  op.context = context.is_discarded() ? nlohmann::json() : context;
  op.first_seen = st->real(8);
  op.last_confirmed = pass_time;
  // The op carries the resulting total, not an increment: a row standing at 4 yields an op that
  // says 5. That is only right while the writer lock keeps the row from changing before the op is
  // applied.
  op.occurrence_count = st->int64(9) + 1;
  return std::optional<PatternUpsertOp>(std::move(op));
}

}  // namespace

// One writer lock spans the lookup and the write. Were it released in between, another caller
// could insert the same key after the lookup found nothing, leaving two active rows for one
// regularity.
Result<UpsertOutcome> upsert_finding(VelmoraDB& e, const PatternFinding& f, double pass_time) {
  auto w = e.lock_writer();
  auto confirmed = confirmation_of(w, f, pass_time);
  if (!confirmed) return fail(confirmed.error());
  PatternUpsertOp op;
  if (*confirmed) {
    // Only the contained op is moved out; the optional itself stays engaged, so the later tests of
    // it still tell a confirmation from an insert.
    op = std::move(**confirmed);
  } else {
    op.pattern_id = new_uuid_v7();
    op.pattern_type = f.pattern_type;
    if (std::isfinite(f.confidence)) op.confidence = f.confidence;
    op.description = f.description;
    op.evidence_rids = f.evidence_rids;
    op.entity_names = f.entity_names;
    op.context = f.context;
    // This is the value confirmation_of searches for; without it the next pass would not recognise
    // the pattern and would insert it again. The check is needed because indexing by key throws on
    // a JSON array, string or number.
    if (op.context.is_object()) op.context["dedup_key"] = f.dedup_key;
    op.first_seen = pass_time;
    op.last_confirmed = pass_time;
  }
  // The row, its join rows and its op-log row together: a pattern a peer never hears of, or
  // one whose evidence rows are missing, would be a different pattern on every instance.
  auto sp = SavepointGuard::begin(*w, *confirmed ? "pattern_confirm" : "pattern_upsert");
  if (!sp) return fail(sp.error());
  // A new row and its op share one clock value, as a peer's copy made from the op has it.
  const OpOrigin origin = local_origin(e, w, now_secs());
  if (auto s = apply_pattern_upsert(e, w, origin, op); !s) return fail(s.error());
  if (auto s = sp->release(); !s) return fail(s.error());
  return *confirmed ? UpsertOutcome::Confirmed : UpsertOutcome::Inserted;
}

// --- the miners ---

std::size_t hour_of_week_bucket(double created_at) {
  // 90000 seconds is 25 whole hours, so bucket 25. Times before the epoch and NaN fall into bucket
  // 0 through saturating_u64.
  return static_cast<std::size_t>((saturating_u64(created_at) / 3600) % kHoursPerWeek);
}

std::string hour_of_week_label(std::size_t bucket) {
  // The epoch's first day was a Thursday.
  static constexpr std::array<const char*, 7> kDays = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                        "Monday",   "Tuesday", "Wednesday"};
  // Bucket 25 is day 1, hour 1, so "Friday 1:00"; the hour is not padded with a zero. The outer
  // modulo keeps the index inside the table for a bucket of 168 or more.
  return fmt::format("{} {}:00", kDays[(bucket / 24) % 7], bucket % 24);
}

// Joins the relations with themselves on their destination, so two sources count as appearing
// together when they point at the same things. At most 20 pairs come back, those with the most
// shared destinations first.
Result<std::vector<PatternFinding>> mine_co_occurrences(VelmoraDB& e, const PatternMiningConfig& config) {
  std::vector<PatternFinding> out;
  auto conn = e.read_conn();
  // The condition e1.src < e2.src drops self-pairs and lists each pair once in a fixed order,
  // which also keeps the dedup key the same from pass to pass. DISTINCT stops several relations
  // between the same two entities from inflating the count.
  auto st = conn->prepare(
      "SELECT e1.src, e2.src, COUNT(DISTINCT e1.dst) as shared FROM edges e1 JOIN edges e2 ON e1.dst = e2.dst AND "
      "e1.src < e2.src WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 GROUP BY e1.src, e2.src HAVING shared >= ?1 "
      "ORDER BY shared DESC LIMIT 20");
  if (!st) return fail(st.error());
  st->bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(config.min_shared_connections, INT64_MAX)));
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    const std::string a = row.text(0);
    const std::string b = row.text(1);
    const std::int64_t shared = row.int64(2);
    PatternFinding f;
    f.pattern_type = "co_occurrence";
    f.description = fmt::format("'{}' and '{}' frequently appear together ({} shared connections)", a, b, shared);
    f.entity_names = {a, b};
    f.dedup_key = fmt::format("co_occurrence:{},{}", a, b);
    f.context["shared_count"] = shared;
    // Three shared destinations give 0.3; ten or more give 1.0.
    f.confidence = std::min(static_cast<double>(shared) / 10.0, 1.0);
    out.push_back(std::move(f));
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Sorts active episodic memories into the 168 hours of the week and reports hours that stand out
// from the rest. With 30 memories, 10 in one hour and 20 alone in other hours, the mean is about
// 0.18 and the deviation about 0.83, so the threshold is about 1.83 and only the hour with 10
// passes.
Result<std::vector<PatternFinding>> mine_temporal_clusters(VelmoraDB& e, const PatternMiningConfig& config) {
  struct Row {
    std::string rid;
    double created_at;
    double valence;
  };
  std::vector<Row> rows;
  {
    // The rows are copied out so that the connection is given back before the statistics are
    // computed.
    auto conn = e.read_conn();
    auto st = conn->prepare(
        "SELECT rid, created_at, valence FROM memories WHERE type = 'episodic' AND consolidation_status = 'active'");
    if (!st) return fail(st.error());
    Status walked =
        for_each_row(*st, [&](const Stmt& row) { rows.push_back(Row{row.text(0), row.real(1), row.real(2)}); });
    if (!walked) return fail(walked.error());
  }
  std::vector<PatternFinding> out;
  const std::uint64_t min_events = config.min_temporal_events;
  // The first test keeps 3 * min_events from overflowing in the second. With the default of 3,
  // fewer than 9 memories are too few to judge.
  if (min_events > std::numeric_limits<std::uint64_t>::max() / 3 || rows.size() < 3 * min_events) return out;
  std::array<std::vector<std::size_t>, kHoursPerWeek> buckets;
  for (std::size_t idx = 0; idx < rows.size(); ++idx) buckets[hour_of_week_bucket(rows[idx].created_at)].push_back(idx);
  const double mean = static_cast<double>(rows.size()) / static_cast<double>(kHoursPerWeek);
  // Reached with no rows only when min_events is 0, since 3 * 0 lets an empty store past the check
  // above.
  if (mean == 0.0) return out;
  double variance = 0.0;
  for (const auto& b : buckets) variance += std::pow(static_cast<double>(b.size()) - mean, 2) / kHoursPerWeek;
  const double threshold = mean + 2.0 * std::sqrt(variance);
  for (std::size_t bucket = 0; bucket < kHoursPerWeek; ++bucket) {
    const std::size_t n = buckets[bucket].size();
    const auto count = static_cast<double>(n);
    if (n < min_events || !(count > threshold)) continue;
    double valence_sum = 0.0;
    PatternFinding f;
    for (std::size_t idx : buckets[bucket]) {
      valence_sum += rows[idx].valence;
      f.evidence_rids.push_back(rows[idx].rid);
    }
    // The count cannot be zero here: it exceeded the threshold, which is at least the positive
    // mean.
    const double mean_valence = valence_sum / count;
    const std::string label = hour_of_week_label(bucket);
    f.pattern_type = "temporal_cluster";
    f.description = fmt::format("Memories cluster around {} ({} events)", label, n);
    if (std::fabs(mean_valence) > config.temporal_valence_threshold)
      f.description += fmt::format(" with {} emotional tone", mean_valence > 0.0 ? "positive" : "negative");
    // The hour alone is the identity, so a cluster that grows or changes its tone confirms the
    // same pattern.
    f.dedup_key = fmt::format("temporal_cluster:{}", bucket);
    f.context["hour_of_week"] = bucket;
    f.context["label"] = label;
    f.context["event_count"] = n;
    // JSON has no NaN or infinity, so such a mean is stored as null.
    f.context["mean_valence"] = std::isfinite(mean_valence) ? nlohmann::json(mean_valence) : nlohmann::json();
    // The share of the events beyond what an average hour holds: 10 events against a mean of 0.18
    // give about 0.98.
    f.confidence = std::min((count - mean) / count, 1.0);
    out.push_back(std::move(f));
  }
  return out;
}

// Compares the mean valence of the last two weeks with that of the three weeks before and reports
// at most one finding.
Result<std::vector<PatternFinding>> mine_valence_trend(VelmoraDB& e, const PatternMiningConfig& /*config*/) {
  const double now = now_secs();
  std::vector<double> recent;
  std::vector<double> baseline;
  {
    auto conn = e.read_conn();
    auto st = conn->prepare(
        "SELECT valence, created_at FROM memories WHERE consolidation_status = 'active' AND created_at > ?1 ORDER BY "
        "created_at");
    if (!st) return fail(st.error());
    st->bind(1, now - kValenceWindowSecs);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      // Ages are cut to whole weeks: 13 days is week 1 and counts as recent, 15 days is week 2 and
      // counts as baseline. A time in the future gives a negative age, which becomes week 0.
      const std::uint64_t week = saturating_u64((now - row.real(1)) / 86400.0 / 7.0);
      if (week > 4) return;
      (week <= 1 ? recent : baseline).push_back(row.real(0));
    });
    if (!walked) return fail(walked.error());
  }
  std::vector<PatternFinding> out;
  if (recent.size() < 3 || baseline.size() < 3) return out;
  const double recent_avg = mean_of(recent);
  const double baseline_avg = mean_of(baseline);
  const double delta = recent_avg - baseline_avg;
  // The comparison is strict, and its negated form also turns away a NaN. A recent mean of 0.4
  // against a baseline of 0.0 passes and gives confidence 0.4.
  if (!(std::fabs(delta) > kValenceTrendMinDelta)) return out;
  const std::string direction = delta > 0.0 ? "positive" : "negative";
  PatternFinding f;
  f.pattern_type = "valence_trend";
  f.description = fmt::format("Emotional tone has shifted {} by {:.2f} over recent weeks", direction, std::fabs(delta));
  // The size of the shift is not part of the key, so a later shift in the same direction confirms
  // this pattern even when its size differs.
  f.dedup_key = "valence_trend:" + direction;
  f.context["recent_avg"] = recent_avg;
  f.context["baseline_avg"] = baseline_avg;
  f.context["delta"] = delta;
  f.context["direction"] = direction;
  f.confidence = std::min(std::fabs(delta), 1.0);
  out.push_back(std::move(f));
  return out;
}

// Clusters the 200 newest active memories that have an embedding and keeps clusters spread over at
// least a week, so a burst of related memories within a few days is not taken for a recurring
// topic. A field that fails to decrypt ends the miner with an error instead of being skipped.
Result<std::vector<PatternFinding>> mine_topic_clusters(VelmoraDB& e, const PatternMiningConfig& config) {
  std::vector<ConsolidationMemory> memories;
  std::vector<std::vector<std::size_t>> clusters;
  {
    auto conn = e.read_conn();
    auto st = conn->prepare(
        "SELECT rid, type, text, embedding, created_at, importance, valence, half_life, last_access, metadata, "
        "namespace FROM memories WHERE consolidation_status = 'active' AND embedding IS NOT NULL ORDER BY created_at "
        "DESC LIMIT 200");
    if (!st) return fail(st.error());
    const FieldCipher* cipher = e.cipher_ptr();
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      ConsolidationMemory m;
      m.rid = row.text(0);
      m.type = row.text(1);
      auto text = decrypt_text_field(cipher, row.text_view(2));
      if (!text) return fail(std::move(text.error()));
      m.text = std::move(*text);
      auto blob = decrypt_blob_field(cipher, row.blob_view(3));
      if (!blob) return fail(std::move(blob.error()));
      m.embedding = embedding_from_blob(*blob);
      m.created_at = row.real(4);
      m.importance = row.real(5);
      m.valence = row.real(6);
      m.half_life = row.real(7);
      m.last_access = row.real(8);
      auto metadata = decrypt_text_field(cipher, row.opt_text(9).value_or("{}"));
      if (!metadata) return fail(std::move(metadata.error()));
      nlohmann::json parsed = nlohmann::json::parse(*metadata, nullptr, false);
      m.metadata = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
      m.namespace_ = row.text(10);
      memories.push_back(std::move(m));
      return {};
    });
    if (!walked) return fail(walked.error());
    if (memories.size() < kTopicMinSize) return std::vector<PatternFinding>{};
    clusters = find_clusters(memories, nullptr, config.topic_sim_threshold, config.topic_time_window_days,
                             kTopicMinSize, kTopicMaxSize);
  }
  // Taken over every cluster, including those the span check drops later, so the best reported
  // confidence can be below 1.0.
  std::size_t largest = 0;
  for (const auto& c : clusters) largest = std::max(largest, c.size());
  std::vector<PatternFinding> out;
  for (const auto& cluster : clusters) {
    if (cluster.size() < kTopicMinSize) continue;
    // Starting from opposite infinities lets NaN times be left out; if no time is usable, the span
    // comes out as minus infinity and the cluster is dropped.
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
    std::size_t representative = cluster.front();
    for (std::size_t pos : cluster) {
      const ConsolidationMemory& m = memories[pos];
      if (!std::isnan(m.created_at)) {
        earliest = std::min(earliest, m.created_at);
        latest = std::max(latest, m.created_at);
      }
      // The most important memory supplies the summary text; the strict comparison keeps the
      // earlier one in the cluster on a tie.
      if (total_order_key(m.importance) > total_order_key(memories[representative].importance)) representative = pos;
    }
    const double span = (latest - earliest) / 86400.0;
    if (!(span >= kTopicMinSpanDays)) continue;
    PatternFinding f;
    std::vector<std::string> sorted;
    for (std::size_t pos : cluster) {
      f.evidence_rids.push_back(memories[pos].rid);
      sorted.push_back(memories[pos].rid);
    }
    // Sorting makes the key independent of the order in which the cluster was built. The key is
    // the exact membership, so a cluster that gains or loses a memory counts as a new pattern, and
    // the old one ages until it expires.
    std::sort(sorted.begin(), sorted.end());
    const std::string& summary = memories[representative].text;
    f.pattern_type = "topic_cluster";
    f.description = fmt::format("Recurring topic ({} memories over {:.0f} days): {}", cluster.size(), span, summary);
    f.dedup_key = fmt::format("topic_cluster:{}", fmt::join(sorted, ","));
    f.context["cluster_size"] = cluster.size();
    f.context["span_days"] = span;
    f.context["summary"] = summary;
    // Relative to the largest cluster of this run: with clusters of 10 and 5 memories, the smaller
    // gets 0.5.
    f.confidence = static_cast<double>(cluster.size()) / static_cast<double>(largest);
    out.push_back(std::move(f));
  }
  return out;
}

// --- the pass ---

Result<PatternMiningStats> mine_patterns(VelmoraDB& e, const PatternMiningConfig& config) {
  // Taken once before mining, so the rows inserted or confirmed by this pass carry the same time
  // and expiry measures from it.
  const double pass_time = now_secs();
  std::vector<PatternFinding> findings;
  const auto chain = [&](Result<std::vector<PatternFinding>> found) -> Status {
    if (!found) return fail(std::move(found.error()));
    for (PatternFinding& f : *found) findings.push_back(std::move(f));
    return {};
  };
  if (auto s = chain(mine_co_occurrences(e, config)); !s) return fail(s.error());
  if (auto s = chain(mine_temporal_clusters(e, config)); !s) return fail(s.error());
  if (auto s = chain(mine_valence_trend(e, config)); !s) return fail(s.error());
  if (auto s = chain(mine_topic_clusters(e, config)); !s) return fail(s.error());
  if (auto s = chain(mine_entity_hubs(e, config.min_hub_degree)); !s) return fail(s.error());
  if (config.run_cross_domain) {
    if (auto s = chain(discover_cross_domain(e, config)); !s) return fail(s.error());
    if (auto s = chain(mine_entity_domain_patterns(e, config.bridge_min_domains, config.bridge_min_mentions)); !s)
      return fail(s.error());
  }
  PatternMiningStats stats;
  if (auto s = report_unreadable_contexts(e); !s) return fail(s.error());
  // The miners' order decides what is cut: at a cap of 50, 20 co-occurrence findings leave 30
  // places for the rest. A finding past the cap confirms nothing, so its pattern ages as if it had
  // not been found. The minimum also keeps the cast within range.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(config.max_findings, findings.size()));
  for (std::size_t idx = 0; idx < cap; ++idx) {
    auto outcome = upsert_finding(e, findings[idx], pass_time);
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == UpsertOutcome::Inserted) ++stats.patterns_new;
    else ++stats.patterns_updated;
  }
  auto expired = expire_stale_patterns(e, pass_time, kPatternMaxAgeSecs);
  if (!expired) return fail(std::move(expired.error()));
  stats.patterns_expired = *expired;
  return stats;
}

}  // namespace velmoradb
