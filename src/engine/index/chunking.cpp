#include "engine/index/chunking.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/compression.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/write_rows/stored_rows.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest character boundary at or before `pos` (pos <= text.size()).
std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  while (pos > 0 && pos < text.size() && is_continuation(text[pos])) --pos;
  return pos;
}

// The first character boundary after `pos` (pos < text.size()).
std::size_t next_boundary(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

}  // namespace

// Slices sit on a grid of window starts k * stride, moved back to a character start. With a
// stride of 4 bytes or more every grid step holds a character start, so the starts strictly
// increase; a smaller window (stride 2 or 3) can move two grid starts back to the same
// character, and a window smaller than a character can move a slice's end back to its start.
// Both are mended below by moving forward one character instead, so for every window that
// yields slices: starts on character boundaries and strictly increasing, each slice
// non-empty, each starting no later than the one before it ends (no gap), and the last ending
// at the text's end unless the 16-slice bound was reached.
std::vector<TextSlice> split_at_char_boundaries(std::string_view text, std::size_t window) {
  std::vector<TextSlice> slices;
  const std::size_t len = text.size();
  if (window == 0 || len <= window) return slices;
  const std::size_t overlap = window_overlap(window);
  const std::size_t stride = window_stride(window);
  if (stride >= len) return slices;

  std::size_t prev_end = window;  // the part the record's own vector covers
  std::size_t start = stride;
  while (slices.size() < kMaxChunksPerText) {
    const std::size_t end = std::min(start + window, len);
    const bool last = start + window >= len;
    const std::size_t rest = prev_end > len ? 0 : len - prev_end;
    // A window that would add less than the overlap beyond the previous one is not worth a
    // vector of its own.
    if (!last && end <= prev_end + std::min(rest, overlap)) break;
    std::size_t s = floor_boundary(text, start);
    if (!slices.empty() && s <= slices.back().start) s = next_boundary(text, slices.back().start);
    std::size_t e = last ? len : floor_boundary(text, end);
    if (e <= s) e = next_boundary(text, s);  // a character wider than the window gets a slice of its own
    slices.push_back({s, e});
    if (e >= len) break;
    prev_end = end;
    start += stride;
    if (start >= len) break;
  }
  return slices;
}

std::optional<std::vector<TextSlice>> split_into_windows(const VelmoraDB& engine, std::string_view text) {
  const std::size_t window = engine.embedder_window_chars.load();
  if (window == kWindowUnknown || window == kWindowUnbounded || text.size() <= window) return std::nullopt;
  auto slices = split_at_char_boundaries(text, window);
  if (slices.empty()) return std::nullopt;
  return slices;
}

Result<std::unordered_set<std::string>> chunked_rids(VelmoraDB& engine, const std::vector<std::string>& rids) {
  std::unordered_set<std::string> out;
  if (rids.empty()) return out;
  // Through the statement cache, in lists of a few fixed widths (the unbound slots match
  // nothing): every recall asks, and a statement prepared for each list length would cost
  // more than the read.
  for (std::size_t begin = 0; begin < rids.size(); begin += kInListMaxWidth) {
    const std::size_t n = std::min(kInListMaxWidth, rids.size() - begin);
    auto conn = engine.read_conn();
    auto stmt = conn->prepare("SELECT DISTINCT rid FROM memory_chunks WHERE rid IN (" +
                              in_list_placeholders(in_list_width(n)) + ")");
    if (!stmt) return fail(stmt.error());
    for (std::size_t idx = 0; idx < n; ++idx) stmt->bind_view(static_cast<int>(idx + 1), rids[begin + idx]);
    Status walked = for_each_row(*stmt, [&](const Stmt& row) { out.insert(row.text(0)); });
    if (!walked) return fail(walked.error());
  }
  return out;
}

Status delete_record_chunks(VelmoraDB& engine, std::string_view rid, std::uint64_t seq) {
  std::vector<std::int64_t> chunk_idxs;
  {
    auto writer = engine.lock_writer();
    auto stmt = writer->prepare("SELECT chunk_idx FROM memory_chunks WHERE rid = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, rid);
    Status walked = for_each_row(*stmt, [&](const Stmt& row) { chunk_idxs.push_back(row.int64(0)); });
    if (!walked) return fail(walked.error());
  }
  const auto snap = engine.search_state.load();
  for (const std::int64_t chunk_idx : chunk_idxs) {
    if (snap && snap->index && chunk_idx >= 0) {
      snap->index->tombstone(chunk_vector_key(rid, static_cast<std::uint64_t>(chunk_idx)), seq);
    }
  }
  auto writer = engine.lock_writer();
  auto del = writer->prepare("DELETE FROM memory_chunks WHERE rid = ?1");
  if (!del) return fail(del.error());
  del->bind(1, rid);
  return del->exec();
}

namespace {

struct Candidate {
  std::string rid;
  std::string stored_text;
};

// Chunks one record. Returns the number of chunk vectors written, 0 when the record changed
// since it was read (skipped).
Result<std::uint64_t> rechunk_one(VelmoraDB& engine, const Embedder& embedder, std::size_t dim,
                                  const std::string& rid, const std::string& text,
                                  const std::vector<TextSlice>& slices) {
  std::vector<ChunkVector> pieces;
  pieces.reserve(slices.size());
  for (const TextSlice& s : slices) {
    auto vec = embedder.embed(std::string_view(text).substr(s.start, s.end - s.start));
    if (!vec) return fail(inference_error(std::move(vec.error())));
    if (auto st = check_encoded_vector("rechunk", *vec, dim); !st) return fail(st.error());
    pieces.push_back(ChunkVector{pieces.size() + 1, std::move(*vec)});
  }
  auto chunk_rows = seal_chunk_rows(engine.cipher_ptr(), rid, pieces);
  if (!chunk_rows) return fail(chunk_rows.error());

  auto writer = engine.lock_writer();
  auto txn = Transaction::begin(*writer);
  if (!txn) return fail(txn.error());
  {
    auto reread = writer->prepare(
        "SELECT text FROM memories WHERE rid = ?1 AND consolidation_status = 'active' AND storage_tier = 'hot'");
    if (!reread) return fail(reread.error());
    reread->bind(1, rid);
    auto row = reread->step();
    // A failed read is an error: only a record that is really gone or moved is skipped.
    if (!row) return fail(row.error());
    if (!*row) return 0;  // gone or moved meanwhile: skip
    auto now_text = decrypt_text_field(engine.cipher_ptr(), reread->text(0));
    if (!now_text) return fail(now_text.error());
    if (*now_text != text) return 0;  // edited meanwhile: the slices describe an old text
  }
  if (auto st = insert_chunk_rows(writer, rid, *chunk_rows, ExistingChunk::Replace); !st) return fail(st.error());
  if (auto st = txn->commit(); !st) return fail(st.error());
  return static_cast<std::uint64_t>(chunk_rows->size());
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> rechunk_long_records(VelmoraDB& engine) {
  const std::size_t window = engine.embedder_window_chars.load();
  if (window == kWindowUnknown || window == kWindowUnbounded) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  const auto snap = engine.search_state.load();
  if (!snap || !snap->embedder) return fail(err::no_embedder());
  const EmbedderHandle embedder = snap->embedder;
  const std::uint64_t generation = snap->generation;
  const std::size_t dim = snap->dim;

  std::vector<Candidate> candidates;
  {
    auto writer = engine.lock_writer();
    auto stmt = writer->prepare(
        "SELECT m.rid, m.text FROM memories m WHERE m.consolidation_status = 'active' AND m.storage_tier = 'hot' "
        "AND m.embedding IS NOT NULL AND NOT EXISTS (SELECT 1 FROM memory_chunks c WHERE c.rid = m.rid) "
        "ORDER BY m.rid");
    if (!stmt) return fail(stmt.error());
    Status walked = for_each_row(*stmt, [&](const Stmt& row) { candidates.push_back({row.text(0), row.text(1)}); });
    if (!walked) return fail(walked.error());
  }

  std::uint64_t records = 0, vectors = 0;
  for (const Candidate& c : candidates) {
    auto text = decrypt_text_field(engine.cipher_ptr(), c.stored_text);
    if (!text) return fail(text.error());
    const auto slices = split_at_char_boundaries(*text, window);
    if (slices.empty()) continue;
    // A new generation means a reembed swapped the space: vectors from the kept embedder
    // would no longer belong to the index.
    if (engine.search_state.load()->generation != generation) break;
    auto written = rechunk_one(engine, *embedder, dim, c.rid, *text, slices);
    if (!written) return fail(written.error());
    if (*written > 0) {
      ++records;
      vectors += *written;
    }
  }
  if (records > 0) {
    if (auto st = update_vec_index(engine); !st) return fail(st.error());
  }
  return std::pair<std::uint64_t, std::uint64_t>{records, vectors};
}

}  // namespace velmoradb
