// A SQLite VFS for tests of a failing disk: it wraps the process's default VFS, forwards every
// call to it, and on a switch fails the writes (or syncs) of one kind of file with the result
// code a real disk would give: SQLITE_IOERR_WRITE for an I/O error, SQLITE_FULL for a full
// disk, SQLITE_IOERR_FSYNC for a failed sync.
//
// While a FaultyVfsScope lives it is the default VFS, so every connection opened in that time
// (an engine's writer, its read pool, its checkpoint thread) goes through it; connections
// opened before keep the VFS they had. Close every connection opened through it before the
// scope ends. One scope at a time per process.
#pragma once

#include <cstdint>

namespace velmoradb::testing_support {

enum class DiskFault : std::uint8_t { None, WriteIo, WriteFull, SyncIo };
// Which files a fault hits, by what SQLite opened them as.
enum class FaultTarget : std::uint8_t { Any, MainDb, Wal };

class FaultyVfsScope {
 public:
  FaultyVfsScope();   // registers the VFS as the default, no fault set
  ~FaultyVfsScope();  // the previous default back, no fault set
  FaultyVfsScope(const FaultyVfsScope&) = delete;
  FaultyVfsScope& operator=(const FaultyVfsScope&) = delete;

  // Fails from now on the writes (or syncs) of the files `target` names; DiskFault::None
  // stops failing.
  void set(DiskFault fault, FaultTarget target = FaultTarget::Any);
  // Calls failed so far.
  [[nodiscard]] std::uint64_t failures() const;
};

}  // namespace velmoradb::testing_support
