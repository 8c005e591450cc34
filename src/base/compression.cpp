#include "base/compression.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velmoradb {

namespace {

constexpr int kLevel = 3;
constexpr std::size_t kCompressOutChunk = 32768;
// The decoder's recommended input piece: the largest block (128 KiB) plus its 3-byte header.
constexpr std::size_t kDecompressInChunk = 131075;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

EngineError compress_failed(std::string_view why) {
  return err::serialization(fmt::format("zstd compression failed: {}", why));
}
EngineError decompress_failed(std::string_view why) {
  return err::serialization(fmt::format("zstd decompression failed: {}", why));
}

// Level 3 frames of inputs above 256 KiB use a 2 MiB window whatever their size.
constexpr int kLevel3WindowLog = 21;

// The window log that lets every frame we write of up to `max_bytes` decode, and no more:
// a forged header asking for a larger window is refused before anything is allocated.
int window_log_for(std::size_t max_bytes) {
  const int fits = max_bytes <= 1 ? 0 : static_cast<int>(std::bit_width(max_bytes - 1));
  const int want = std::max(fits, kLevel3WindowLog);
  const ZSTD_bounds b = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  return std::clamp(want, b.lowerBound, b.upperBound);
}

}  // namespace

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t value_idx = 0; value_idx < values.size(); ++value_idx) {
      const auto bits = std::bit_cast<std::uint32_t>(values[value_idx]);
      for (int k = 0; k < 4; ++k) out[value_idx * 4 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
  }
  return out;
}

std::vector<float> embedding_from_blob(std::span<const std::uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * 4);
  } else {
    for (std::size_t value_idx = 0; value_idx < out.size(); ++value_idx) {
      std::uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= std::uint32_t{blob[value_idx * 4 + k]} << (8 * k);
      out[value_idx] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> compress_embedding(std::span<const float> values) {
  const std::vector<std::uint8_t> blob = embedding_to_blob(values);
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail(compress_failed("out of memory"));
  const std::size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
  if (ZSTD_isError(set)) return fail(compress_failed(ZSTD_getErrorName(set)));

  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(kCompressOutChunk);
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  std::size_t remaining = 0;
  do {
    ZSTD_outBuffer piece{chunk.data(), chunk.size(), 0};
    remaining = ZSTD_compressStream2(cctx.get(), &piece, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return fail(compress_failed(ZSTD_getErrorName(remaining)));
    out.insert(out.end(), chunk.data(), chunk.data() + piece.pos);
  } while (remaining != 0);
  return out;
}

Result<std::vector<float>> decompress_embedding(std::span<const std::uint8_t> compressed, std::size_t max_bytes) {
  if (compressed.empty()) return fail(decompress_failed("empty input"));
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail(decompress_failed("out of memory"));
  const std::size_t set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window_log_for(max_bytes));
  if (ZSTD_isError(set)) return fail(decompress_failed(ZSTD_getErrorName(set)));

  std::vector<std::uint8_t> blob;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  // Non-zero while a frame is still open: input that ends then is truncated.
  std::size_t frame_open = 1;
  std::size_t offset = 0;
  while (offset < compressed.size()) {
    const std::size_t piece_len = std::min(kDecompressInChunk, compressed.size() - offset);
    ZSTD_inBuffer in{compressed.data() + offset, piece_len, 0};
    offset += piece_len;
    // The decoder may stop short of a full output buffer while it still holds decoded
    // bytes, so keep calling while a frame is open and the last call made progress.
    std::size_t produced = 0;
    do {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      frame_open = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(frame_open)) return fail(decompress_failed(ZSTD_getErrorName(frame_open)));
      if (out.pos > max_bytes - blob.size()) {
        return fail(decompress_failed(fmt::format("output exceeds {} bytes", max_bytes)));
      }
      blob.insert(blob.end(), chunk.data(), chunk.data() + out.pos);
      produced = out.pos;
    } while (in.pos < in.size || (frame_open != 0 && produced > 0));
  }
  if (frame_open != 0) return fail(decompress_failed("input ends inside a frame"));
  return embedding_from_blob(blob);
}

}  // namespace velmoradb
