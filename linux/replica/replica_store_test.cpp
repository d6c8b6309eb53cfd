#include "linux/replica/replica_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tests/support/scripted_host.h"

namespace orvik::replica {
namespace {

// The items table as replicas were made before items had a residency.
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
)sql";

std::int64_t userVersion(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t version = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      version = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return version;
}

// A replica of an earlier service: once opened, with the migration cut
// short after the column was added, and as it was.
TEST(ReplicaStoreTest, AReplicaOfAnEarlierServiceKeepsItsItemsAndGainsTheirResidency) {
  const struct {
    const char* what;
    const char* before;  // run on the earlier replica before it is opened
  } cases[] = {
      {"as it was", ""},
      {"column added, version not written", "ALTER TABLE items ADD COLUMN residency INTEGER NOT NULL DEFAULT 0;"},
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
      (*item)->residency = Residency::kKept;
      ASSERT_TRUE((*store)->update(**item));
      EXPECT_EQ(*(*store)->anyKept(), true);
    }
    EXPECT_EQ(userVersion(path), 1);
    auto again = ReplicaStore::open(path);
    ASSERT_TRUE(again) << again.error().localizedDescription();
    auto item = (*again)->byId("7");
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->residency, Residency::kKept) << "the mark outlives the service";
  }
}

}  // namespace
}  // namespace orvik::replica
