#include "base/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmoradb {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr int kRounds = 7;

// The message word order of each round: the permutation applied round-index times, so the
// message itself never has to be shuffled.
constexpr std::array<std::array<std::uint8_t, 16>, kRounds> make_schedule() {
  std::array<std::array<std::uint8_t, 16>, kRounds> s{};
  for (std::uint8_t word_idx = 0; word_idx < 16; ++word_idx) s[0][word_idx] = word_idx;
  for (int round = 1; round < kRounds; ++round) {
    for (int word_idx = 0; word_idx < 16; ++word_idx) s[round][word_idx] = s[round - 1][kMsgPermutation[word_idx]];
  }
  return s;
}
constexpr auto kSchedule = make_schedule();

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
  }
  return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

inline Words16 load_block(const std::uint8_t* block) {
  Words16 m;
  for (std::size_t word_idx = 0; word_idx < 16; ++word_idx) m[word_idx] = load_le32(block + 4 * word_idx);
  return m;
}

inline void g(Words16& v, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// The full 16-word output of the compression function; the first 8 words are the new
// chaining value, all 16 are root output.
Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 v = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (std::size_t word_idx = 0; word_idx < 8; ++word_idx) {
    v[word_idx] ^= v[word_idx + 8];
    v[word_idx + 8] ^= cv[word_idx];
  }
  return v;
}

Words8 first_half(const Words16& w) { return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}; }

// A node whose compression is still pending: it becomes a chaining value for its parent,
// or, at the top of the tree, the root that produces the output stream.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  [[nodiscard]] Words8 chaining_value() const { return first_half(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t written = 0;
    while (written < out.size()) {
      const Words16 words = compress(cv, block, output_block++, block_len, flags | kRoot);
      std::array<std::uint8_t, 64> bytes;
      for (std::size_t word_idx = 0; word_idx < 16; ++word_idx) {
        store_le32(bytes.data() + 4 * word_idx, words[word_idx]);
      }
      const std::size_t take = std::min(bytes.size(), out.size() - written);
      std::memcpy(out.data() + written, bytes.data(), take);
      written += take;
    }
  }
};

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

Blake3Hasher::Blake3Hasher() { reset(); }

void Blake3Hasher::reset() {
  chunk_cv_ = kIv;
  chunk_counter_ = 0;
  block_.fill(0);
  block_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_len_ = 0;
}

void Blake3Hasher::push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count is a subtree completed by this chunk: merge
  // it into its parent before pushing, so the stack never holds two siblings.
  Words8 merged = cv;
  while ((total_chunks & 1) == 0) {
    merged = parent_output(cv_stack_[--cv_stack_len_], merged).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = merged;
}

void Blake3Hasher::update(ByteView input) {
  const auto compress_non_final = [this](const std::uint8_t* block) {
    const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
    chunk_cv_ = first_half(compress(chunk_cv_, load_block(block), chunk_counter_, kBlockLen, flags));
    ++blocks_compressed_;
  };
  while (!input.empty()) {
    // A full chunk is closed only once more input shows it is not the last one: the last
    // chunk may be the root and must be compressed with different flags.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      Words16 last = load_block(block_.data());
      const Output out{chunk_cv_, last, chunk_counter_, kBlockLen, kChunkEnd};
      const std::uint64_t total = chunk_counter_ + 1;
      push_chunk_cv(out.chaining_value(), total);
      chunk_cv_ = kIv;
      chunk_counter_ = total;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    if (block_len_ == kBlockLen) {
      compress_non_final(block_.data());
      block_len_ = 0;
    }
    // Whole blocks that are certainly not the chunk's last go straight from the input.
    while (block_len_ == 0 && input.size() > kBlockLen && std::size_t{blocks_compressed_} + 1 < kBlocksPerChunk) {
      compress_non_final(input.data());
      input = input.subspan(kBlockLen);
    }
    const std::size_t take = std::min(kBlockLen - block_len_, input.size());
    std::memcpy(block_.data() + block_len_, input.data(), take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    input = input.subspan(take);
  }
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  std::array<std::uint8_t, kBlockLen> padded{};
  std::memcpy(padded.data(), block_.data(), block_len_);
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  Output node{chunk_cv_, load_block(padded.data()), chunk_counter_, block_len_, start | kChunkEnd};
  for (std::size_t level = cv_stack_len_; level > 0; --level) {
    node = parent_output(cv_stack_[level - 1], node.chaining_value());
  }
  node.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

Blake3Digest blake3(ByteView input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::string blake3_hex(ByteView input) {
  const Blake3Digest d = blake3(input);
  return hex_encode(ByteView(d));
}

}  // namespace velmoradb
