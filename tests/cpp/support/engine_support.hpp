// The one way tests open an engine they need to exist: every opener here throws when the open
// fails. GoogleTest reports the exception as a failure of the running test and ends it, so no
// test goes on with an engine that is not there (a helper that logged a non-fatal failure and
// then returned `*e` anyway was undefined behaviour on exactly the run that needed a clear
// message). Tests of open failures call open_engine / open_inner themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/graph/extraction.hpp"
#include "support/test_support.hpp"

namespace velmoradb::testing_support {

// What the openers below throw; its text says which open failed and why.
class OpenFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_open_failed(const std::string& path, std::size_t dim, const EngineError& error) {
  throw OpenFailed("open of " + path + " (dim " + std::to_string(dim) + ") failed: " + error.message);
}

using MasterKey = std::span<const std::uint8_t, 32>;

// `path` opened as the constructors open it (second stage included), encrypted under `key`
// when one is given.
inline EngineRef open_engine_for_test(const std::string& path, std::size_t dim,
                                      std::optional<MasterKey> key = std::nullopt) {
  auto opened = key ? open_engine_encrypted(path, dim, *key) : open_engine(path, dim);
  if (!opened) throw_open_failed(path, dim, opened.error());
  return std::move(*opened);
}

// A fresh in-memory store, fully opened.
inline EngineRef open_memory_engine(std::size_t dim, std::optional<MasterKey> key = std::nullopt) {
  return open_engine_for_test(":memory:", dim, key);
}

// A fresh in-memory store without the second open stage: no automatic embedder, no pack
// remount, no sealing pass. For tests that attach embedders themselves from a clean start.
inline std::unique_ptr<VelmoraDB> open_bare_memory_engine(std::size_t dim) {
  auto opened = open_inner(":memory:", dim, std::nullopt);
  if (!opened) throw_open_failed(":memory:", dim, opened.error());
  return std::move(*opened);
}

// SQL on an engine's writer, for fixtures that set rows up by hand and read them back: a
// statement that fails fails the running test; rows come back as sql_rows writes them.
inline void exec(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto s = w->exec(sql);
  ASSERT_TRUE(s) << sql << ": " << s.error().message;
}
inline std::vector<std::string> rows(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  return sql_rows(*w, sql);
}

// A fixture's engine with those helpers as members. A fixture that must set something up
// before its engine opens (a clock override) keeps its own member order and calls the free
// functions instead.
struct WriterSql {
  EngineRef e;

  void exec(const std::string& sql) const { testing_support::exec(*e, sql); }
  [[nodiscard]] std::vector<std::string> rows(const std::string& sql) const { return testing_support::rows(*e, sql); }
  // The one row of `sql` (the test fails when there are more or none).
  [[nodiscard]] std::string one(const std::string& sql) const {
    auto r = rows(sql);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? std::string() : r.front();
  }
};

// Routes record extraction through `fn` for its lifetime, then back to the built-in one.
class ExtractionHook {
 public:
  explicit ExtractionHook(std::function<knowledge::RecordKnowledge(std::string_view)> fn) {
    knowledge::set_extraction_for_test(std::move(fn));
  }
  ~ExtractionHook() { knowledge::set_extraction_for_test({}); }
  ExtractionHook(const ExtractionHook&) = delete;
  ExtractionHook& operator=(const ExtractionHook&) = delete;
};

// The debug capture written into a fresh folder for the object's lifetime (VELMORADB_CAPTURE
// set, the process's capture setting read again at both ends); contents() is what this process
// has captured so far.
class CaptureToDir {
 public:
  CaptureToDir() : capture_("VELMORADB_CAPTURE", dir_.path().c_str()) { reset_capture_setting_for_test(); }
  ~CaptureToDir() { reset_capture_setting_for_test(); }
  CaptureToDir(const CaptureToDir&) = delete;
  CaptureToDir& operator=(const CaptureToDir&) = delete;
  [[nodiscard]] std::string contents() const {
    std::ifstream file(dir_.path() / ("capture_" + std::to_string(::getpid()) + ".jsonl"));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  EnvVar capture_;
};

}  // namespace velmoradb::testing_support
