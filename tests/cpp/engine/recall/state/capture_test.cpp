/*
 * Checks the capture of recall stages: when VELMORADB_CAPTURE names a directory, each
 * capture_stage call appends one JSON line to a file there named after the process id. The
 * variable is read once per process, at first use, so the fixture resets that reading around every
 * test and a test has to set the variable before its first capture call. The tests cover the line
 * format, the file's mode, odd things found in place of the file, and writes from several threads.
 */
#include "engine/recall/state/capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own directory and a fresh one-time read of VELMORADB_CAPTURE; the
// variable and the setting are restored afterwards so no test sees another's capture.
class Capture : public ::testing::Test {
 protected:
  // Saves the variable before a test can change it. If the directory cannot be made, the ASSERT
  // keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    if (const char* v = std::getenv("VELMORADB_CAPTURE")) saved_ = v;
    std::string tmpl = (fs::temp_directory_path() / "vdb_capture_XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string itself, so `tmpl` holds the real directory
    // name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reset_capture_setting_for_test();
  }
  void TearDown() override {
    // A variable that was unset has to be unset again; setting it to an empty string would be a
    // different state.
    if (saved_) ::setenv("VELMORADB_CAPTURE", saved_->c_str(), 1);
    else ::unsetenv("VELMORADB_CAPTURE");
    reset_capture_setting_for_test();
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot end the test run.
    fs::remove_all(dir_, ec);
  }

  // Changes only the variable. It has an effect only if no capture call has read the setting since
  // the last reset.
  void capture_into(const fs::path& dir) { ::setenv("VELMORADB_CAPTURE", dir.c_str(), 1); }
  // Has to match the name the capture code builds, including the process id.
  fs::path file_in(const fs::path& dir) const { return dir / ("capture_" + std::to_string(::getpid()) + ".jsonl"); }
  static std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    // A missing file gives no lines, and text after the last newline would count as a line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

// An unset variable is a reading like any other: once a call has seen it, capture stays off until
// the reset.
TEST_F(Capture, OffWhenUnsetWritesNothing) {
  ::unsetenv("VELMORADB_CAPTURE");
  EXPECT_FALSE(capture_target());
  capture_stage(1, "final", json::array());
  // Turning it on afterwards changes nothing: the setting was read by the first call.
  capture_into(dir_);
  EXPECT_FALSE(capture_target());
  capture_stage(1, "final", json::array());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Capture, LineFormatKeyOrderAndOwnerOnlyFile) {
  capture_into(dir_);
  const std::uint64_t a = new_capture_instance();
  const std::uint64_t b = new_capture_instance();
  EXPECT_NE(a, b);
  ASSERT_TRUE(capture_target());
  capture_stage(a, "hnsw_pool", json::array({json::array({"r1", "3fd0000000000000"})}));
  // Keys are given out of order on purpose. Objects of the json type keep their keys sorted, so
  // "alpha" comes before "zeta" and the outer keys read data, inst, stage.
  capture_stage(b, "final", json{{"zeta", 1}, {"alpha", json{{"y", 2.5}, {"x", nullptr}}}});
  capture_stage(a, "mmr_step", json::object());

  const fs::path file = file_in(dir_);
  // The instances alternate a, b, a, which shows that lines of different recalls share one file in
  // call order.
  EXPECT_EQ(lines_of(file), (std::vector<std::string>{
                                R"({"data":[["r1","3fd0000000000000"]],"inst":)" + std::to_string(a) +
                                    R"(,"stage":"hnsw_pool"})",
                                R"({"data":{"alpha":{"x":null,"y":2.5},"zeta":1},"inst":)" + std::to_string(b) +
                                    R"(,"stage":"final"})",
                                R"({"data":{},"inst":)" + std::to_string(a) + R"(,"stage":"mmr_step"})",
                            }));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Neither a new directory nor removing the variable has any effect after the first call, so all
// three lines land in the first file.
TEST_F(Capture, SettingIsReadOnce) {
  capture_into(dir_);
  capture_stage(1, "final", json::array());
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  capture_into(other);
  capture_stage(1, "final", json::array());
  ::unsetenv("VELMORADB_CAPTURE");
  EXPECT_TRUE(capture_target());
  capture_stage(1, "final", json::array());
  EXPECT_EQ(lines_of(file_in(dir_)).size(), 3u);
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(Capture, RefusesWhatIsNotAPlainFileOfOurs) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& dir);
  };
  const Case cases[] = {
      {"symlink_to_file",
       [](const fs::path& file, const fs::path& dir) {
         // The temporary stream closes at the end of this statement, so the one byte is on disk
         // before the capture runs.
         std::ofstream(dir / "victim").put('x');
         fs::create_symlink(dir / "victim", file);
       }},
      {"dangling_symlink", [](const fs::path& file, const fs::path& dir) { fs::create_symlink(dir / "victim", file); }},
      // Opening a FIFO with no reader for writing would block the recall forever.
      {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
  };
  capture_into(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. The directory stays the same, so the setting read in
    // the first case holds for all of them.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    const fs::path file = file_in(dir_);
    c.plant(file, dir_);
    capture_stage(1, "final", json::array({1, 2}));
    std::error_code ec;
    // symlink_status does not follow links, so it reports on "victim" itself. A size still at 1
    // means that nothing was appended through the link.
    const auto victim_status = fs::symlink_status(dir_ / "victim", ec);
    if (fs::exists(victim_status)) EXPECT_EQ(fs::file_size(dir_ / "victim"), 1u);
    else EXPECT_FALSE(fs::exists(victim_status)) << "the link target must not be created";
    // Also catches a capture that removed the planted entry and put a regular file in its place.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

// The setting counts as on, yet the capture neither creates the directory nor reports an error to
// the recall.
TEST_F(Capture, MissingDirectoryIsSilent) {
  capture_into(dir_ / "absent");
  EXPECT_TRUE(capture_target());
  capture_stage(1, "final", json::array());
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(Capture, InvalidUtf8InDataStillWritesAParsableLine) {
  capture_into(dir_);
  // Two kinds of bad input: a byte that never occurs in UTF-8, and a lead byte without its second
  // byte. Each becomes U+FFFD, the bytes EF BF BD; by default the json library throws when it
  // writes such text.
  capture_stage(4, "stage\xff", json::array({std::string("rid\xc3")}));
  const std::vector<std::string> lines = lines_of(file_in(dir_));
  ASSERT_EQ(lines.size(), 1u);
  const json parsed = json::parse(lines[0]);
  EXPECT_EQ(parsed["inst"], 4);
  EXPECT_EQ(parsed["data"][0], "rid\xef\xbf\xbd");
  EXPECT_EQ(parsed["stage"], "stage\xef\xbf\xbd");
}

TEST_F(Capture, ConcurrentWritersLeaveWholeLines) {
  capture_into(dir_);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  // Long enough that lines written in pieces would be likely to mix.
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    // The thread number is copied because the loop changes it; the payload may be a reference,
    // since all threads are joined before it goes away.
    threads.emplace_back([&, thread_idx] {
      for (int line_idx = 0; line_idx < kLinesEach; ++line_idx) {
        capture_stage(static_cast<std::uint64_t>(thread_idx), "final", json::array({line_idx, payload}));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> lines = lines_of(file_in(dir_));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    // With exceptions off, a broken line gives a discarded value, which the next check reports
    // with the start of the line.
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    seen.emplace(parsed["inst"].get<int>(), parsed["data"][0].get<int>());
  }
  // 800 lines and 800 distinct pairs together mean that every write arrived exactly once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

}  // namespace
}  // namespace velmoradb
