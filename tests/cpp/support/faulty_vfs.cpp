/*
 * Puts a thin layer between SQLite and the process's default VFS, so that chosen disk operations
 * can be made to fail. Opening a file places the real file behind a wrapper and notes which kind
 * it is; from then on each file method forwards to the real one, and write, truncate and sync
 * first ask hits() whether to fail instead. The fault, its target and the failure count are
 * process-wide atomics, because connections on several threads may do I/O while a test flips the
 * switch. The scope object registers the layer and later restores the wrapped VFS.
 */
#include "support/faulty_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <stdexcept>

namespace velmoradb::testing_support {
namespace {

std::atomic<DiskFault> g_fault{DiskFault::None};
std::atomic<FaultTarget> g_target{FaultTarget::Any};
std::atomic<std::uint64_t> g_failures{0};
// Non-null exactly while a scope is active, which is also how the constructor detects a second
// one.
sqlite3_vfs* g_real = nullptr;  // the default VFS the scope wrapped
sqlite3_vfs g_vfs{};            // static storage: a connection never outlives it

// Our file: the methods SQLite calls, then the real VFS's file right behind it.
struct FaultyFile {
  // Must stay the first member: SQLite hands back a sqlite3_file pointer, and the methods cast it
  // to FaultyFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool main_db;
  bool wal;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

// `sync` tells which kind of operation asks. The second test drops mismatches: with SyncIo set, a
// write compares true with false and passes through; with WriteIo set, a sync compares false with
// true and passes too.
bool hits(sqlite3_file* f, bool sync) {
  const DiskFault fault = g_fault.load();
  if (fault == DiskFault::None || (fault == DiskFault::SyncIo) != sync) return false;
  const auto* file = reinterpret_cast<FaultyFile*>(f);
  switch (g_target.load()) {
    case FaultTarget::Any: return true;
    case FaultTarget::MainDb: return file->main_db;
    case FaultTarget::Wal: return file->wal;
  }
  return false;
}

int failed_write() {
  g_failures.fetch_add(1);
  return g_fault.load() == DiskFault::WriteFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amt, off);
}
int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  // A hit returns before the real file is touched, so a failed write leaves no partial data
  // behind.
  if (hits(f, false)) return failed_write();
  return real_of(f)->pMethods->xWrite(real_of(f), buf, amt, off);
}
// Truncation counts as a write, so both WriteIo and WriteFull stop it, with the same truncate
// error for either.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (hits(f, false)) {
    g_failures.fetch_add(1);
    return SQLITE_IOERR_TRUNCATE;
  }
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (hits(f, true)) {
    g_failures.fetch_add(1);
    return SQLITE_IOERR_FSYNC;
  }
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); }
int x_unlock(sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The WAL index lives in shared memory reached through these methods, not through x_write, so no
// fault affects it.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, amt, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

// Filled by position, so the order must match sqlite3_io_methods. The compiler would not notice
// x_lock and x_unlock swapped, since their signatures are equal. The leading 3 is the version that
// makes SQLite look at the shared-memory and fetch entries.
const sqlite3_io_methods kMethods = {
    3,          x_close,      x_read,     x_write,   x_truncate,     x_sync,        x_file_size,
    x_lock,     x_unlock,     x_check_reserved,      x_file_control, x_sector_size, x_device,
    x_shm_map,  x_shm_lock,   x_shm_barrier,         x_shm_unmap,    x_fetch,       x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<FaultyFile*>(f);
  file->base.pMethods = nullptr;  // SQLite calls no xClose on a file whose open failed
  // SQLite allocates szOsFile bytes per file, which the constructor sets to the wrapper plus the
  // real VFS's own size. With 8-byte pointers the wrapper takes 24 bytes, so the real file starts
  // at byte 24.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Rollback journals and temporary files carry neither flag, so only FaultTarget::Any reaches
  // them.
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // The shared-memory and fetch methods are forwarded as version 3 ones.
  assert(file->real->pMethods != nullptr && file->real->pMethods->iVersion >= 3);
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}
// The VFS-level calls pass g_real rather than the pointer received, because the real VFS expects
// its own object. None of them consults the fault, so deletes still work during a write fault.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

FaultyVfsScope::FaultyVfsScope() {
  // Throwing before any global is changed leaves the running scope intact; the destructor does not
  // run for an object whose constructor threw.
  if (g_real != nullptr) throw std::logic_error("one FaultyVfsScope at a time");
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // Version 2 is the first with xCurrentTimeInt64, which is forwarded below.
  if (real == nullptr || real->iVersion < 2) throw std::runtime_error("no default SQLite VFS to wrap");
  g_real = real;
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + real->szOsFile;
  g_vfs.mxPathname = real->mxPathname;
  g_vfs.zName = "velmoradb-faulty-test";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time64;
  g_fault.store(DiskFault::None);
  g_failures.store(0);
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) {
    // Without this reset, every later scope would be refused as a second one.
    g_real = nullptr;
    throw std::runtime_error("could not register the test VFS");
  }
}

FaultyVfsScope::~FaultyVfsScope() {
  g_fault.store(DiskFault::None);
  sqlite3_vfs_unregister(&g_vfs);
  // Needs g_real, so the pointer is cleared only afterwards.
  sqlite3_vfs_register(g_real, 1);  // the wrapped VFS is the default again
  g_real = nullptr;
}

void FaultyVfsScope::set(DiskFault fault, FaultTarget target) {
  // The target goes first, so a thread that already sees the new fault does not pair it with the
  // previous target.
  g_target.store(target);
  g_fault.store(fault);
}

// Counts from the start of the scope; set() does not reset it, so a test with several faults
// should compare differences.
std::uint64_t FaultyVfsScope::failures() const { return g_failures.load(); }

}  // namespace velmoradb::testing_support
