/*
 * Checks the replica's store against real SQLite files in a temporary directory. One test builds a
 * database with an older set of tables through plain SQLite, then follows an item and a queued
 * change through the migration, a rewrite and a second opening. The other makes writes in batches
 * and reads the item back to see which of them lasted. The store keeps an exclusive lock on its
 * database, so in the first test each connection is closed before the next one opens the file.
 */
#include "fpd/replica/replica_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tests/support/scripted_host.h"

namespace orvik::replica {
namespace {

// The tables as replicas were made before items had a residency and changes
// kept what they sent.
constexpr const char* kEarlierSchema = R"sql(
CREATE TABLE items(
  ino INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  folder INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER,
  contentVersion BLOB NOT NULL,
  metadataVersion BLOB NOT NULL,
  capabilities INTEGER NOT NULL,
  policy INTEGER NOT NULL,
  listed INTEGER NOT NULL,
  local INTEGER NOT NULL,
  localVersion BLOB NOT NULL,
  state INTEGER NOT NULL);
CREATE INDEX itemsByParent ON items(parent, name);
INSERT INTO items(id, parent, name, folder, size, contentVersion, metadataVersion, capabilities, policy, listed,
                  local, localVersion, state)
  VALUES('NSFileProviderRootContainerItemIdentifier', 'NSFileProviderRootContainerItemIdentifier', '', 1, 0, '', '',
         47, 3, 1, 0, '', 0),
        ('7', 'NSFileProviderRootContainerItemIdentifier', 'report.txt', 0, 5, 'v1', 'v1', 47, 0, 0, 1, 'v1', 0);
CREATE TABLE pending(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  fields INTEGER NOT NULL,
  oldParent TEXT NOT NULL,
  oldName TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  lastError TEXT NOT NULL,
  parked INTEGER NOT NULL);
INSERT INTO pending(kind, ino, fields, oldParent, oldName, attempts, lastError, parked)
  VALUES(2, 2, 1, '', '', 1, 'away', 0);
)sql";

// Reads the schema version over a connection of its own. It gives -1 when the file cannot be
// opened or read, whereas SQLite reports 0 for a database whose version was never set.
std::int64_t userVersion(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t version = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      version = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  // sqlite3_open hands back a connection even when it fails, so it is closed on both paths.
  sqlite3_close(db);
  return version;
}

// A replica of an earlier service: once opened, with the migration cut
// short after the column was added, and as it was.
TEST(ReplicaStoreTest, AReplicaOfAnEarlierServiceKeepsItsItemsAndGainsTheirResidency) {
  // None of the cases sets user_version, so it stays 0 and migrate() goes on to look at the
  // columns. In the second case it finds residency and adds only madeHere to items; in the third
  // it adds neither. The pending table lacks sent and sentAfter in all three.
  const struct {
    const char* what;
    const char* before;  // run on the earlier replica before it is opened
  } cases[] = {
      {"as it was", ""},
      {"column added, version not written", "ALTER TABLE items ADD COLUMN residency INTEGER NOT NULL DEFAULT 0;"},
      {"both columns added, version not written",
       "ALTER TABLE items ADD COLUMN residency INTEGER NOT NULL DEFAULT 0; "
       "ALTER TABLE items ADD COLUMN madeHere INTEGER NOT NULL DEFAULT 0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvik::testing::TempDir dir;
    const std::string path = dir.path() + "/replica.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kEarlierSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.before, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
      auto store = ReplicaStore::open(path);
      ASSERT_TRUE(store) << store.error().localizedDescription();
      auto item = (*store)->byId("7");
      ASSERT_TRUE(item && *item);
      EXPECT_EQ((*item)->name, "report.txt");
      EXPECT_TRUE((*item)->contentsCurrent());
      EXPECT_EQ((*item)->residency, Residency::kDefault);
      EXPECT_FALSE((*item)->madeHere) << "an item of before counts as learnt from the host";
      (*item)->residency = Residency::kKept;
      (*item)->madeHere = true;
      ASSERT_TRUE((*store)->update(**item));
      EXPECT_EQ(*(*store)->anyKept(), true);
    }
    EXPECT_EQ(userVersion(path), 4);
    // This opening finds version 4, so migrate() returns at once, and what was written above must
    // come back from the file.
    auto again = ReplicaStore::open(path);
    ASSERT_TRUE(again) << again.error().localizedDescription();
    auto item = (*again)->byId("7");
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->residency, Residency::kKept) << "the mark outlives the service";
    EXPECT_TRUE((*item)->madeHere) << "so does whether it was made here";
    auto queued = (*again)->allPending();
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ(queued->front().lastError, "away");
    EXPECT_EQ(queued->front().sent, "") << "nothing is known of what it sent";
    EXPECT_EQ(queued->front().sentAfter, 0) << "nor when it first went";
    auto change = queued->front();
    ASSERT_TRUE((*again)->setSent(change.seq, "5:digest", 9));
    // This copy was read before setSent and still has an empty `sent`; writing it back must not
    // wipe the stored "5:digest".
    change.attempts += 1;
    ASSERT_TRUE((*again)->updatePending(change));
    EXPECT_EQ((*(*again)->pendingChange(change.seq))->sent, "5:digest") << "an attempt keeps what was sent";
    // The second sending replaces the text but passes 12 where 9 is stored, and the stored 9 must
    // win.
    ASSERT_TRUE((*again)->setSent(change.seq, "5:digest 6:other", 12));
    EXPECT_EQ((*(*again)->pendingChange(change.seq))->sentAfter, 9) << "the first attempt's ino stays";
  }
}

// A batch is committed only as a whole: a write that failed in it (here a
// second item with an identifier the replica has, which SQLite refuses
// without ending the transaction) fails the commit, and what was written
// before it is rolled back. So is a batch left without a commit. The next
// batch starts clean.
TEST(ReplicaStoreTest, ABatchWithAFailedWriteOrNoCommitLeavesNothingAndTheNextStartsClean) {
  orvik::testing::TempDir dir;
  auto opened = ReplicaStore::open(dir.path() + "/replica.db");
  ASSERT_TRUE(opened) << opened.error().localizedDescription();
  ReplicaStore& store = **opened;
  ReplicaItem file;
  file.id = "7";
  file.parent = "NSFileProviderRootContainerItemIdentifier";
  file.name = "report.txt";
  file.size = 5;
  // Made outside a batch, this insert stands by itself, so size 5 is what the rollbacks below
  // return to.
  auto ino = store.insert(file);
  ASSERT_TRUE(ino);
  file.ino = *ino;
  auto sizeNow = [&] { return (*store.byIno(file.ino))->size; };
  {
    ReplicaStore::Batch batch(store);
    file.size = 6;
    store.carried(store.update(file));
    ReplicaItem twin = file;
    twin.name = "other.txt";
    // The twin keeps identifier "7", which breaks the UNIQUE constraint on items.id.
    // ReplicaStore::write remembers that first failure while the transaction is open, and the
    // commit must fail for it although the update to 6 went through.
    store.carried(store.insert(twin));
    EXPECT_FALSE(batch.commit()) << "a write of the batch failed";
  }
  EXPECT_EQ(sizeNow(), 5) << "the batch's writes are all rolled back";
  {
    ReplicaStore::Batch batch(store);
    file.size = 7;
    ASSERT_TRUE(store.update(file));
  }
  EXPECT_EQ(sizeNow(), 5) << "a batch that goes uncommitted is rolled back";
  {
    ReplicaStore::Batch batch(store);
    // Had the failure of the first batch been carried over, this commit would fail too.
    file.size = 8;
    ASSERT_TRUE(store.update(file));
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(sizeNow(), 8);
}

}  // namespace
}  // namespace orvik::replica
