/*
 * Checks that a store lock belongs to the file itself and not to the path that names it, and that
 * it excludes other holders. acquire_store_lock returns a shared reference: repeated calls in one
 * process get the same lock object, and the underlying flock goes when the last reference is
 * reset. The tests play the rival with a separately opened descriptor, because flock conflicts
 * between separate opens even inside one process. Each test works on files in its own TempDir.
 */
#include "engine/store/store_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::TempDir;

std::string made_file(TempDir& dir, const char* name) {
  const std::string path = dir.file(name);
  std::ofstream(path).flush();
  return path;
}

// Holds a file the way another process would: flock on a descriptor of its own.
class ForeignHolder {
 public:
  // Read-only access is enough, since flock does not depend on the open mode. LOCK_NB makes a
  // clash fail at once instead of hanging the test.
  explicit ForeignHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open drops the flock, so the end of the holder's scope is
  // the release.
  ~ForeignHolder() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

 private:
  int fd_;
};

TEST(StoreLock, SharedWithinTheProcessByFileIdentity) {
  TempDir dir;
  const std::string db = made_file(dir, "s.db");
  auto first = acquire_store_lock(db);
  ASSERT_TRUE(first) << first.error().message;
  // Another spelling of the same file, a hard link and a symbolic link meet the same lock.
  const std::string dotted = (dir.path() / "." / "s.db").string();
  const std::string hard = dir.file("hard.db");
  const std::string soft = dir.file("soft.db");
  std::filesystem::create_hard_link(db, hard);
  std::filesystem::create_symlink(db, soft);
  for (const std::string& other : {dotted, hard, soft}) {
    auto second = acquire_store_lock(other);
    ASSERT_TRUE(second) << other << ": " << second.error().message;
    EXPECT_EQ(first->get(), second->get()) << other;
  }
  // The lock keeps the spelling it was first acquired by; the three later names do not replace it.
  EXPECT_EQ((*first)->locked_file(), db);
  EXPECT_FALSE(std::filesystem::exists(db + ".lock")) << "no side file whose removal would free the store";
}

TEST(StoreLock, HeldElsewhereIsRefusedThroughEveryNameUntilReleased) {
  TempDir dir;
  const std::string db = made_file(dir, "s.db");
  const std::string hard = dir.file("hard.db");
  std::filesystem::create_hard_link(db, hard);
  {
    ForeignHolder other(db);
    for (const std::string& name : {db, hard}) {
      auto refused = acquire_store_lock(name);
      ASSERT_FALSE(refused) << name;
      EXPECT_EQ(refused.error().kind, ErrorKind::Database);
      EXPECT_NE(refused.error().message.find("is open in another process"), std::string::npos);
      EXPECT_NE(refused.error().message.find(name), std::string::npos);
    }
  }
  auto taken = acquire_store_lock(hard);
  ASSERT_TRUE(taken) << taken.error().message;
}

TEST(StoreLock, LastReferenceReleases) {
  TempDir dir;
  const std::string db = made_file(dir, "s.db");
  auto first = acquire_store_lock(db);
  ASSERT_TRUE(first);
  auto second = acquire_store_lock(db);
  ASSERT_TRUE(second);
  const int probe = ::open(db.c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  // Empties the reference inside the result, leaving `second` as the sole owner. The failed probe
  // takes nothing, so the same descriptor can try again below.
  first->reset();
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "released while a reference remained";
  second->reset();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST(StoreLock, MissingOrIrregularFileIsAnError) {
  TempDir dir;
  // The parent directory is absent too, so the file cannot simply be created on the way.
  auto missing = acquire_store_lock(dir.file("missing") + std::string("/s.db"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot read the store file"), std::string::npos);
  auto folder = acquire_store_lock(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace velmoradb
