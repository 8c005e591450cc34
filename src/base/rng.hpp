// Random numbers of two sorts, never to be mixed up:
//  - Xoshiro256pp: a fast, seedable, reproducible generator for draws that need no secrecy
//    (HNSW level draws, sampling). Not for keys, nonces or identifiers.
//  - secure_random_*: the operating system's CSPRNG through OpenSSL, for keys, nonces and
//    the random bits of identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmoradb {

// xoshiro256++ 1.0. A value type: copying it forks the stream. Not thread-safe; give each
// thread its own instance.
class Xoshiro256pp {
 public:
  // The state must not be all zero (the generator would only ever return 0); asserted.
  explicit Xoshiro256pp(const std::array<std::uint64_t, 4>& state);
  // The reference seeding: the four state words are the first four outputs of splitmix64
  // started at `seed`. Every seed, 0 included, gives a usable state.
  [[nodiscard]] static Xoshiro256pp from_seed(std::uint64_t seed);

  std::uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of next_u64() scaled by 2^-53.
  double next_f64();

  [[nodiscard]] const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 4> s_;
};

// One splitmix64 step: advances `state` and returns the next output.
std::uint64_t splitmix64_next(std::uint64_t& state);

// Fills `out` from OpenSSL's CSPRNG (per-thread DRBGs seeded from the operating system);
// safe on any thread. A failure of the generator means the process cannot make keys or
// nonces safely, and there is no weaker source to fall back to, so it aborts the process
// with a message on stderr instead of returning predictable bytes.
void secure_random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] std::uint32_t secure_random_u32();
[[nodiscard]] std::uint64_t secure_random_u64();

}  // namespace velmoradb
