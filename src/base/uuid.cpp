#include "base/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/codec.hpp"
#include "base/rng.hpp"

namespace velmoradb {

namespace {

constexpr std::uint64_t kMaxUnixMs = (std::uint64_t{1} << 48) - 1;
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

// A new millisecond's counter starts at a random point in the lower half of its range, so
// it is unpredictable yet has at least 2^41 increments before it must borrow a millisecond.
std::uint64_t random_counter_seed() { return secure_random_u64() & (kCounterMax >> 1); }

// Offsets of the four hyphens in the 36-character text form, ascending.
constexpr std::size_t kHyphenPos[] = {8, 13, 18, 23};

constexpr bool is_hyphen_pos(std::size_t pos) { return std::ranges::find(kHyphenPos, pos) != std::end(kHyphenPos); }

}  // namespace

std::string uuid_to_string(const Uuid& id) {
  std::string out = hex_encode(ByteView(id.bytes));
  // Ascending, so each insert lands at its final offset.
  for (const std::size_t pos : kHyphenPos) out.insert(pos, 1, '-');
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (!is_hyphen_pos(pos)) digits.push_back(text[pos]);
    else if (text[pos] != '-') return std::nullopt;
  }
  const auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  Uuid id;
  std::ranges::copy(*bytes, id.bytes.begin());
  return id;
}

Uuid make_uuid_v7(std::uint64_t unix_ms, std::uint16_t rand_a, std::uint64_t rand_b) {
  Uuid id;
  unix_ms &= kMaxUnixMs;
  for (int k = 0; k < 6; ++k) id.bytes[k] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * k));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((rand_a >> 8) & 0x0F));
  id.bytes[7] = static_cast<std::uint8_t>(rand_a);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((rand_b >> 56) & 0x3F));
  for (int k = 1; k < 8; ++k) id.bytes[8 + k] = static_cast<std::uint8_t>(rand_b >> (56 - 8 * k));
  return id;
}

std::uint64_t uuid_unix_ms(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int k = 0; k < 6; ++k) ms = (ms << 8) | id.bytes[k];
  return ms;
}

int uuid_version(const Uuid& id) { return id.bytes[6] >> 4; }
int uuid_variant(const Uuid& id) { return id.bytes[8] >> 6; }

Uuid UuidV7Generator::next() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return next_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

Uuid UuidV7Generator::next_at(std::uint64_t unix_ms) {
  unix_ms = std::min(unix_ms, kMaxUnixMs);
  const std::uint32_t tail = secure_random_u32();
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mu_);
    if (!started_ || unix_ms > last_ms_) {
      started_ = true;
      last_ms_ = unix_ms;
      counter_ = random_counter_seed();
    } else if (counter_ < kCounterMax) {
      ++counter_;
    } else {
      // Out of counter values in this millisecond: borrow the next one. At the 48-bit
      // ceiling (year 10889) there is nothing left to borrow; wrapping the counter is the
      // least bad outcome.
      if (last_ms_ < kMaxUnixMs) ++last_ms_;
      counter_ = random_counter_seed();
    }
    ms = last_ms_;
    counter = counter_;
  }
  const auto rand_a = static_cast<std::uint16_t>(counter >> 30);
  const std::uint64_t rand_b = ((counter & ((std::uint64_t{1} << 30) - 1)) << 32) | tail;
  return make_uuid_v7(ms, rand_a, rand_b);
}

void UuidV7Generator::set_state_for_test(std::uint64_t last_ms, std::uint64_t counter) {
  std::lock_guard lock(mu_);
  started_ = true;
  last_ms_ = last_ms;
  counter_ = counter & kCounterMax;
}

std::string new_uuid_v7() {
  static UuidV7Generator generator;
  return uuid_to_string(generator.next());
}

}  // namespace velmoradb
