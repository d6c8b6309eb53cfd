/*
 * Wraps SQLite's default VFS so that writes, truncations and size hints fail for files under
 * folders marked full. FullDisk::set and clear install the wrapper and edit the folder list. Files
 * opened after that go through shimOpen, which gives them the shim's methods; the writing ones ask
 * refusal() before they forward to the real file. One process-wide State holds the list, the
 * wrapped VFS and the method tables.
 */
#include "fpd/replica/testing/full_disk.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::replica::testing {
namespace {

// After install() SQLite keeps a pointer to vfs, and open files point into methods, so a State
// must neither move nor be freed.
struct State {
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> full;  // folder, errno; guarded by mutex
  std::atomic<bool> anyFull{false};               // a quick look for the common case, nothing full
  std::atomic<std::uint64_t> refused{0};
  sqlite3_vfs* real = nullptr;  // the default VFS the shim wraps; set once, under mutex
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods[4]{};  // by the real file's methods' version (1 to 3); set once, under mutex
};

State& state() {
  static State* s = new State;  // never destroyed: connections may close at exit
  return *s;
}

// The errno of the last write this thread was refused, for SQLite's
// xGetLastError (what sqlite3_system_errno reports).
thread_local int lastRefused = 0;

// A file of the shim: its path, then the real VFS's file.
struct File {
  // Must stay the first member: SQLite knows only the sqlite3_file, and of() casts that pointer
  // back to a File.
  sqlite3_file base;
  // A raw pointer because SQLite supplies plain memory and runs no constructor or destructor on
  // it; shimOpen allocates the string and shimClose frees it.
  std::string* path;  // null for SQLite's nameless temporary files
  int lastErrno;      // of the last write refused, as the real file keeps it (SQLITE_FCNTL_LAST_ERRNO)
  // The real file starts right behind this struct, in the extra bytes install() adds to szOsFile.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

// refusal() compares plain strings, so symlinks in the existing part are resolved, dots folded and
// trailing slashes dropped: /data/a/../b/ becomes /data/b when no symlink is involved. A folder
// that can't be resolved is used as given.
std::string normal(const std::string& folder) {
  std::error_code ignored;
  std::string path = std::filesystem::weakly_canonical(folder, ignored).string();
  if (path.empty()) path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The errno with which a write of the file is refused, or 0.
int refusal(const File& file) {
  State& s = state();
  // The flag spares writes the mutex while nothing is full. A nameless file has no path to match,
  // so it is never refused.
  if (!s.anyFull.load(std::memory_order_acquire) || file.path == nullptr) return 0;
  std::lock_guard lock(s.mutex);
  for (const auto& [folder, error] : s.full) {
    std::string_view path(*file.path);
    // The character after the prefix must be a slash, so a full /a/b covers /a/b/x.db but not
    // /a/bc.db. The root has its own case because its slash is already in the prefix: in /x.db,
    // index 1 is x.
    if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/"))
      return error;
  }
  return 0;
}

// Leaves the errno both on the thread, for shimGetLastError, and on the file, for shimFileControl.
// EDQUOT is kept in both; for ENOSPC the file's copy is 0, so that question goes on to the real
// file.
int refuse(File& file, int error) {
  state().refused.fetch_add(1, std::memory_order_relaxed);
  lastRefused = error;
  // SQLite's own layer keeps no errno for a full disk, which SQLITE_FULL
  // says, and keeps it for any other failed write.
  file.lastErrno = error == ENOSPC ? 0 : error;
  return error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int shimClose(sqlite3_file* file) {
  File* f = of(file);
  int rc = f->real()->pMethods != nullptr ? f->real()->pMethods->xClose(f->real()) : SQLITE_OK;
  delete f->path;
  f->path = nullptr;
  return rc;
}
int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return of(file)->real()->pMethods->xRead(of(file)->real(), buffer, amount, offset);
}
// A refused write is refused whole: the real file is not called and none of its bytes change.
// Clearing lastRefused first lets the real VFS report the error when a later write gets through to
// it and fails there.
int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  lastRefused = 0;
  if (int error = refusal(*of(file)); error != 0) return refuse(*of(file), error);
  return of(file)->real()->pMethods->xWrite(of(file)->real(), buffer, amount, offset);
}
int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  lastRefused = 0;
  if (int error = refusal(*of(file)); error != 0) return refuse(*of(file), error);
  return of(file)->real()->pMethods->xTruncate(of(file)->real(), size);
}
int shimSync(sqlite3_file* file, int flags) { return of(file)->real()->pMethods->xSync(of(file)->real(), flags); }
int shimFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return of(file)->real()->pMethods->xFileSize(of(file)->real(), size);
}
int shimLock(sqlite3_file* file, int level) { return of(file)->real()->pMethods->xLock(of(file)->real(), level); }
int shimUnlock(sqlite3_file* file, int level) { return of(file)->real()->pMethods->xUnlock(of(file)->real(), level); }
int shimCheckReservedLock(sqlite3_file* file, int* out) {
  return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
}
// Answers for the errno only while this file has one from a refused write, and treats a size hint
// as a write. Other codes go straight to the real file.
int shimFileControl(sqlite3_file* file, int op, void* arg) {
  // A size hint makes room ahead of the writes (fallocate): refused too.
  if (op == SQLITE_FCNTL_LAST_ERRNO && of(file)->lastErrno != 0) {
    *static_cast<int*>(arg) = of(file)->lastErrno;
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    lastRefused = 0;
    if (int error = refusal(*of(file)); error != 0) return refuse(*of(file), error);
  }
  return of(file)->real()->pMethods->xFileControl(of(file)->real(), op, arg);
}
int shimSectorSize(sqlite3_file* file) { return of(file)->real()->pMethods->xSectorSize(of(file)->real()); }
int shimDeviceCharacteristics(sqlite3_file* file) {
  return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
}
int shimShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return of(file)->real()->pMethods->xShmMap(of(file)->real(), page, size, extend, out);
}
int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return of(file)->real()->pMethods->xShmLock(of(file)->real(), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* file) { of(file)->real()->pMethods->xShmBarrier(of(file)->real()); }
int shimShmUnmap(sqlite3_file* file, int remove) {
  return of(file)->real()->pMethods->xShmUnmap(of(file)->real(), remove);
}
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return of(file)->real()->pMethods->xFetch(of(file)->real(), offset, amount, out);
}
int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return of(file)->real()->pMethods->xUnfetch(of(file)->real(), offset, page);
}

// The memory behind file is uninitialised, so the fields are set before the real open. SQLite
// calls xClose whenever pMethods is set, even after a failed open, so ours is set exactly when the
// real file's is.
int shimOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  State& s = state();
  File* f = of(file);
  f->base.pMethods = nullptr;
  f->path = nullptr;
  f->lastErrno = 0;
  int rc = s.real->xOpen(s.real, name, f->real(), flags, outFlags);
  // Without methods of its own the real file needs no close, and neither
  // does ours.
  if (f->real()->pMethods == nullptr) return rc;
  if (name != nullptr) f->path = new std::string(name);
  // The methods of the version the real file has: SQLite asks for the
  // memory-mapped and shared-memory ones only when they are there.
  const int version = std::clamp(f->real()->pMethods->iVersion, 1, 3);
  {
    // The first file of a version fills the table and later ones share it. That works because each
    // shim method looks up the methods of its own real file.
    std::lock_guard lock(s.mutex);
    sqlite3_io_methods& m = s.methods[version];
    if (m.iVersion == 0) {
      m.xClose = shimClose;
      m.xRead = shimRead;
      m.xWrite = shimWrite;
      m.xTruncate = shimTruncate;
      m.xSync = shimSync;
      m.xFileSize = shimFileSize;
      m.xLock = shimLock;
      m.xUnlock = shimUnlock;
      m.xCheckReservedLock = shimCheckReservedLock;
      m.xFileControl = shimFileControl;
      m.xSectorSize = shimSectorSize;
      m.xDeviceCharacteristics = shimDeviceCharacteristics;
      if (version >= 2) {
        m.xShmMap = shimShmMap;
        m.xShmLock = shimShmLock;
        m.xShmBarrier = shimShmBarrier;
        m.xShmUnmap = shimShmUnmap;
      }
      if (version >= 3) {
        m.xFetch = shimFetch;
        m.xUnfetch = shimUnfetch;
      }
      m.iVersion = version;
    }
  }
  f->base.pMethods = &s.methods[version];
  (void)vfs;
  return rc;
}

// This and the VFS methods below pass the real VFS instead of the shim, because the real functions
// may read their own pAppData, which is null in the shim.
int shimDelete(sqlite3_vfs*, const char* name, int syncDir) { return state().real->xDelete(state().real, name, syncDir); }
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return state().real->xAccess(state().real, name, flags, out);
}
int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return state().real->xFullPathname(state().real, name, size, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
void shimDlError(sqlite3_vfs*, int size, char* out) { state().real->xDlError(state().real, size, out); }
void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return state().real->xDlSym(state().real, handle, symbol);
}
void shimDlClose(sqlite3_vfs*, void* handle) { state().real->xDlClose(state().real, handle); }
int shimRandomness(sqlite3_vfs*, int size, char* out) { return state().real->xRandomness(state().real, size, out); }
int shimSleep(sqlite3_vfs*, int micros) { return state().real->xSleep(state().real, micros); }
int shimCurrentTime(sqlite3_vfs*, double* out) { return state().real->xCurrentTime(state().real, out); }
// A refused write never reached the system, so the real VFS knows nothing of its errno.
int shimGetLastError(sqlite3_vfs*, int size, char* out) {
  if (lastRefused != 0) return lastRefused;
  return state().real->xGetLastError(state().real, size, out);
}
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return state().real->xCurrentTimeInt64(state().real, out);
}
int shimSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return state().real->xSetSystemCall(state().real, name, call);
}
sqlite3_syscall_ptr shimGetSystemCall(sqlite3_vfs*, const char* name) {
  return state().real->xGetSystemCall(state().real, name);
}
const char* shimNextSystemCall(sqlite3_vfs*, const char* name) {
  return state().real->xNextSystemCall(state().real, name);
}

// Under the state's mutex.
void install(State& s) {
  // A second pass would find the shim as the default VFS and wrap it in itself, so that its calls
  // would recurse without end.
  if (s.real != nullptr) return;
  (void)sqlite3_initialize();
  s.real = sqlite3_vfs_find(nullptr);
  s.vfs = *s.real;
  // SQLite allocates this much for each open file: the File, then the real file behind it.
  s.vfs.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
  s.vfs.pNext = nullptr;
  s.vfs.zName = "orvik-full-disk";
  s.vfs.pAppData = nullptr;
  s.vfs.xOpen = shimOpen;
  s.vfs.xDelete = shimDelete;
  s.vfs.xAccess = shimAccess;
  s.vfs.xFullPathname = shimFullPathname;
  s.vfs.xDlOpen = shimDlOpen;
  s.vfs.xDlError = shimDlError;
  s.vfs.xDlSym = shimDlSym;
  s.vfs.xDlClose = shimDlClose;
  s.vfs.xRandomness = shimRandomness;
  s.vfs.xSleep = shimSleep;
  s.vfs.xCurrentTime = shimCurrentTime;
  s.vfs.xGetLastError = shimGetLastError;
  if (s.real->iVersion >= 2) s.vfs.xCurrentTimeInt64 = shimCurrentTimeInt64;
  if (s.real->iVersion >= 3) {
    s.vfs.xSetSystemCall = shimSetSystemCall;
    s.vfs.xGetSystemCall = shimGetSystemCall;
    s.vfs.xNextSystemCall = shimNextSystemCall;
  }
  sqlite3_vfs_register(&s.vfs, 1);
}

}  // namespace

void FullDisk::set(const std::string& folder, bool full, int error) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  install(s);
  const std::string path = normal(folder);
  // Dropping the old entry first keeps a folder listed once at most, so setting it again with
  // another errno replaces the first one.
  std::erase_if(s.full, [&](const auto& entry) { return entry.first == path; });
  if (full) s.full.emplace_back(path, error);
  // Taken from the list and not from the argument, since other folders may still be full when this
  // one is freed.
  s.anyFull.store(!s.full.empty(), std::memory_order_release);
}

void FullDisk::clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  install(s);
  s.full.clear();
  s.anyFull.store(false, std::memory_order_release);
}

std::uint64_t FullDisk::refused() { return state().refused.load(std::memory_order_relaxed); }

}  // namespace orvik::replica::testing
