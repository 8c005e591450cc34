// Subword tokenizer for tokenizer.json files of the common formats: normalisers (BERT,
// NFC/NFD/NFKC/NFKD, Lowercase, Strip, StripAccents, Replace, Prepend, Sequence),
// pre-tokenisers (BertPreTokenizer, Whitespace, WhitespaceSplit, Metaspace, ByteLevel,
// Split, Punctuation, Digits, Sequence), models (WordPiece, BPE, Unigram, WordLevel), added
// tokens, the template/BERT/RoBERTa post-processors, truncation and padding.
//
// What must stay true: for the same file the ids equal those of the reference tokenizer
// library, byte for byte; the parity fixtures under tests/data pin that. Offsets are not
// tracked: nothing in the engine needs them.
//
// Thread safety: a loaded Tokenizer is immutable; every encode is const and may run on any
// number of threads at once. Copies share the loaded tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb {

// Load failures carry a display text only; callers add their own prefix.
template <class T>
using TokResult = std::expected<T, std::string>;

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint8_t> attention_mask;
  std::vector<std::uint8_t> special_tokens_mask;
};

struct TruncationParams {
  std::size_t max_length = 512;
  bool left = false;  // drop from the start instead of the end
};

struct PaddingParams {
  std::optional<std::size_t> fixed;  // absent: pad a batch to its longest encoding
  std::optional<std::size_t> multiple_of;
  bool left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

// The longest encoding a tokenizer file may ask for (truncation max_length, stride, padding
// Fixed and pad_to_multiple_of), and the longest padding encode produces: far beyond any
// model's context, small enough that no file can make the encoder allocate gigabytes.
inline constexpr std::size_t kMaxEncodingLength = std::size_t{1} << 20;

class Tokenizer {
 public:
  // Refuses, with a text naming the problem: a token id that is not an integer in the u32
  // range or is not below the number of entries (vocabulary plus added tokens), and a length
  // above kMaxEncodingLength. Never throws.
  static TokResult<Tokenizer> from_json(std::string_view json_text);
  static TokResult<Tokenizer> from_file(const std::filesystem::path& path);

  // Full pipeline with the file's (or the set) truncation and fixed padding. Fails when the
  // padding would exceed kMaxEncodingLength tokens or memory runs out; never throws.
  [[nodiscard]] TokResult<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  // As encode, then padding to the batch's longest encoding when padding is by batch.
  [[nodiscard]] TokResult<std::vector<Encoding>> encode_batch(std::span<const std::string> texts,
                                                              bool add_special_tokens = true) const;
  // The model's ids without special tokens, truncation or padding, stopping once
  // `max_tokens` ids are produced: input past that point is not tokenised. Appends to out.
  // Fails (out then holds what was appended before the failure) when memory runs out on an
  // enormous input; never throws.
  [[nodiscard]] TokResult<void> encode_ids(std::string_view text, std::size_t max_tokens,
                                           std::vector<std::uint32_t>& out) const;

  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  [[nodiscard]] std::optional<std::string> id_to_token(std::uint32_t id) const;
  // Vocabulary size including added tokens (the largest id + 1).
  [[nodiscard]] std::size_t vocab_size() const;
  // The model's unknown token id, when it has one.
  [[nodiscard]] std::optional<std::uint32_t> unk_id() const;

  void set_truncation(std::optional<TruncationParams> t);
  void set_padding(std::optional<PaddingParams> p);
  [[nodiscard]] const std::optional<TruncationParams>& truncation() const { return truncation_; }
  [[nodiscard]] const std::optional<PaddingParams>& padding() const { return padding_; }

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  // encode without the catch: may throw std::bad_alloc.
  [[nodiscard]] TokResult<Encoding> encode_unchecked(std::string_view text, bool add_special_tokens) const;
  std::shared_ptr<const Impl> impl_;
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
};

}  // namespace velmoradb
