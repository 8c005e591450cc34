// The stored forms of a record: its text, metadata and vector blob as the `memories` row holds
// them (sealed on an encrypted store), the op-log hash of its vector, and the rows of its window
// chunks in `memory_chunks`. Every route that writes a record row or its chunks (the record
// routes, the queued-record drain, the apply functions of record and correct) stores them
// through these, so the stored form has one definition.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace velmoradb {

class FieldCipher;
class WriterGuard;

// One window chunk of a long text: its 1-based index and its vector.
struct ChunkVector {
  std::uint64_t chunk_idx = 0;
  std::vector<float> vector;
};

// BLAKE3-256 of an embedding blob (embedding_to_blob, before sealing): the op-log
// embedding_hash.
[[nodiscard]] std::vector<std::uint8_t> embedding_hash_of(ByteView blob);

// The stored forms of a record's text, metadata (compact JSON) and vector blob: sealed on an
// encrypted store, as they are otherwise. Serialization, Encryption.
struct StoredRecordFields {
  std::string text;
  std::string metadata;
  Bytes blob;
};
[[nodiscard]] Result<StoredRecordFields> stored_record_fields(const FieldCipher* cipher, std::string_view text,
                                                              const nlohmann::json& metadata, ByteView blob);

// One chunk row ready to store: its vector-index key (rid#c<idx>), index and blob (sealed on
// an encrypted store).
struct StoredChunk {
  std::string key;
  std::uint64_t chunk_idx = 0;
  Bytes blob;
};
[[nodiscard]] Result<std::vector<StoredChunk>> seal_chunk_rows(const FieldCipher* cipher, std::string_view rid,
                                                               std::span<const ChunkVector> chunks);
// What a chunk insert does with a (rid, chunk_idx) already stored: fail (a new record has no
// chunks yet), or replace it (a repeated drain, a re-slicing of the text).
enum class ExistingChunk : std::uint8_t { Fail = 0, Replace = 1 };
// Inserts the chunk rows in order under the caller's writer guard. Database on failure.
[[nodiscard]] Status insert_chunk_rows(WriterGuard& w, std::string_view rid, std::span<const StoredChunk> chunks,
                                       ExistingChunk existing);
// Replaces every chunk row of `rid` with `chunks` under the caller's writer guard (inside its
// transaction, so that a failure part way leaves the old rows): the rows stored before are
// deleted, the new ones inserted in order. The chunk_idx of each row deleted, in no particular
// order (the vector index still holds their keys). Database.
[[nodiscard]] Result<std::vector<std::uint64_t>> replace_chunk_rows(WriterGuard& w, std::string_view rid,
                                                                    std::span<const StoredChunk> chunks);

}  // namespace velmoradb
