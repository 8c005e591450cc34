// File helpers shared by the embedder tests: whole-file reads and writes, and the
// Zstandard-compressed fixtures (tokenizer files, parity vectors) read back as text.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb::embedder_test_support {

// The whole file as bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Replaces the file with exactly `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The decompressed contents of a .zst fixture. A damaged fixture fails the calling test here
// rather than surfacing later as a puzzling parse error on truncated text.
inline std::string read_zst(const std::filesystem::path& path) {
  const std::string src = read_file(path);
  std::string out;
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::vector<char> buf(1 << 16);
  // A full output buffer may leave decoded bytes inside the stream after the last input byte
  // is consumed, so the loop also runs until a call returns with room to spare.
  bool output_full = false;
  while (in.pos < in.size || output_full) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << path << ": " << ZSTD_getErrorName(rc);
      break;
    }
    out.append(buf.data(), o.pos);
    output_full = o.pos == o.size;
  }
  ZSTD_freeDStream(ds);
  return out;
}

}  // namespace velmoradb::embedder_test_support
