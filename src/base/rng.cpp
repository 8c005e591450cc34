/*
 * Produces random numbers along two separate paths. The repeatable path expands one 64-bit seed
 * through splitmix64 into four state words, which next_u64 then scrambles in place on each call.
 * The secure path sends the integer helpers through secure_random_bytes, so they too either get
 * fully random bytes or end the process.
 */
#include "base/rng.hpp"

#include "base/diag.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmoradb {

Xoshiro256pp::Xoshiro256pp(const std::array<std::uint64_t, 4>& state) : s_(state) {
  assert((s_[0] | s_[1] | s_[2] | s_[3]) != 0 && "xoshiro256++ state must not be all zero");
}

Xoshiro256pp Xoshiro256pp::from_seed(std::uint64_t seed) {
  std::array<std::uint64_t, 4> state{};
  // Each call advances the local copy of seed, so the four words differ and the caller's variable
  // stays as it was.
  for (auto& word : state) word = splitmix64_next(seed);
  return Xoshiro256pp(state);
}

std::uint64_t Xoshiro256pp::next_u64() {
  const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

// Dropping 11 of the 64 bits leaves 53, which a double holds exactly. The largest result is
// therefore 1 - 2^-53, and rounding cannot push it up to 1.0.
double Xoshiro256pp::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint64_t splitmix64_next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void secure_random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t piece = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      diag::stderr_line("velmoradb: the secure random generator failed; refusing to continue");
      std::abort();
    }
    done += piece;
  }
}

std::uint32_t secure_random_u32() {
  std::array<std::uint8_t, 4> b{};
  secure_random_bytes(b);
  std::uint32_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

std::uint64_t secure_random_u64() {
  std::array<std::uint8_t, 8> b{};
  secure_random_bytes(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

}  // namespace velmoradb
