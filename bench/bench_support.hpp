// Small pieces the benchmark programs share: failing loudly, reading a whole file, fixed vectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmoradb::bench {

// Prints "<program>: <what>" to stderr and ends the program with status 1.
[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The whole file, or the program ends with "cannot read <path>".
inline std::string slurp(const char* program, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(program, std::string("cannot read ") + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A fixed pseudo-random vector of `dim` values in [-0.5, 0.5) for item `n` (splitmix-style steps
// from a seed of n): the same n always gives the same vector, different n practically never.
inline std::vector<float> pseudo_random_vector(int n, std::size_t dim) {
  std::vector<float> v(dim);
  std::uint64_t h = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(n + 1);
  for (float& x : v) {
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    x = static_cast<float>(static_cast<double>(h >> 11) / 9007199254740992.0) - 0.5f;
  }
  return v;
}

}  // namespace velmoradb::bench
