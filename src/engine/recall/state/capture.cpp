#include "engine/recall/state/capture.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoradb {
namespace {

std::atomic<std::uint64_t> g_next_instance{1};  // incremented by every engine open, read nowhere else

// The setting is published once: g_read flips to true only after g_dir holds its final value,
// so the fast path is two acquire loads and no lock.
std::atomic<bool> g_read{false};                // written under g_setting_mu, read by every call
std::atomic<const std::string*> g_dir{nullptr};  // null while capture is off
std::mutex g_setting_mu;                         // serialises the first read (and the test reset)
// Every directory string ever published. They are never freed, because a capture running in
// another thread may still hold the pointer; only the test reset makes more than one.
std::vector<std::unique_ptr<const std::string>>& published_dirs() {
  static std::vector<std::unique_ptr<const std::string>> dirs;
  return dirs;
}

const std::string* capture_dir() {
  if (g_read.load(std::memory_order_acquire)) return g_dir.load(std::memory_order_acquire);
  std::lock_guard lock(g_setting_mu);
  if (!g_read.load(std::memory_order_relaxed)) {
    const char* value = std::getenv("VELMORADB_CAPTURE");
    const std::string* dir = nullptr;
    if (value != nullptr) {
      published_dirs().push_back(std::make_unique<const std::string>(value));
      dir = published_dirs().back().get();
    }
    g_dir.store(dir, std::memory_order_release);
    g_read.store(true, std::memory_order_release);
  }
  return g_dir.load(std::memory_order_acquire);
}

// Opens the capture file for appending without following a link at its last component and
// without blocking on a FIFO someone placed there; -1 when it must not or cannot be used.
int open_capture_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void append_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk or a vanished file is not the recall's problem
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::uint64_t new_capture_instance() { return g_next_instance.fetch_add(1, std::memory_order_relaxed); }

bool capture_target() { return capture_dir() != nullptr; }

void capture_stage(std::uint64_t inst, std::string_view stage, const nlohmann::json& data) noexcept {
  try {
    const std::string* dir = capture_dir();
    if (dir == nullptr) return;
    const std::filesystem::path path =
        std::filesystem::path(*dir) / fmt::format("capture_{}.jsonl", static_cast<long long>(::getpid()));
    // Keys written by hand to fix their order; invalid UTF-8 in the data is replaced rather than
    // throwing, since capture must never fail.
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    std::string line = "{\"data\":";
    line += data.dump(-1, ' ', false, kReplace);
    line += fmt::format(",\"inst\":{},\"stage\":", inst);
    line += nlohmann::json(std::string(stage)).dump(-1, ' ', false, kReplace);
    line += "}\n";
    const int fd = open_capture_file(path.string());
    if (fd < 0) return;
    append_all(fd, line);
    ::close(fd);
  } catch (...) {
    // Out of memory while building the line: drop it.
  }
}

void reset_capture_setting_for_test() {
  std::lock_guard lock(g_setting_mu);
  g_read.store(false, std::memory_order_release);
  g_dir.store(nullptr, std::memory_order_release);
}

}  // namespace velmoradb
