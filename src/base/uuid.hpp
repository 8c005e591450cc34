// UUID version 7 identifiers (record ids, op ids, and the ids of claims, triggers, links,
// sessions ...), written as 36-character lower-case hyphenated text so that ordering ids as
// text follows creation order.
//
// Layout (big-endian): 48-bit Unix time in milliseconds | version 7 (4 bits) | rand_a (12) |
// variant 0b10 (2) | rand_b (62). Monotonicity: rand_a and the top 30 bits of rand_b hold a
// 42-bit counter, freshly seeded at random (top bit clear, leaving room to count) at each new
// millisecond and incremented for every further id within it; the low 32 bits of rand_b are
// fresh random bits per id. When the clock stalls or steps back, the last timestamp is kept
// and the counter keeps counting; a counter that runs out moves the timestamp on by one
// millisecond. So every id a generator hands out sorts strictly after the one before it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmoradb {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

// Lower-case 8-4-4-4-12 text.
[[nodiscard]] std::string uuid_to_string(const Uuid& id);
// Accepts the 36-character hyphenated form in either case; nothing else.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

// Assembles a version 7 id from its fields; bits above each field's width are dropped.
[[nodiscard]] Uuid make_uuid_v7(std::uint64_t unix_ms, std::uint16_t rand_a, std::uint64_t rand_b);
[[nodiscard]] std::uint64_t uuid_unix_ms(const Uuid& id);
[[nodiscard]] int uuid_version(const Uuid& id);
// The two variant bits (0b10 for RFC 9562 ids).
[[nodiscard]] int uuid_variant(const Uuid& id);

// A monotonic generator. Thread-safe: one mutex guards the last timestamp and the counter.
// Random bits come from the OS CSPRNG (secure_random_bytes).
class UuidV7Generator {
 public:
  // Reads the system wall clock. Identifiers deliberately do not follow the engine clock's
  // test override: they must stay unique and ordered across every store in the process.
  [[nodiscard]] Uuid next();
  // The same with the caller's notion of now.
  [[nodiscard]] Uuid next_at(std::uint64_t unix_ms);

  // Test hook: sets the last timestamp and counter, e.g. to show the counter overflowing.
  void set_state_for_test(std::uint64_t last_ms, std::uint64_t counter);

 private:
  std::mutex mu_;  // guards last_ms_ and counter_
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  bool started_ = false;
};

// A fresh id from the process-wide generator, as text. Thread-safe.
[[nodiscard]] std::string new_uuid_v7();

}  // namespace velmoradb
