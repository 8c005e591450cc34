#include "engine/store/store_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::TempDir;

// Holds the lock file the way another process would: flock on a descriptor of its own.
class ForeignHolder {
 public:
  explicit ForeignHolder(const std::string& lock_path) : fd_(::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ForeignHolder() { ::close(fd_); }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

 private:
  int fd_;
};

TEST(StoreLock, SharedWithinTheProcessByFileIdentity) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  auto first = acquire_store_lock(db);
  ASSERT_TRUE(first) << first.error().message;
  // Another spelling of the same file meets the same lock.
  const std::string dotted = (dir.path() / "." / "s.db").string();
  auto second = acquire_store_lock(dotted);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->lock_path(), db + ".lock");
  EXPECT_TRUE(std::filesystem::exists(db + ".lock"));
}

TEST(StoreLock, HeldElsewhereIsRefusedUntilReleased) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  {
    ForeignHolder other(db + ".lock");
    auto refused = acquire_store_lock(db);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Database);
    EXPECT_NE(refused.error().message.find("is open in another process"), std::string::npos);
    EXPECT_NE(refused.error().message.find(db), std::string::npos);
  }
  auto taken = acquire_store_lock(db);
  ASSERT_TRUE(taken) << taken.error().message;
}

TEST(StoreLock, LastReferenceReleases) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  auto first = acquire_store_lock(db);
  ASSERT_TRUE(first);
  auto second = acquire_store_lock(db);
  ASSERT_TRUE(second);
  const int probe = ::open((db + ".lock").c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  first->reset();
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "released while a reference remained";
  second->reset();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST(StoreLock, UncreatableLockFileIsAnError) {
  TempDir dir;
  auto refused = acquire_store_lock(dir.file("missing") + std::string("/s.db"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("cannot open the lock file"), std::string::npos);
}

}  // namespace
}  // namespace velmoradb
