// Shared by the fuzz targets: an invariant check that stops the run with a message, so that a
// broken invariant is a crash libFuzzer records as an artifact (not only memory faults are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace velmoradb::fuzz {

// Takes bytes from the front of a fuzz input; empty once the input is used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  [[nodiscard]] std::uint32_t u16() { return std::uint32_t{byte()} | (std::uint32_t{byte()} << 8); }
  [[nodiscard]] std::string_view rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// True when `pos` is not inside a UTF-8 sequence (the end of the text counts as a boundary).
[[nodiscard]] inline bool on_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace velmoradb::fuzz
