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

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "linux/replica/errors.h"
#include "linux/replica/replica_store.h"
#include "linux/replica/testing/full_disk.h"
#include "tests/support/scripted_host.h"
#include "tests/support/small_disk.h"

namespace orvik::replica {
namespace {

using testing::FullDisk;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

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

}  // namespace
}  // namespace orvik::replica
