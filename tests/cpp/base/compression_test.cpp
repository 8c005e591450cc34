/*
 * Checks how float vectors become bytes, both as a plain blob and as a zstd-compressed one, and
 * how damaged or oversized input is refused. Values are compared by bit pattern where NaNs or
 * signed zeros occur. Some tests inspect the compressed bytes directly or build frames by hand, so
 * they depend on the zstd frame format as well as on the functions under test. The vectors come
 * from a fixed seed, which keeps a failure repeatable.
 */
#include "base/compression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/rng.hpp"

namespace velmoradb {
namespace {

using Blob = std::vector<std::uint8_t>;

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Awkward values whose bit patterns a lossy or value-based conversion would change.
std::vector<float> awkward_vector(std::size_t dim) {
  const float specials[] = {
      -0.0f,
      std::bit_cast<float>(0x7fc00001u),  // quiet NaN with a payload
      std::bit_cast<float>(0xffa00000u),  // negative signalling-pattern NaN
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::max(),
      1.0f,
  };
  std::vector<float> v(dim);
  Xoshiro256pp rng = Xoshiro256pp::from_seed(7);
  for (std::size_t value_idx = 0; value_idx < dim; ++value_idx) {
    // The special values fill the first positions and random ones the rest. A dimension below 8
    // therefore gets only the first few: dimension 1 is just -0.0, dimension 3 adds the two NaNs.
    v[value_idx] = value_idx < std::size(specials) ? specials[value_idx]
                                                   : static_cast<float>(rng.next_f64() * 2.0 - 1.0);
  }
  return v;
}

Blob compress_or_die(const std::vector<float>& v) {
  auto c = compress_embedding(v);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function without
  // a value and so need a void one. On failure the test is marked failed and goes on with an empty
  // blob.
  EXPECT_TRUE(c.has_value());
  return c.value_or(Blob{});
}

TEST(EmbeddingBlob, LittleEndianLayoutAndBitExactRoundTrip) {
  const std::vector<float> v = awkward_vector(64);
  const Blob blob = embedding_to_blob(v);
  ASSERT_EQ(blob.size(), 256u);
  EXPECT_EQ(bits_of(embedding_from_blob(blob)), bits_of(v));

  const Blob one = embedding_to_blob(std::vector<float>{1.0f, -2.5f});
  // Low byte first: 1.0f is 0x3f800000 and is stored as 00 00 80 3f, and -2.5f is 0xc0200000,
  // stored as 00 00 20 c0.
  EXPECT_EQ(one, (Blob{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));

  EXPECT_TRUE(embedding_to_blob(std::vector<float>{}).empty());
  EXPECT_TRUE(embedding_from_blob(Blob{}).empty());
}

TEST(EmbeddingBlob, TrailingPartialValueIsIgnored) {
  Blob blob = embedding_to_blob(std::vector<float>{1.0f, 2.0f});
  blob.push_back(0xAB);
  blob.push_back(0xCD);
  // 10 bytes hold two whole floats and 2 bytes over; the 3-byte blob below holds no whole float
  // and gives an empty vector.
  ASSERT_EQ(blob.size(), 10u);
  EXPECT_EQ(embedding_from_blob(blob), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(embedding_from_blob(Blob{1, 2, 3}).empty());
}

TEST(ColdBlob, OneFrameRoundTripsBitForBit) {
  // Dimension 0 still has to produce a real frame. 100000 floats are 400000 bytes, more than the
  // 128 KiB a zstd block can hold, so that frame spans several blocks.
  for (std::size_t dim : {0u, 1u, 3u, 64u, 384u, 100000u}) {
    SCOPED_TRACE(dim);
    const std::vector<float> v = awkward_vector(dim);
    const Blob c = compress_or_die(v);
    // Must stop the test when it fails, since the next line reads four bytes from the start.
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(Blob(c.begin(), c.begin() + 4), (Blob{0x28, 0xB5, 0x2F, 0xFD}));
    // Exactly one frame and nothing after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(c.data(), c.size()), c.size());
    // The frame header has to declare the uncompressed size, 4 bytes per float; for a frame
    // without it zstd returns a special value that does not match.
    EXPECT_EQ(ZSTD_getFrameContentSize(c.data(), c.size()), dim * 4);
    auto back = decompress_embedding(c);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(bits_of(*back), bits_of(v));
  }
}

TEST(ColdBlob, ConcatenatedAndSkippableFramesDecodeToTheConcatenation) {
  const std::vector<float> a = {1.0f, 2.0f, 3.0f};
  const std::vector<float> b = {-4.0f, 5.5f};
  Blob both = compress_or_die(a);
  // A skippable frame: magic 0x184D2A50, 4-byte little-endian length, payload.
  const Blob skippable = {0x50, 0x2A, 0x4D, 0x18, 0x03, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE};
  // The length field says 3, matching the three 0xEE bytes, so the decoder lands exactly on the
  // next frame. The skipped frame adds nothing to the five floats expected.
  both.insert(both.end(), skippable.begin(), skippable.end());
  const Blob cb = compress_or_die(b);
  both.insert(both.end(), cb.begin(), cb.end());
  auto back = decompress_embedding(both);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, (std::vector<float>{1.0f, 2.0f, 3.0f, -4.0f, 5.5f}));
}

TEST(ColdBlob, DamagedInputIsASerializationError) {
  const Blob good = compress_or_die(awkward_vector(384));
  Blob bad_magic = good;
  bad_magic[0] ^= 0xFF;
  Blob trailing_garbage = good;
  trailing_garbage.push_back(0x00);
  trailing_garbage.push_back(0x01);

  struct Case {
    const char* name;
    Blob in;
  };
  // Empty input is an error here, although a plain blob may be empty: a compressed empty vector is
  // still a frame. The plain blob starts with -0.0, bytes 00 00 00 80, which is not the zstd
  // magic.
  const Case cases[] = {
      {"empty", {}},
      {"bad_magic", bad_magic},
      {"plain_blob", embedding_to_blob(awkward_vector(16))},
      {"trailing_garbage", trailing_garbage},
      {"magic_only", {0x28, 0xB5, 0x2F, 0xFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress_embedding(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
    // Only the prefix is fixed, so the detail after it may differ from case to case.
    EXPECT_TRUE(r.error().message.starts_with("serialization error: zstd decompression failed: "))
        << r.error().message;
  }
}

TEST(ColdBlob, EveryTruncationIsRefused) {
  const Blob good = compress_or_die(awkward_vector(97));
  // Starts at 1 because empty input is covered above, and stops one byte short of the whole frame.
  // A decoder that returned the part it had managed to decode would fail here.
  for (std::size_t len = 1; len < good.size(); ++len) {
    auto r = decompress_embedding(std::span(good.data(), len));
    ASSERT_FALSE(r.has_value()) << "prefix of " << len << " bytes decoded";
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
  }
}

TEST(ColdBlob, OutputIsCapped) {
  // 4 MiB of zeros compresses to a few hundred bytes: a small input must not expand past the cap.
  const std::vector<float> zeros(1 << 20, 0.0f);
  const Blob c = compress_or_die(zeros);
  ASSERT_LT(c.size(), 4096u);
  // The cap counts bytes, not floats: 2^20 floats are 4194304 bytes, four times the cap of
  // 1048576.
  auto capped = decompress_embedding(c, 1 << 20);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "serialization error: zstd decompression failed: output exceeds 1048576 bytes");
  // Within the default cap it decodes whole: run-length blocks leave the decoder holding
  // output between calls, which a loop that stops on a part-filled buffer would lose.
  auto whole = decompress_embedding(c);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, zeros);

  // A forged header declaring a single-segment frame of 2^40 bytes: refused from the header,
  // before any window is allocated.
  Blob forged = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  // Appends the declared size as 8 little-endian bytes; 2^40 sets byte 5 to 0x01 and leaves the
  // others 0. The descriptor 0xE0 announces this layout: its top two bits select an 8-byte size
  // and the next one marks a single segment.
  for (int k = 0; k < 8; ++k) forged.push_back(static_cast<std::uint8_t>((std::uint64_t{1} << 40) >> (8 * k)));
  // A block header for a last, raw block of length 0, so the frame is complete in form but carries
  // none of the bytes it declares.
  forged.insert(forged.end(), {0x01, 0x00, 0x00});
  auto r = decompress_embedding(forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
}

}  // namespace
}  // namespace velmoradb
