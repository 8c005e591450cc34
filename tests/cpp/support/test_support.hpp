// Small fixtures shared by the C++ tests: result rows as text, an in-memory store with the base
// schema, a fixed engine clock, a scoped environment variable and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/schema.hpp"

namespace velmoradb::testing_support {

// Every row of `sql`, its columns joined with "|" and NULL written as "NULL".
inline std::vector<std::string> sql_rows(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = c.prepare_uncached(sql);
  EXPECT_TRUE(stmt) << sql << "\n" << stmt.error().message;
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().message;
    if (!row || !*row) break;
    std::string line;
    for (int col = 0; col < stmt->column_count(); ++col) {
      if (col > 0) line += "|";
      line += stmt->is_null(col) ? std::string("NULL") : stmt->text(col);
    }
    out.push_back(line);
  }
  return out;
}

// An in-memory store with the base schema, foreign keys enforced as on the engine's writer.
inline Connection schema_store() {
  auto c = Connection::open_rw(":memory:");
  EXPECT_TRUE(c) << c.error().message;
  auto st = c->exec("PRAGMA foreign_keys=ON;");
  EXPECT_TRUE(st) << st.error().message;
  st = c->exec(base_schema());
  EXPECT_TRUE(st) << st.error().message;
  return std::move(*c);
}

// Holds the engine's wall clock at `t` seconds for its lifetime.
class FixedClock {
 public:
  explicit FixedClock(double t) { set_clock_for_test([t] { return t; }); }
  ~FixedClock() { clear_clock_for_test(); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// Sets an environment variable for its lifetime and restores the previous value after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("velmoradb-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velmoradb::testing_support
