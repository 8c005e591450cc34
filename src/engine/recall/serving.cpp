#include "engine/recall/serving.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/chunking.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/snippet.hpp"
#include "engine/recall/supersede_age.hpp"
#include "engine/store/sealing.hpp"

// Per-thread state: hydrate_sql's statement text and the IN-list width it was built for, on every
// thread that hydrates a recall. It is built again only when the width changes, so it is at most
// the text of kInListMaxWidth slots (a few kilobytes); never trimmed, freed at thread exit. Per
// thread so that a hydration builds no string per read and takes no lock for a shared one.
namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::recall";

// The hydration read's text for an IN-list of `width` slots. A recall hydrates once or twice,
// mostly at one width: the text of the width this thread used last is kept.
const std::string& hydrate_sql(std::size_t width) {
  thread_local std::size_t t_width = 0;
  thread_local std::string t_sql;
  if (t_width != width) {
    t_sql = "SELECT rid, type, text, metadata, created_at, updated_at, access_count FROM memories WHERE rid IN (" +
            in_list_placeholders(width) + ")";
    t_width = width;
  }
  return t_sql;
}

// Metadata text as JSON; anything that does not parse is an empty object.
nlohmann::json parse_metadata(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::object();
  }
}

// The record's own fields (type, namespace, domain, source, emotional state) of each result
// whose `from_row` is set, as its stored row holds them; a result without a row keeps its
// fields. Database when the statement cannot be prepared or a read fails.
Status read_record_fields(Connection& conn, const FieldCipher* cipher, std::vector<RecallResult>& results,
                          const std::vector<bool>& from_row) {
  auto st = conn.prepare("SELECT type, namespace, domain, source, emotional_state FROM memories WHERE rid = ?1");
  if (!st) return std::unexpected(st.error());
  for (std::size_t pos = 0; pos < results.size(); ++pos) {
    if (!from_row[pos]) continue;
    RecallResult& r = results[pos];
    // The rid stays as it is while bound: the statement is reset before its next bind and at
    // its end.
    st->reset();
    st->bind_view(1, r.rid);
    auto row = st->step();
    if (!row) {
      st->reset();
      return std::unexpected(row.error());
    }
    if (!*row) continue;
    r.type = st->text(0);
    r.namespace_ = st->text(1);
    r.domain = st->text(2);
    r.source = st->text(3);
    r.emotional_state = st->opt_text(4);
    if (r.emotional_state) {
      auto state = open_note_field(cipher, *r.emotional_state);
      if (!state) {
        st->reset();
        return std::unexpected(state.error());
      }
      r.emotional_state = std::move(*state);
    }
  }
  st->reset();
  return {};
}

}  // namespace

std::vector<std::string> why_texts(const RecallCandidate& c) {
  std::vector<std::string> out;
  if (c.signals_deferred) out = admission_texts(c);
  const std::size_t notes = std::size_t{c.claim_noted} + std::size_t{c.graph_noted};
  assert(c.why_retrieved.size() >= notes && "a lane note without its text");
  const auto written_end = c.why_retrieved.end() - static_cast<std::ptrdiff_t>(notes);
  out.insert(out.end(), c.why_retrieved.begin(), written_end);
  // The lanes in the order they meet the pool, then fusion's notes in the order fusion applies
  // them: each lane reaches a candidate at most once, so its place in the list is its lane's.
  if (c.found_by(RecallLane::FullText)) {
    out.emplace_back("keyword_match");
    if (c.fts_sourced) out.emplace_back("fts_sourced");
  }
  if (c.claim_noted) out.push_back(*written_end);
  if (c.found_by(RecallLane::Valence)) out.emplace_back("valence_match");
  if (c.found_by(RecallLane::Rescue)) out.emplace_back("lexical_rescue");
  if (c.graph_noted) out.push_back(fmt::format("graph-connected via {}", c.why_retrieved.back()));
  if (c.agreement_lanes > 0) out.push_back(fmt::format("multi-lane agreement ({} lanes)", c.agreement_lanes));
  if (c.found_by(RecallLane::KeywordReserve)) out.emplace_back("keyword_reserved");
  return out;
}

RecallResult serve_candidate(RecallCandidate&& c) {
  RecallResult r;
  r.why_retrieved = why_texts(c);
  r.rid = std::move(c.rid);
  r.created_at = c.created_at;
  r.importance = c.importance;
  r.valence = c.valence;
  r.certainty = c.certainty;
  r.score = c.score;
  r.scores = c.scores;
  r.lanes = c.lanes;
  return r;
}

ServedResults serve_pool(VelmoraDB& e, std::vector<RecallCandidate>& pool,
                         const std::unordered_map<std::string, RecallResult>& pack_fields) {
  ServedResults out;
  out.results.reserve(pool.size());
  out.fields_from_row.assign(pool.size(), false);
  e.meta_cache.read([&](const RecordMetaView& map) {
    for (std::size_t pos = 0; pos < pool.size(); ++pos) {
      const auto m = map.find(pool[pos].rid);
      RecallResult& r = out.results.emplace_back(serve_candidate(std::move(pool[pos])));
      if (m == map.end()) {
        // A pack's record: its fields come from the pack, and hydration finds no host row
        // for it, so its text and metadata stay as the pack gave them.
        if (const auto p = pack_fields.find(r.rid); p != pack_fields.end()) {
          r.type = p->second.type;
          r.namespace_ = p->second.namespace_;
          r.domain = p->second.domain;
          r.source = p->second.source;
          r.emotional_state = p->second.emotional_state;
          r.text = p->second.text;
          r.metadata = p->second.metadata;
          continue;
        }
        out.fields_from_row[pos] = true;
        continue;
      }
      r.type = m->second.memory_type;
      r.namespace_ = m->second.namespace_;
      r.domain = m->second.domain;
      r.source = m->second.source;
      r.emotional_state = m->second.emotional_state;
    }
  });
  pool.clear();
  return out;
}

Result<std::vector<std::optional<HydratedRow>>> hydrate_rows(VelmoraDB& e, const std::vector<std::string>& rids) {
  std::vector<std::optional<HydratedRow>> out(rids.size());
  HitWindows first_at;  // each rid's first position
  first_at.reserve(rids.size());
  for (std::size_t pos = 0; pos < rids.size(); ++pos) first_at.emplace(rids[pos], static_cast<std::uint32_t>(pos));
  for (std::size_t begin = 0; begin < rids.size(); begin += kInChunk) {
    const std::size_t n = std::min(kInChunk, rids.size() - begin);
    auto conn = e.read_conn();
    auto stmt = conn->prepare(hydrate_sql(in_list_width(n)));
    if (!stmt) return std::unexpected(stmt.error());
    // The caller's rids outlive the statement, which is reset before this chunk's turn ends.
    for (std::size_t idx = 0; idx < n; ++idx) stmt->bind_view(static_cast<int>(idx + 1), rids[begin + idx]);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The row's rid is only looked up: a view of the column, valid until the next step.
      const std::optional<std::uint32_t> pos = first_at.find(stmt->text_view(0));
      if (!pos) continue;
      std::string text = stmt->text(2);
      std::string meta = stmt->text(3);
      if (const FieldCipher* c = e.cipher_ptr()) {
        auto t = decrypt_text(*c, text);
        if (!t) return std::unexpected(t.error());
        auto m = decrypt_text(*c, meta);
        if (!m) return std::unexpected(m.error());
        text = std::move(*t);
        meta = std::move(*m);
      }
      out[*pos] = HydratedRow{std::move(text), std::move(meta), age_row_at(*stmt, 4)};
    }
  }
  for (std::size_t pos = 0; pos < rids.size(); ++pos)
    if (const std::uint32_t first = *first_at.find(rids[pos]); first != pos) out[pos] = out[first];
  return out;
}

Status hydrate_served(VelmoraDB& e, std::vector<RecallResult>& results, const std::vector<bool>& fields_from_row,
                      HydratedAges& out) {
  out.rids.reserve(results.size());
  for (const RecallResult& r : results) out.rids.push_back(r.rid);
  // The age notes check that no closing-writes pass committed since this read.
  out.ages_seq = e.closing_writes.commit_seq();
  out.ages.assign(results.size(), AgeRow{});
  {
    diag::Span span(kTarget, "hydrate", {diag::f("count", out.rids.size())});
    auto rows = hydrate_rows(e, out.rids);
    if (!rows) return std::unexpected(rows.error());
    for (std::size_t pos = 0; pos < results.size(); ++pos) {
      std::optional<HydratedRow>& row = (*rows)[pos];
      if (!row) continue;
      results[pos].text = std::move(row->text);
      results[pos].metadata = parse_metadata(row->metadata);
      out.ages[pos] = row->age;
    }
    if (std::find(fields_from_row.begin(), fields_from_row.end(), true) != fields_from_row.end()) {
      auto conn = e.read_conn();
      if (Status st = read_record_fields(*conn, e.cipher_ptr(), results, fields_from_row); !st) return st;
    }
  }
  return {};
}

Status compute_best_spans(VelmoraDB& e, std::vector<RecallResult>& results, const std::vector<std::string>& rids,
                          const std::vector<VectorHit>& hits, const std::optional<std::string>& query_text) {
  const std::size_t window = span_window_bytes(e.embedder_window_chars.load());
  // Only a text longer than the window gets a span, and only such a record's chunk hit places
  // it: the read of which records are chunked asks for those alone, and none is made when
  // every text fits the window (as nearly every memory's does).
  std::vector<std::string> long_rids;
  for (std::size_t pos = 0; pos < results.size() && pos < rids.size(); ++pos)
    if (results[pos].text.size() > window) long_rids.push_back(rids[pos]);
  auto chunked = long_rids.empty() ? Result<std::unordered_set<std::string>>{} : chunked_rids(e, long_rids);
  if (!chunked) return std::unexpected(std::move(chunked.error()));
  std::unordered_map<std::string, std::uint32_t> chunk_hits;
  // The hits hold one entry per record, as the attempt's hit windows do.
  for (const VectorHit& h : hits)
    if (chunked->count(h.rid)) chunk_hits.emplace(h.rid, h.chunk_idx);
  compute_best_span(results, chunk_hits, query_text, window);
  return {};
}


}  // namespace velmoradb
