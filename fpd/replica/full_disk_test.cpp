// A full disk under the replica: what needs room fails with the errno a
// local disk gives (never EIO), reading needs none, a deletion still goes
// in, and the replica opens. Under SQLite's layer a full disk is made by
// testing::FullDisk; the replica's reserve is tried on a small tmpfs of the
// test's own, filled for real (skipped where it cannot be mounted).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fpd/replica/errors.h"
#include "fpd/replica/replica_store.h"
#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/full_disk.h"
#include "fpd/replica/testing/memory_extension.h"
#include "tests/support/scripted_host.h"
#include "tests/support/small_disk.h"

namespace orvik::replica {
namespace {

using testing::FullDisk;
using testing::MemoryExtension;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string describe(const Error& error) { return error.domain + " " + std::to_string(error.code) + ": " + error.localizedDescription(); }

// Writes into a file at path until the disk has no room left; false when it
// stopped for another reason.
bool fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) {
      int error = errno;
      ::close(fd);
      return error == ENOSPC;
    }
  }
}

ReplicaItem fileItem(const std::string& id, const std::string& name) {
  ReplicaItem item;
  item.id = id;
  item.parent = std::string(kRoot);
  item.name = name;
  item.version.contentVersion = "v1";
  item.version.metadataVersion = "v1";
  return item;
}

// Every folder the tests made full has room again when the test ends, also
// when it fails half way.
class FullDiskTest : public ::testing::Test {
 protected:
  void TearDown() override { FullDisk::clear(); }
};

// ---- the store ----

// What a full disk gives each write of the store, for a disk out of blocks
// and for a user at their quota: the errno the folder will report, also for
// a transaction's commit, and reading goes on; with room again the same
// writes go in.
TEST_F(FullDiskTest, TheStoresWritesFailWithTheErrnoOfTheFullDiskAndReadingGoesOn) {
  const struct {
    int error;
    int code;  // SQLite's primary result code for it
  } cases[] = {{ENOSPC, SQLITE_FULL}, {EDQUOT, SQLITE_IOERR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    orvik::testing::TempDir dir;
    FullDisk::set(dir.path(), false);  // covers what is opened from now on
    auto opened = ReplicaStore::open(dir.path() + "/replica.db");
    ASSERT_TRUE(opened) << describe(opened.error());
    ReplicaStore& store = **opened;
    auto ino = store.insert(fileItem("a", "a.txt"));
    ASSERT_TRUE(ino);

    FullDisk::set(dir.path(), true, c.error);
    const auto refusedBefore = FullDisk::refused();
    std::vector<Error> errors;
    if (auto added = store.insert(fileItem("b", "b.txt")); !added) errors.push_back(added.error());
    PendingChange change;
    change.ino = *ino;
    change.fields = NSFileProviderItemContents;
    if (auto added = store.addPending(change); !added) errors.push_back(added.error());
    {
      ReplicaStore::Batch batch(store);
      auto item = fileItem("a", "renamed.txt");
      item.ino = *ino;
      ASSERT_TRUE(store.update(item)) << "a write in a transaction waits for its commit";
      if (auto committed = batch.commit(); !committed) errors.push_back(committed.error());
    }
    ASSERT_EQ(errors.size(), 3u) << "every write failed";
    EXPECT_GT(FullDisk::refused(), refusedBefore);
    for (const auto& error : errors) {
      EXPECT_EQ(error.domain, ReplicaStore::kSQLiteErrorDomain);
      EXPECT_EQ(error.code & 0xff, c.code) << describe(error);
      EXPECT_EQ(errnoFor(error), c.error) << describe(error);
      EXPECT_TRUE(noRoom(error)) << describe(error);
      EXPECT_EQ(static_cast<int>(classify(error)), static_cast<int>(Refusal::kSpace)) << describe(error);
    }
    auto children = store.children(std::string(kRoot));
    ASSERT_TRUE(children) << describe(children.error());
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->front().name, "a.txt") << "the refused commit left the item as it was";
    auto queued = store.allPending();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->empty());

    FullDisk::set(dir.path(), false);
    EXPECT_TRUE(store.insert(fileItem("b", "b.txt")));
    EXPECT_TRUE(store.addPending(change));
    auto item = fileItem("a", "renamed.txt");
    item.ino = *ino;
    EXPECT_TRUE(store.update(item));
    children = store.children(std::string(kRoot));
    ASSERT_TRUE(children);
    EXPECT_EQ(children->size(), 2u);
  }
}

// An error of SQLite's that is no full disk stays an I/O error.
TEST_F(FullDiskTest, OnlyTheErrorsOfAFullDiskAreTakenForOne) {
  const struct {
    std::int64_t code;
    const char* errnoValue;  // beside it, or null
    int expected;
  } cases[] = {
      {SQLITE_FULL, nullptr, ENOSPC},
      {SQLITE_IOERR_WRITE, "122", EDQUOT},  // EDQUOT
      {SQLITE_IOERR_FSYNC, "28", ENOSPC},   // ENOSPC
      {SQLITE_IOERR_TRUNCATE, "28", ENOSPC},
      {SQLITE_IOERR_WRITE, "5", EIO},
      {SQLITE_IOERR_READ, nullptr, EIO},
      {SQLITE_CORRUPT, nullptr, EIO},
      {SQLITE_BUSY, nullptr, EIO},
  };
  static_assert(EDQUOT == 122 && ENOSPC == 28);
  for (const auto& c : cases) {
    Error error{std::string(ReplicaStore::kSQLiteErrorDomain), c.code, {}};
    if (c.errnoValue != nullptr) error.userInfo.emplace(std::string(ReplicaStore::kSystemErrnoKey), c.errnoValue);
    EXPECT_EQ(errnoFor(error), c.expected) << c.code;
    EXPECT_EQ(noRoom(error), c.expected != EIO) << c.code;
  }
}

// A replica that is up to date opens on a full disk without writing at
// all, and everything in it can be read.
TEST_F(FullDiskTest, AReplicaOpensOnAFullDiskWithoutWriting) {
  orvik::testing::TempDir dir;
  const std::string path = dir.path() + "/replica.db";
  FullDisk::set(dir.path(), false);
  {
    auto opened = ReplicaStore::open(path);
    ASSERT_TRUE(opened);
    auto ino = (*opened)->insert(fileItem("a", "a.txt"));
    ASSERT_TRUE(ino);
    PendingChange change;
    change.ino = *ino;
    change.fields = NSFileProviderItemContents;
    ASSERT_TRUE((*opened)->addPending(change));
    ASSERT_TRUE((*opened)->markWritten(*ino));
  }
  FullDisk::set(dir.path(), true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second after a close that found no room for its checkpoint either
    const auto refusedBefore = FullDisk::refused();
    auto opened = ReplicaStore::open(path);
    ASSERT_TRUE(opened) << describe(opened.error());
    EXPECT_EQ(FullDisk::refused(), refusedBefore) << "opening wrote nothing";
    auto children = (*opened)->children(std::string(kRoot));
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->front().name, "a.txt");
    auto queued = (*opened)->allPending();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->size(), 1u);
    auto written = (*opened)->writtenItems();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 1u);
  }
}

// The replica's reserve on a disk filled for real: a deletion gives it up
// to go in, other writes fail with ENOSPC, and it is taken again once there
// is plenty of room.
class ReserveTest : public FullDiskTest {
 protected:
  void SetUp() override {
    disk = std::make_unique<orvik::testing::SmallDisk>(dir.path() + "/small", "size=1m,mode=0755");
    if (!disk->mounted()) GTEST_SKIP() << disk->why;
    small = dir.path() + "/small";
  }
  orvik::testing::TempDir dir;
  std::unique_ptr<orvik::testing::SmallDisk> disk;
  std::string small;
};

TEST_F(ReserveTest, ADeletionGivesUpTheReserveOnAFullDiskAndItIsTakenAgainWithRoom) {
  const std::string path = small + "/replica.db";
  std::vector<std::int64_t> inos;
  {
    auto opened = ReplicaStore::open(path);
    ASSERT_TRUE(opened) << describe(opened.error());
    for (int i = 0; i < 4; ++i) {
      auto ino = (*opened)->insert(fileItem("id" + std::to_string(i), "f" + std::to_string(i)));
      ASSERT_TRUE(ino);
      inos.push_back(*ino);
    }
  }
  // The kinds of deletion, each on a disk just filled under a replica just
  // opened (whose journal has no room of its own yet): an item deleted here
  // with its deletion queued, in one transaction as the engine makes it,
  // with a rename over it in the same one; an item removed alone.
  const std::string filler = small + "/filler";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    auto opened = ReplicaStore::open(path);
    ASSERT_TRUE(opened) << describe(opened.error());
    ReplicaStore& store = **opened;
    ASSERT_TRUE(store.reserved()) << "taken when the replica opens on a disk with room";
    EXPECT_EQ(store.reservePath(), small + "/replica.db-reserve");
    struct stat reserve {};
    ASSERT_EQ(::stat(store.reservePath().c_str(), &reserve), 0);
    EXPECT_EQ(reserve.st_size, ReplicaStore::kSmallestReserve) << "a 32nd of 1 MiB is below the least";

    ASSERT_TRUE(fillDisk(filler));
    auto refused = store.insert(fileItem("new", "new"));
    ASSERT_FALSE(refused) << "the disk is full";
    EXPECT_EQ(errnoFor(refused.error()), ENOSPC) << describe(refused.error());
    EXPECT_TRUE(store.reserved()) << "a write that is no deletion leaves the reserve";
    if (kind == 0) {
      ReplicaStore::Batch batch(store);
      auto row = store.byIno(inos[0]);
      ASSERT_TRUE(row && *row);
      (*row)->state = ItemState::kDeletedLocally;
      ASSERT_TRUE(store.update(**row));
      PendingChange deletion;
      deletion.kind = ChangeKind::kDelete;
      deletion.ino = inos[0];
      auto seq = store.addPending(deletion);
      ASSERT_TRUE(seq);
      auto renamed = store.byIno(inos[1]);
      ASSERT_TRUE(renamed && *renamed);
      (*renamed)->name = "f0";
      ASSERT_TRUE(store.update(**renamed));
      auto committed = batch.commit();
      ASSERT_TRUE(committed) << describe(committed.error());
      auto queued = store.pendingChange(*seq);
      ASSERT_TRUE(queued && *queued) << "made again with the number its caller was told";
      EXPECT_EQ((*queued)->kind, ChangeKind::kDelete);
      auto shown = store.child(std::string(kRoot), "f0");
      ASSERT_TRUE(shown && *shown);
      EXPECT_EQ((*shown)->ino, inos[1]);
    } else {
      auto removed = store.remove(inos[2]);
      ASSERT_TRUE(removed) << describe(removed.error());
      auto gone = store.byIno(inos[2]);
      ASSERT_TRUE(gone);
      EXPECT_FALSE(*gone);
    }
    EXPECT_FALSE(store.reserved()) << "given up for the deletion";
    EXPECT_FALSE(exists(store.reservePath()));
    // The room a user frees is theirs: the reserve waits for plenty.
    ASSERT_EQ(::truncate(filler.c_str(), 0), 0);
    ASSERT_TRUE(fillDisk(filler));
    ::unlink(filler.c_str());
    ASSERT_TRUE(store.insert(fileItem("probe" + std::to_string(kind), "probe" + std::to_string(kind))));
    EXPECT_TRUE(store.reserved()) << "taken again by the first write with plenty of room";
    EXPECT_TRUE(exists(store.reservePath()));
  }
}

// A replica of an earlier schema is brought up to date on a full disk with
// its reserve: the folder of a service just upgraded still opens.
TEST_F(ReserveTest, AnEarlierReplicaIsBroughtUpToDateOnAFullDiskWithItsReserve) {
  const std::string path = small + "/replica.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* earlier = R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE items(ino INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, parent TEXT NOT NULL,
        name TEXT NOT NULL, folder INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER,
        contentVersion BLOB NOT NULL, metadataVersion BLOB NOT NULL, capabilities INTEGER NOT NULL,
        policy INTEGER NOT NULL, listed INTEGER NOT NULL, local INTEGER NOT NULL, localVersion BLOB NOT NULL,
        state INTEGER NOT NULL);
      INSERT INTO items(id, parent, name, folder, size, contentVersion, metadataVersion, capabilities, policy,
                        listed, local, localVersion, state)
        VALUES('NSFileProviderRootContainerItemIdentifier', 'NSFileProviderRootContainerItemIdentifier', '', 1, 0,
               '', '', 47, 3, 1, 0, '', 0),
              ('7', 'NSFileProviderRootContainerItemIdentifier', 'report.txt', 0, 5, 'v1', 'v1', 47, 0, 0, 1, 'v1', 0);
      CREATE TABLE pending(seq INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, ino INTEGER NOT NULL,
        fields INTEGER NOT NULL, oldParent TEXT NOT NULL, oldName TEXT NOT NULL, attempts INTEGER NOT NULL,
        lastError TEXT NOT NULL, parked INTEGER NOT NULL);
    )sql";
    ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Its reserve, as this service takes one beside every replica it opens.
  {
    int fd = ::open((path + "-reserve").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, ReplicaStore::kSmallestReserve), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fillDisk(small + "/filler"));
  auto opened = ReplicaStore::open(path);
  ASSERT_TRUE(opened) << describe(opened.error());
  EXPECT_FALSE((*opened)->reserved()) << "given up to bring it up to date";
  auto children = (*opened)->children(std::string(kRoot));
  ASSERT_TRUE(children) << describe(children.error());
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().residency, Residency::kDefault);
  EXPECT_TRUE((*opened)->writtenItems()) << "the tables of this version are there";
}

// ---- the engine ----

// An engine over a host in memory whose replica lies in `directory`, with
// the engine's log.
class FullReplicaTest : public FullDiskTest {
 protected:
  FullReplicaTest() : host(std::make_shared<MemoryExtension>(scratch.path())) {}

  void useDirectory(const std::string& path) { directory = path; }
  SyncEngine& engine() {
    if (!engine_) {
      auto opened = SyncEngine::open(host, directory, feedback);
      EXPECT_TRUE(opened) << describe(opened.error());
      if (!opened) throw std::runtime_error("no engine");
      engine_ = std::move(*opened);
    }
    return *engine_;
  }
  Result<std::unique_ptr<SyncEngine>> openAnother() { return SyncEngine::open(host, directory, feedback); }
  void reopen() { engine_.reset(); }
  std::int64_t root() { return engine().rootIno(); }
  ReplicaItem at(const std::string& name) {
    auto found = engine().lookup(root(), name);
    EXPECT_TRUE(found) << name << ": " << describe(found.error());
    return found.value_or(ReplicaItem{});
  }
  std::vector<std::string> names() {
    auto items = engine().list(root());
    EXPECT_TRUE(items) << describe(items.error());
    std::vector<std::string> result;
    for (const auto& item : items.value_or(std::vector<ReplicaItem>{})) result.push_back(item.name);
    return result;
  }
  bool logHas(const std::string& part) {
    std::lock_guard lock(logMutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replicaDir;
  std::string directory = replicaDir.path();
  std::shared_ptr<MemoryExtension> host;
  std::mutex logMutex;
  std::vector<std::string> log;  // guarded by logMutex
  SyncEngine::Feedback feedback{[this](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  }};

 private:
  std::unique_ptr<SyncEngine> engine_;
};

// Under SQLite's layer the disk is full (out of blocks, and at a quota):
// what the folder asks that needs room fails with that errno and changes
// nothing, what it reads is served, and once there is room again the same
// calls go through and reach the host.
TEST_F(FullReplicaTest, WhatNeedsRoomFailsWithTheFullDisksErrnoAndWhatIsThereIsServed) {
  for (int error : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(std::strerror(error));
    // A replica and a host of this case's own.
    reopen();
    orvik::testing::TempDir fresh;
    useDirectory(fresh.path());
    host = std::make_shared<MemoryExtension>(scratch.path());
    FullDisk::set(directory, false);
    host->addFile(kRoot, "kept.txt", "kept\n");
    host->addFile(kRoot, "other.txt", "other\n");
    ASSERT_EQ(names(), (std::vector<std::string>{"kept.txt", "other.txt"}));
    auto kept = at("kept.txt");
    ASSERT_TRUE(engine().openContents(kept.ino, false)) << "downloaded while there is room";

    FullDisk::set(directory, true, error);
    const struct {
      const char* what;
      std::function<Status()> call;
    } calls[] = {
        {"create", [&]() -> Status {
           auto made = engine().createFile(root(), "new.txt");
           return made ? Status{} : std::unexpected(made.error());
         }},
        {"mkdir", [&]() -> Status {
           auto made = engine().makeFolder(root(), "Folder");
           return made ? Status{} : std::unexpected(made.error());
         }},
        {"rename", [&] { return engine().rename(at("other.txt").ino, root(), "moved.txt"); }},
        {"rename in the background",
         [&] { return engine().rename(at("other.txt").ino, root(), "moved.txt", SyncEngine::Sending::kBackground); }},
        {"first write", [&] { return engine().noteWritten(kept.ino); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c.what);
      auto result = c.call();
      ASSERT_FALSE(result);
      EXPECT_EQ(errnoFor(result.error()), error) << describe(result.error());
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"kept.txt", "other.txt"})) << "nothing changed";
    auto contents = engine().openContents(kept.ino, false);
    ASSERT_TRUE(contents) << describe(contents.error());
    EXPECT_EQ(orvik::testing::readFile(contents->path), "kept\n");
    auto pending = engine().pending();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    EXPECT_TRUE(engine().status(kept.ino));
    EXPECT_TRUE(engine().summary());

    FullDisk::set(directory, false);
    EXPECT_TRUE(calls[0].call());
    EXPECT_TRUE(calls[1].call());
    EXPECT_TRUE(calls[2].call());
    EXPECT_TRUE(calls[4].call());
    EXPECT_TRUE(host->at("Folder"));
    EXPECT_TRUE(host->at("moved.txt"));
    EXPECT_FALSE(host->at("other.txt"));
    reopen();
  }
}

// The service stopped in the middle of a creation and of a write, and
// starts again on a full disk: the replica opens and shows both, and what
// it could not queue then is queued once it opens with room.
TEST_F(FullReplicaTest, AReplicaOpensOnAFullDiskAndWhatAStopCutShortIsQueuedWhenThereIsRoom) {
  FullDisk::set(directory, false);
  host->addFile(kRoot, "written.txt", "v1\n");
  ASSERT_EQ(names(), std::vector<std::string>{"written.txt"});
  auto written = at("written.txt");
  ASSERT_TRUE(engine().openContents(written.ino, false));
  // A write that got its first bytes in, and a creation that never got as
  // far as its close.
  ASSERT_TRUE(engine().noteWritten(written.ino));
  spill(engine().cachePath(written.ino), "v1\nmore\n");
  auto made = engine().createFile(root(), "made.txt");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "made\n");
  reopen();

  FullDisk::set(directory, true);
  {
    auto opened = openAnother();
    ASSERT_TRUE(opened) << describe(opened.error());
    SyncEngine& full = **opened;
    auto items = full.list(full.rootIno());
    ASSERT_TRUE(items);
    std::vector<std::string> shown;
    for (const auto& item : *items) shown.push_back(item.name);
    EXPECT_EQ(shown, (std::vector<std::string>{"made.txt", "written.txt"}));
    EXPECT_TRUE(logHas("waits for room")) << "said why it is not sent yet";
    auto refused = full.createFile(full.rootIno(), "new.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(errnoFor(refused.error()), ENOSPC);
  }

  FullDisk::set(directory, false);
  EXPECT_TRUE(orvik::testing::waitFor([&] {
    engine().pushPending();
    auto theirs = host->at("written.txt");
    auto mine = host->at("made.txt");
    return theirs && theirs->contents == "v1\nmore\n" && mine && mine->contents == "made\n";
  }, 10));
  EXPECT_TRUE(logHas("\"/written.txt\" was written before the service stopped and is sent now"));
  EXPECT_TRUE(logHas("\"/made.txt\" was made before the service stopped and is sent now"));
}

// The replica on a disk filled for real: removing a file or a folder, and
// renaming over a file, go in and reach the host, while what needs room
// fails with ENOSPC; and a replica whose stop cut a write short opens on a
// full disk and queues it with its reserve.
class ReplicaOnASmallDisk : public FullReplicaTest {
 protected:
  void SetUp() override {
    disk = std::make_unique<orvik::testing::SmallDisk>(diskDir.path() + "/small", "size=1m,mode=0755");
    if (!disk->mounted()) GTEST_SKIP() << disk->why;
    useDirectory(diskDir.path() + "/small/replica");
  }
  void TearDown() override {
    reopen();
    FullReplicaTest::TearDown();
  }
  orvik::testing::TempDir diskDir;
  std::unique_ptr<orvik::testing::SmallDisk> disk;
  std::string filler() const { return diskDir.path() + "/small/filler"; }
};

TEST_F(ReplicaOnASmallDisk, DeletionsGoInOnAFullDiskAndWhatNeedsRoomGetsENOSPC) {
  host->addFile(kRoot, "gone.txt", std::string(8192, 'g'));
  host->addFile(kRoot, "replaced.txt", std::string(8192, 'r'));
  host->addFile(kRoot, "saved.txt", std::string(8192, 's'));
  host->addFolder(kRoot, "Empty");
  for (const auto& name : {"gone.txt", "replaced.txt", "saved.txt"}) ASSERT_TRUE(engine().openContents(at(name).ino, false));
  const struct {
    const char* what;
    std::function<Status()> deletion;
    const char* goneOnTheHost;
  } cases[] = {
      {"rm", [&] { return engine().remove(at("gone.txt").ino); }, "gone.txt"},
      {"rmdir", [&] { return engine().remove(at("Empty").ino); }, "Empty"},
      {"rename over a file",
       [&] {
         return engine().rename(at("saved.txt").ino, root(), "replaced.txt", SyncEngine::Sending::kWaited, true);
       },
       "saved.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reopen();  // the reserve is taken again when the replica opens with room
    ASSERT_FALSE(names().empty());
    ASSERT_TRUE(exists(directory + "/replica.db-reserve"));
    ASSERT_TRUE(fillDisk(filler()));
    auto refused = engine().makeFolder(root(), "New");
    ASSERT_FALSE(refused) << "the disk is full";
    EXPECT_EQ(errnoFor(refused.error()), ENOSPC) << describe(refused.error());
    auto removed = c.deletion();
    EXPECT_TRUE(removed) << describe(removed.error());
    EXPECT_FALSE(host->at(c.goneOnTheHost)) << "the deletion reached the host";
    EXPECT_FALSE(exists(directory + "/replica.db-reserve")) << "given up for it";
    ::unlink(filler().c_str());
  }
  reopen();
  EXPECT_EQ(names(), (std::vector<std::string>{"replaced.txt"}));
  EXPECT_EQ(host->at("replaced.txt")->contents, std::string(8192, 's'));
}

TEST_F(ReplicaOnASmallDisk, AWriteAStopCutShortIsQueuedWithTheReserveWhenTheReplicaOpensOnAFullDisk) {
  host->addFile(kRoot, "written.txt", "v1\n");
  auto written = at("written.txt");
  ASSERT_TRUE(engine().openContents(written.ino, false));
  ASSERT_TRUE(engine().noteWritten(written.ino));
  spill(engine().cachePath(written.ino), "v1\nmore\n");
  reopen();
  ASSERT_TRUE(exists(directory + "/replica.db-reserve"));
  ASSERT_TRUE(fillDisk(filler()));
  EXPECT_EQ(names(), std::vector<std::string>{"written.txt"}) << "opened on the full disk";
  EXPECT_TRUE(logHas("\"/written.txt\" was written before the service stopped and is sent now"));
  EXPECT_FALSE(logHas("waits for room"));
  auto pending = engine().pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().kind, ChangeKind::kModify);
  ::unlink(filler().c_str());
  engine().pushPending();
  EXPECT_TRUE(orvik::testing::waitFor([&] {
    engine().pushPending();
    auto theirs = host->at("written.txt");
    return theirs && theirs->contents == "v1\nmore\n";
  }, 10));
}

}  // namespace
}  // namespace orvik::replica
