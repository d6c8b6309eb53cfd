#include "host/store/schema.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/store/errors.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS items(
  row INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folder INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  version INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  UNIQUE(parent, name));
CREATE INDEX IF NOT EXISTS items_by_seq ON items(seq);
CREATE INDEX IF NOT EXISTS items_by_parent ON items(parent, row);
CREATE TABLE IF NOT EXISTS tombstones(row INTEGER PRIMARY KEY, seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tombstones_by_seq ON tombstones(seq);
CREATE TABLE IF NOT EXISTS pending(n INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  source TEXT NOT NULL, target TEXT NOT NULL);
)sql";

// The umask the host runs with, read without changing it (umask() itself
// would, for a moment, for every thread).
unsigned processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (::getentropy(raw.data(), raw.size()) != 0) {
    // getentropy only fails for sizes above 256 bytes.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

Status openFolders(SharedStore& store) {
  const std::string& directory = store.options.directory;
  const std::string meta = join(directory, kMetaDir);
  for (const std::string& dir : {directory, meta, meta + "/tmp", meta + "/trash"}) {
    if (::mkdir(dir.c_str(), dir == directory ? 0755 : 0700) != 0 && errno != EEXIST) {
      return std::unexpected(posixError(errno, "mkdir " + dir));
    }
  }
  store.root = Descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!store.root.valid()) return std::unexpected(posixError(errno, "open " + directory));
  if (long max = ::fpathconf(store.root.get(), _PC_PATH_MAX); max > 0) store.pathMax = static_cast<std::size_t>(max);
  if (long max = ::fpathconf(store.root.get(), _PC_NAME_MAX); max > 0) store.nameMax = static_cast<std::size_t>(max);
  store.fileMode = 0666 & ~processUmask();
  // One host per store: a second one, even on another container, would
  // interleave its disk steps with ours.
  store.lock.reset(::open((meta + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!store.lock.valid()) return std::unexpected(posixError(errno, "open " + meta + "/lock"));
  if (::flock(store.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(cannotSynchronize("the store " + directory + " is in use by another host"));
  }
  return {};
}

Status openDatabase(SharedStore& store) {
  const std::string meta = join(store.options.directory, kMetaDir);
  auto opened = Database::open(meta + "/store.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, databaseError);
  if (!opened) return std::unexpected(cannotSynchronize("cannot open the store database"));
  store.db = std::move(*opened);
  // WAL with a sync of the log at every commit: a committed mutation survives
  // a crash of the host and of the machine.
  //
  // With group commit the log is synced by the store itself, once for all
  // commits made while the previous sync ran (see GroupCommit); SQLite
  // still syncs around its checkpoints.
  const char* synchronous = store.options.groupCommit ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
  for (const char* sql : {"PRAGMA journal_mode=WAL", synchronous, "PRAGMA busy_timeout=5000", kSchema}) {
    if (auto status = store.db->execute(sql, sql); !status) return status;
  }
  if (store.options.databasePageLimit > 0) {
    std::string limit = "PRAGMA max_page_count=" + std::to_string(store.options.databasePageLimit);
    if (auto status = store.db->execute(limit.c_str(), limit); !status) return status;
  }
  return {};
}

Status readIdentity(SharedStore& store) {
  Db db = store.queries();
  {
    Statement s(*store.db, "SELECT value FROM meta WHERE key = 'epoch'");
    if (s.step("query").value_or(false)) store.epoch = s.text(0);
  }
  if (store.epoch.empty()) {
    store.epoch = randomHex(16);
    Transaction txn(*store.db);
    Statement s(*store.db, "INSERT INTO meta(key, value) VALUES('epoch', ?)");
    s.bind(1, std::string_view(store.epoch));
    if (!txn.begun()) return std::unexpected(txn.begun().error());
    if (auto done = s.run("epoch"); !done) return done;
    if (auto st = db.setMeta("seq", 0); !st) return st;
    if (auto st = db.setMeta("floor", 0); !st) return st;
    if (auto st = db.setMeta("created", nowNs()); !st) return st;
    if (auto st = txn.commit(); !st) return st;
  }
  store.createdNs = db.meta("created");
  return {};
}

}  // namespace orvik::host::store_internal
