// Small fixtures shared by the C++ tests: result rows as text, an in-memory store with the base
// schema, scoped guards for the process-wide test switches (engine clock, distance kernels), a
// bounded wait for a condition, a scoped environment variable and a temporary folder. A test that flips a process-wide switch
// does it through a guard here, so a failing assertion cannot leak the switch into later tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/store/schema.hpp"
#include "vector/kernels.hpp"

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
// Throws (failing the running test) when the store cannot be made.
inline Connection schema_store() {
  auto c = Connection::open_rw(":memory:");
  if (!c) throw std::runtime_error("in-memory schema store: " + c.error().message);
  for (const std::string& sql : {std::string("PRAGMA foreign_keys=ON;"), std::string(base_schema())}) {
    if (auto st = c->exec(sql); !st) throw std::runtime_error("in-memory schema store: " + st.error().message);
  }
  return std::move(*c);
}

// Routes the engine's wall clock through `clock` for its lifetime.
class ClockOverride {
 public:
  explicit ClockOverride(std::function<double()> clock) { set_clock_for_test(std::move(clock)); }
  ~ClockOverride() { clear_clock_for_test(); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
};

// Holds the engine's wall clock at `t` seconds for its lifetime.
class FixedClock : public ClockOverride {
 public:
  explicit FixedClock(double t) : ClockOverride([t] { return t; }) {}
};

// Routes the distance kernels to their scalar form for its lifetime.
class ForceScalarKernel {
 public:
  ForceScalarKernel() { kernels::force_scalar_kernel_for_test(true); }
  ~ForceScalarKernel() { kernels::force_scalar_kernel_for_test(false); }
  ForceScalarKernel(const ForceScalarKernel&) = delete;
  ForceScalarKernel& operator=(const ForceScalarKernel&) = delete;
};

// Turns the distance estimates off (every distance exact) for its lifetime.
class ForceExactDistances {
 public:
  ForceExactDistances() { kernels::force_exact_distances_for_test(true); }
  ~ForceExactDistances() { kernels::force_exact_distances_for_test(false); }
  ForceExactDistances(const ForceExactDistances&) = delete;
  ForceExactDistances& operator=(const ForceExactDistances&) = delete;
};

// Polls `pred` until it holds or `at_most` passed; the last answer. For a condition another
// thread makes true: a test waits for it rather than sleeping a guessed time.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds at_most = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + at_most;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Sets an environment variable (unsets it for a null `value`) for its lifetime and restores
// the previous value after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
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

// The names of this process's threads by thread id, as the platform shows them (at most 15
// bytes each); the main thread's id is the process id.
inline std::map<int, std::string> thread_names_by_id() {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.emplace(std::stoi(entry.path().filename().string()), name);
  }
  return out;
}
// The same names as a set.
inline std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& [tid, name] : thread_names_by_id()) out.insert(name);
  return out;
}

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

// A text of lo..hi words drawn from a small vocabulary the full-text lane acts on: plurals and
// -ing forms for its stems, irregular verb forms, words sharing a prefix.
inline std::string lane_words(std::mt19937& rng, int lo, int hi) {
  static const char* const kWords[] = {"meeting", "meetings", "running", "runner", "went",    "gone",
                                       "going",   "plan",     "plans",   "zebra",  "river",   "nation",
                                       "national", "quickly", "quick",   "budget"};
  std::string s;
  const int count = std::uniform_int_distribution<int>(lo, hi)(rng);
  for (int idx = 0; idx < count; ++idx) {
    if (idx) s += ' ';
    s += kWords[std::uniform_int_distribution<std::size_t>(0, std::size(kWords) - 1)(rng)];
  }
  return s;
}

}  // namespace velmoradb::testing_support
