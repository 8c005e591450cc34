// Model-archive extraction (gzip-compressed tar) of arbitrary bytes into a fresh folder.
// Invariants: nothing is written beside the unpack folder, and everything inside it is a real
// folder or a regular file (no link, device or fifo is ever created).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "embedder/downloaded.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;

namespace {

// FUZZ_TMPDIR keeps the scratch folders off a small /tmp when the run is long.
fs::path scratch_root() {
  const char* dir = std::getenv("FUZZ_TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = scratch_root();
  std::string pattern = (root / "velmoradb-fuzz-archive-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  const fs::path outer(pattern);
  const fs::path dest = outer / "unpack";
  fs::create_directory(dest);

  (void)extract_model_archive(std::span<const std::uint8_t>(data, size), dest);

  std::size_t outer_entries = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(outer)) {
    ++outer_entries;
    FUZZ_CHECK(e.path().filename() == "unpack");
  }
  FUZZ_CHECK(outer_entries == 1);
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(dest)));
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dest)) {
    const fs::file_status st = fs::symlink_status(e.path());
    FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
  }
  std::error_code ec;
  fs::remove_all(outer, ec);
  return 0;
}
