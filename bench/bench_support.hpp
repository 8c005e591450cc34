// Small pieces the benchmark programs share: failing loudly and reading a whole file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace velmoradb::bench
