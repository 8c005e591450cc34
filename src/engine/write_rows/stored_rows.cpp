/*
 * Turns a record's plain values into the forms its tables hold and writes its chunk rows. Sealing
 * and SQL are separate steps: seal_chunk_rows never touches the database, and insert_chunk_rows or
 * replace_chunk_rows then store its rows under the writer guard. The first error ends a function
 * and is handed up. Nothing here opens or rolls back a transaction, so rows written before a
 * failure are the caller's to undo.
 */
#include "engine/write_rows/stored_rows.hpp"

#include <utility>

#include "base/blake3.hpp"
#include "base/sqlite.hpp"
#include "engine/store/sealing.hpp"
#include "engine/store/writer_guard.hpp"
#include "engine/write_rows/oplog.hpp"
#include "base/compression.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

std::vector<std::uint8_t> embedding_hash_of(ByteView blob) {
  const Blake3Digest d = blake3(blob);
  return {d.begin(), d.end()};
}

Result<StoredRecordFields> stored_record_fields(const FieldCipher* cipher, std::string_view text,
                                                const nlohmann::json& metadata, ByteView blob) {
  // Serialised before sealing because the cipher works on text; the canonical form gives equal
  // metadata one spelling.
  auto metadata_text = canonical_json(metadata);
  if (!metadata_text) return fail(std::move(metadata_text.error()));
  auto stored_text = encrypt_text_field(cipher, text);
  if (!stored_text) return fail(std::move(stored_text.error()));
  auto stored_metadata = encrypt_text_field(cipher, *metadata_text);
  if (!stored_metadata) return fail(std::move(stored_metadata.error()));
  auto stored_blob = encrypt_blob_field(cipher, blob);
  if (!stored_blob) return fail(std::move(stored_blob.error()));
  return StoredRecordFields{std::move(*stored_text), std::move(*stored_metadata), std::move(*stored_blob)};
}

Result<std::vector<StoredChunk>> seal_chunk_rows(const FieldCipher* cipher, std::string_view rid,
                                                 std::span<const ChunkVector> chunks) {
  std::vector<StoredChunk> out;
  out.reserve(chunks.size());
  for (const ChunkVector& c : chunks) {
    auto blob = encrypt_blob_field(cipher, embedding_to_blob(c.vector));
    if (!blob) return fail(std::move(blob.error()));
    // The key is built from rid and index in the clear; only the vector's blob goes through the
    // cipher.
    out.push_back(StoredChunk{chunk_vector_key(rid, c.chunk_idx), c.chunk_idx, std::move(*blob)});
  }
  return out;
}

Status insert_chunk_rows(WriterGuard& w, std::string_view rid, std::span<const StoredChunk> chunks,
                         ExistingChunk existing) {
  Connection& conn = *w;
  const char* sql = existing == ExistingChunk::Replace
                        ? "INSERT OR REPLACE INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)"
                        : "INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)";
  for (const StoredChunk& c : chunks) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, rid).bind(2, c.chunk_idx).bind_blob(3, c.blob);
    if (auto s = st->exec(); !s) return s;
  }
  return {};
}

Result<std::vector<std::uint64_t>> replace_chunk_rows(WriterGuard& w, std::string_view rid,
                                                      std::span<const StoredChunk> chunks) {
  Connection& conn = *w;
  std::vector<std::uint64_t> prior;
  {
    // The indices are read first because the delete would lose them. The enclosing block ends the
    // read statement before the delete is prepared.
    auto st = conn.prepare("SELECT chunk_idx FROM memory_chunks WHERE rid = ?1");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    Status walked =
        for_each_row(*st, [&](const Stmt& row) { prior.push_back(static_cast<std::uint64_t>(row.int64(0))); });
    if (!walked) return fail(walked.error());
  }
  auto del = conn.prepare("DELETE FROM memory_chunks WHERE rid = ?1");
  if (!del) return fail(del.error());
  del->bind(1, rid);
  if (auto s = del->exec(); !s) return fail(s.error());
  // Fail mode fits here: the delete has cleared the rid, so a conflict can only mean that `chunks`
  // holds one chunk_idx twice.
  if (auto s = insert_chunk_rows(w, rid, chunks, ExistingChunk::Fail); !s) return fail(s.error());
  return prior;
}

}  // namespace velmoradb
