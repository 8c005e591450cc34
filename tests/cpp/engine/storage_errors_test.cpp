// What a store does when its disk fails under it: full (SQLITE_FULL), an I/O error
// (SQLITE_IOERR) and a corrupt file (SQLITE_CORRUPT), each on a write and on a background write,
// and what stats() says afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/background/materializer.hpp"
#include "engine/degraded.hpp"
#include "engine/engine.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/open/open.hpp"
#include "engine/open/stats.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/faulty_vfs.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::DiskFault;
using testing_support::FaultTarget;
using testing_support::FaultyVfsScope;
using testing_support::open_engine_for_test;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr std::size_t kDim = 8;

RecordInput note(int n) {
  RecordInput in;
  in.text = "Note number " + std::to_string(n) + " about the quarterly budget.";
  in.embedding.resize(kDim);
  for (std::size_t idx = 0; idx < kDim; ++idx) in.embedding[idx] = std::sin(static_cast<float>(n * 11 + idx));
  return in;
}

std::optional<std::string> degraded_of(VelmoraDB& e) {
  auto s = stats(e);
  EXPECT_TRUE(s) << s.error().message;
  return s ? s->degraded : std::nullopt;
}

bool mentions(const std::optional<std::string>& reason, std::string_view what) {
  return reason && reason->find(what) != std::string::npos;
}

void exec_on_writer(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  ASSERT_TRUE(w->exec(sql)) << sql;
}

std::int64_t int_on_writer(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  EXPECT_TRUE(v && *v) << sql;
  return v && *v ? **v : -1;
}

TEST(StorageFault, ClassifiesPrimaryAndExtendedCodes) {
  struct Case {
    int rc;
    StorageFault want;
  };
  const Case kCases[] = {
      {SQLITE_BUSY, StorageFault::Busy},          {SQLITE_BUSY_SNAPSHOT, StorageFault::Busy},
      {SQLITE_LOCKED, StorageFault::Busy},        {SQLITE_FULL, StorageFault::Full},
      {SQLITE_IOERR, StorageFault::Io},           {SQLITE_IOERR_WRITE, StorageFault::Io},
      {SQLITE_IOERR_FSYNC, StorageFault::Io},     {SQLITE_IOERR_SHORT_READ, StorageFault::Io},
      {SQLITE_CORRUPT, StorageFault::Corrupt},    {SQLITE_CORRUPT_INDEX, StorageFault::Corrupt},
      {SQLITE_NOTADB, StorageFault::Corrupt},     {SQLITE_CONSTRAINT_UNIQUE, StorageFault::None},
      {SQLITE_ERROR, StorageFault::None},         {SQLITE_READONLY, StorageFault::None},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(sqlite3_errstr(c.rc));
    EXPECT_EQ(storage_fault(c.rc), c.want);
    EXPECT_EQ(err::database_code(c.rc).storage_fault(), c.want);
  }
  EXPECT_EQ(err::database("a row of the wrong shape").storage_fault(), StorageFault::None) << "no code, no fault";
}

// The rules of the storage causes, site by site, without a disk.
TEST(DegradedStorage, EachFaultMarksItsCauseAndOnlyFullClears) {
  DegradedState d;
  d.write_failed(WriteSite::Statement, err::database_code(SQLITE_BUSY));
  d.write_failed(WriteSite::Statement, err::database_code(SQLITE_CONSTRAINT));
  EXPECT_EQ(d.reason(), std::nullopt) << "busy and ordinary failures say nothing about the storage";

  // Full: cleared once every site that failed has succeeded again.
  d.write_failed(WriteSite::Statement, err::database_code(SQLITE_FULL));
  d.write_failed(WriteSite::Checkpoint, err::database_code(SQLITE_FULL));
  EXPECT_TRUE(mentions(d.reason(), "storage full"));
  d.write_succeeded(WriteSite::Statement);
  EXPECT_TRUE(mentions(d.reason(), "storage full")) << "the checkpoint still fails";
  d.write_succeeded(WriteSite::Checkpoint);
  EXPECT_EQ(d.reason(), std::nullopt);

  // I/O: stays through later successes.
  d.write_failed(WriteSite::Checkpoint, err::database_code(SQLITE_IOERR_FSYNC));
  d.write_succeeded(WriteSite::Checkpoint);
  d.write_succeeded(WriteSite::Statement);
  EXPECT_TRUE(mentions(d.reason(), "storage I/O error: a checkpoint of the write-ahead log failed"));
  EXPECT_FALSE(d.refuses_writes());

  // Corrupt: refuses writes from now on, with the first failure's words.
  d.write_failed(WriteSite::Statement, err::from_sqlite(SQLITE_CORRUPT, "database disk image is malformed"));
  d.write_failed(WriteSite::Statement, err::from_sqlite(SQLITE_CORRUPT, "a second one"));
  EXPECT_TRUE(d.refuses_writes());
  const EngineError refused = d.refusal();
  EXPECT_EQ(refused.kind, ErrorKind::Database);
  EXPECT_EQ(refused.sqlite_code, SQLITE_CORRUPT);
  EXPECT_EQ(refused.message,
            "database error: the store file is corrupt (database disk image is malformed); writes are refused until "
            "the store is reopened");
  d.write_succeeded(WriteSite::Statement);
  EXPECT_TRUE(d.refuses_writes());
  EXPECT_TRUE(mentions(d.reason(), "store file corrupt"));
}

// A full disk on a write (the page limit stands in for it): the write fails with SQLITE_FULL
// and nothing of it is stored, stats() says so, and the first write that commits once there
// is room again clears it.
TEST(StorageErrors, AFullDiskOnAWriteShowsUntilAWriteCommitsAgain) {
  TempDir dir;
  EngineRef e = open_engine_for_test(dir.file("full.db"), kDim);
  ASSERT_TRUE(record(*e, note(0)));
  ASSERT_EQ(degraded_of(*e), std::nullopt);
  const std::int64_t pages = int_on_writer(*e, "PRAGMA page_count");
  exec_on_writer(*e, "PRAGMA max_page_count = " + std::to_string(pages));

  std::optional<EngineError> failed;
  for (int n = 1; n < 200 && !failed; ++n) {
    auto r = record(*e, note(n));
    if (!r) failed = r.error();
  }
  ASSERT_TRUE(failed) << "the page limit never refused a write";
  EXPECT_EQ(failed->storage_fault(), StorageFault::Full) << failed->message;
  const auto reason = degraded_of(*e);
  EXPECT_TRUE(mentions(reason, "storage full: a write failed")) << reason.value_or("(none)");
  EXPECT_FALSE(e->degraded.refuses_writes());

  exec_on_writer(*e, "PRAGMA max_page_count = 1073741823");
  ASSERT_TRUE(record(*e, note(1000)));
  EXPECT_EQ(degraded_of(*e), std::nullopt) << "room again: the next commit clears it";
}

// An I/O error on a write: the write fails with SQLITE_IOERR, and the store stays degraded
// after later writes succeed, until it is reopened.
TEST(StorageErrors, AnIoErrorOnAWriteStaysUntilReopen) {
  TempDir dir;
  const std::string path = dir.file("io.db");
  std::string kept;
  {
    FaultyVfsScope vfs;
    EngineRef e = open_engine_for_test(path, kDim);
    auto first = record(*e, note(0));
    ASSERT_TRUE(first) << first.error().message;
    kept = *first;
    vfs.set(DiskFault::WriteIo, FaultTarget::Wal);
    auto r = record(*e, note(1));
    vfs.set(DiskFault::None);
    ASSERT_FALSE(r) << "the write went through a failing disk";
    EXPECT_EQ(r.error().storage_fault(), StorageFault::Io) << r.error().message;
    EXPECT_GT(vfs.failures(), 0U);

    ASSERT_TRUE(record(*e, note(2))) << "the disk works again";
    const auto reason = degraded_of(*e);
    EXPECT_TRUE(mentions(reason, "storage I/O error: a write failed")) << reason.value_or("(none)");
    auto got = get_memory(*e, kept);
    ASSERT_TRUE(got && *got) << "reads go on";
    ASSERT_TRUE(close_engine(e));
  }
  EngineRef again = open_engine_for_test(path, kDim);
  EXPECT_EQ(degraded_of(*again), std::nullopt) << "a reopen starts clear";
  EXPECT_EQ(degraded_of(*again), std::nullopt);
}

// A write of a background thread (a materializer draining what a record left pending) that
// the disk fails marks the store as a write of the caller's would; full clears once the
// thread's next drain commits, an I/O error stays.
TEST(StorageErrors, ABackgroundWriteOnAFailingDiskMarksTheStore) {
  struct Case {
    const char* name;
    DiskFault fault;
    const char* reason;
    bool clears;
  };
  const Case kCases[] = {{"full", DiskFault::WriteFull, "storage full: a write failed", true},
                         {"io", DiskFault::WriteIo, "storage I/O error: a write failed", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyVfsScope vfs;
    EngineRef e = open_engine_for_test(dir.file("bg.db"), kDim);
    ASSERT_TRUE(record(*e, note(0)));  // leaves its extraction pending for the materializer
    ASSERT_GT(e->pending_ops.load(), 0U);
    vfs.set(c.fault, FaultTarget::Wal);
    {
      BackgroundWorkers workers;
      workers.materializers = spawn_materializer_workers(e, 1);
      EXPECT_TRUE(wait_until([&] { return mentions(e->degraded.reason(), c.reason); }))
          << e->degraded.reason().value_or("(none)");
      vfs.set(DiskFault::None);
      EXPECT_TRUE(wait_until([&] { return e->pending_ops.load() == 0; })) << "the drain goes through afterwards";
      workers.stop();
    }
    const auto reason = degraded_of(*e);
    if (c.clears) EXPECT_EQ(reason, std::nullopt) << *reason;
    else EXPECT_TRUE(mentions(reason, c.reason)) << reason.value_or("(none)");
    ASSERT_TRUE(close_engine(e));
  }
}

// The checkpoint thread copies the log into the database file: when that file's writes fail,
// the commits still succeed (they only append to the log) and the store is marked all the same.
TEST(StorageErrors, ACheckpointThatFailsMarksTheStore) {
  TempDir dir;
  FaultyVfsScope vfs;
  EngineRef e = open_engine_for_test(dir.file("ckpt.db"), kDim);
  ASSERT_TRUE(e->wal_checkpointer.attached());
  vfs.set(DiskFault::WriteFull, FaultTarget::MainDb);
  for (int n = 0; n < 5000 && e->wal_checkpointer.passes() == 0 && e->wal_checkpointer.inline_checkpoints() == 0; ++n)
    ASSERT_TRUE(record(*e, note(n))) << "a commit only appends to the log";
  EXPECT_TRUE(wait_until([&] { return mentions(e->degraded.reason(), "storage full: a checkpoint"); }))
      << e->degraded.reason().value_or("(none)");
  vfs.set(DiskFault::None);
  // The next pass that goes through clears it.
  EXPECT_TRUE(wait_until([&] {
    if (!e->degraded.reason()) return true;
    (void)record(*e, note(9000));
    return false;
  })) << e->degraded.reason().value_or("(none)");
  ASSERT_TRUE(close_engine(e));
}

// The page of `index_name`'s root overwritten in the closed store's file: every write that
// touches the index meets it, reads by other ways do not.
void damage_root_page(const std::string& path, const std::string& index_name) {
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    EngineRef e = open_engine_for_test(path, kDim);
    root = int_on_writer(*e, "SELECT rootpage FROM sqlite_master WHERE name = '" + index_name + "'");
    page_size = int_on_writer(*e, "PRAGMA page_size");
    ASSERT_TRUE(close_engine(e));
  }
  ASSERT_GT(root, 1);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp((root - 1) * page_size);
  const std::vector<char> junk(static_cast<std::size_t>(page_size), '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
}

// A corrupt file: the write that meets the damage fails with SQLITE_CORRUPT, every later write
// is refused before it reaches SQLite (one that would not touch the damaged page too), reads
// go on, stats() says why, and the close works.
TEST(StorageErrors, ACorruptFileRefusesWritesUntilReopen) {
  TempDir dir;
  const std::string path = dir.file("corrupt.db");
  std::string kept;
  {
    EngineRef e = open_engine_for_test(path, kDim);
    for (int n = 0; n < 3; ++n) {
      auto r = record(*e, note(n));
      ASSERT_TRUE(r);
      kept = *r;
    }
    ASSERT_TRUE(close_engine(e));
  }
  damage_root_page(path, "idx_memories_created");

  EngineRef e = open_engine_for_test(path, kDim);
  EXPECT_FALSE(e->degraded.refuses_writes()) << "the open read nothing damaged";
  auto hit = record(*e, note(10));
  ASSERT_FALSE(hit) << "a write into the damaged index went through";
  EXPECT_EQ(hit.error().storage_fault(), StorageFault::Corrupt) << hit.error().message;
  EXPECT_TRUE(e->degraded.refuses_writes());

  auto refused = set_status_read_policy(*e, false);  // writes meta only: no damaged page on its way
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlite_code, SQLITE_CORRUPT);
  EXPECT_NE(refused.error().message.find("writes are refused until the store is reopened"), std::string::npos)
      << refused.error().message;

  auto got = get_memory(*e, kept);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->has_value()) << "reads that miss the damage go on";
  const auto reason = degraded_of(*e);
  EXPECT_TRUE(mentions(reason, "store file corrupt")) << reason.value_or("(none)");
  EXPECT_TRUE(close_engine(e));
}

// A store whose file is renamed while it is open: the next commit finds that the path names
// no file (then another one) and is refused, as is every write after it, with the reason in
// stats(), and what was committed is copied from the log into the file at once; an open of the
// old name, where the log and its index are left, is refused before SQLite would reset them
// under the open store. Everything committed before the rename is in the file under its new
// name once the engine closed.
TEST(StorageErrors, AStoreRenamedWhileOpenRefusesWritesAndLosesNothing) {
  TempDir dir;
  const std::string old_path = dir.file("a.db");
  const std::string new_path = dir.file("b.db");
  EngineRef e = open_engine_for_test(old_path, kDim);
  std::vector<std::string> kept;
  for (int n = 0; n < 5; ++n) {
    auto r = record(*e, note(n));
    ASSERT_TRUE(r) << r.error().message;
    kept.push_back(*r);
  }
  ASSERT_EQ(std::rename(old_path.c_str(), new_path.c_str()), 0);

  auto moved = record(*e, note(10));
  ASSERT_FALSE(moved) << "a write into the log left under the old name went through";
  EXPECT_TRUE(mentions(std::optional<std::string>(moved.error().message), "was renamed, moved, deleted or replaced"))
      << moved.error().message;
  EXPECT_TRUE(e->degraded.refuses_writes());
  auto refused = set_status_read_policy(*e, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mentions(std::optional<std::string>(refused.error().message), "writes are refused"));
  EXPECT_TRUE(mentions(degraded_of(*e), "store file moved: ")) << degraded_of(*e).value_or("(none)");

  auto again = open_engine(old_path, kDim);
  ASSERT_FALSE(again) << "the old name opened over the renamed store's log";
  EXPECT_TRUE(mentions(std::optional<std::string>(again.error().message),
                       "is in use by a store this process still has open under another name"))
      << again.error().message;
  EXPECT_TRUE(record(*e, note(11)).error().message.find("writes are refused") != std::string::npos);
  ASSERT_TRUE(close_engine(e));

  EngineRef reopened = open_engine_for_test(new_path, kDim);
  for (const std::string& rid : kept) {
    auto got = get_memory(*reopened, rid);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->has_value()) << rid;
  }
  EXPECT_FALSE(degraded_of(*reopened));
  EXPECT_TRUE(close_engine(reopened));
}

}  // namespace
}  // namespace velmoradb
