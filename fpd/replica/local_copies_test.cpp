/*
 * Runs evictions and keeps through the engine against a scripted host, and checks the results, the
 * cache files and the fetches the host saw. The first test follows files through eviction,
 * reopening and keeping, the second covers the reasons an eviction is refused, and the third
 * follows a kept folder in a lazy domain across a restart. Background work happens where a test
 * calls settleBackground, so clearing the host's calls just before it makes the counts afterwards
 * speak for that round alone.
 */
#include "fpd/replica/local_copies.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "fpd/replica/testing/engine_fixture.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

using orvik::testing::readFile;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class LocalCopiesTest : public testing::EngineFixture {
 protected:
  // A failed lookup is recorded and an empty status returned, so the test goes on to its other
  // checks.
  ItemStatus statusAt(const std::string& path) {
    auto status = engine().status(at(path).ino);
    EXPECT_TRUE(status) << path;
    return status.value_or(ItemStatus{});
  }
  // Reads the cache file directly rather than through openContents, which would download a missing
  // copy and hide what is being checked.
  std::string cacheOf(const std::string& path) { return readFile(engine().cachePath(at(path).ino)); }
};

TEST_F(LocalCopiesTest, EvictingDropsTheCopiesOfSyncedFilesUntilTheyAreOpenedOrKept) {
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "mine", "M");
  host->addFile(docs, "theirs", "T");
  auto top = host->addFile(kRoot, "top", "top");
  at("docs/mine");
  ASSERT_TRUE(engine().downloadStale());
  // Someone reads "top"; "docs/mine" has changes the host has not got.
  int reader = ::open(engine().cachePath(at("top").ino).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // With the host out of reach the commit below leaves its change queued, which is what must
  // protect the file from eviction.
  host->setReachable(false);
  auto mine = at("docs/mine");
  std::ofstream(engine().cachePath(mine.ino), std::ios::binary) << "changed here";
  ASSERT_TRUE(engine().commitContents(mine.ino));
  host->setReachable(true);

  auto folder = engine().evict(at("docs").ino);
  ASSERT_TRUE(folder) << folder.error().localizedDescription();
  // Only "theirs" is dropped, with its one byte "T"; "mine" has a queued change and is listed as
  // skipped instead.
  EXPECT_EQ(folder->files, 1);
  EXPECT_EQ(folder->bytes, 1);
  ASSERT_EQ(folder->skipped.size(), 1u);
  EXPECT_EQ(folder->skipped[0].path, "/docs/mine");
  EXPECT_EQ(cacheOf("docs/mine"), "changed here") << "nothing unsent is dropped";
  auto file = engine().evict(at("top").ino);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, 3);
  EXPECT_FALSE(exists(engine().cachePath(at("top").ino)));
  EXPECT_EQ(stateName(statusAt("top").state), "notDownloaded");
  char bytes[8] = {};
  // Removing the cache file takes away its name, while the open descriptor still reaches the data:
  // of the eight bytes asked for, the three of "top" come back.
  EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 3) << "the reader goes on with the copy it opened";
  ::close(reader);

  // Not downloaded again in the background of an eager domain, also when
  // the host has a new version.
  host->setContents(top, "top, again");
  ASSERT_TRUE(engine().syncChanges());
  host->clearCalls();
  settleBackground();
  EXPECT_EQ(host->count("fetch"), 0u);
  // An open downloads it again; a keep too.
  auto opened = engine().openContents(at("docs/theirs").ino, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(readFile(opened->path), "T");
  EXPECT_EQ(stateName(statusAt("docs/theirs").state), "synced");
  auto kept = engine().keep(at("top").ino);
  ASSERT_TRUE(kept);
  // The keep ended the eviction mark, and the file has no local copy, so it counts as one to
  // download.
  EXPECT_EQ(kept->toDownload, 1);
  settleBackground();
  EXPECT_EQ(cacheOf("top"), "top, again");
  EXPECT_TRUE(statusAt("top").kept);
  // Once its changes reached the host, the file can go too.
  engine().pushPending();
  // The same file was skipped above; with its change sent, nothing holds its copy any more.
  EXPECT_TRUE(engine().evict(at("docs/mine").ino));
  EXPECT_EQ(host->at("docs/mine")->contents, "changed here");
}

TEST_F(LocalCopiesTest, AFileWhoseContentsTheHostLacksOrThatIsBeingFetchedKeepsItsCopy) {
  host->addFile(kRoot, "opened", "o");
  host->addFile(kRoot, "fetching", "f");
  host->addFile(kRoot, "queued", "q");
  settleBackground();
  const std::int64_t root = engine().rootIno();
  ASSERT_TRUE(engine().createFile(root, "made here"));
  // Stays open for writing until endWrite near the end, so the eviction in the loop meets a
  // writer.
  engine().beginWrite(at("opened").ino);
  host->setReachable(false);
  ASSERT_TRUE(engine().commitContents(at("queued").ino));
  host->setReachable(true);
  // Drops the copy first, so that the open below has to fetch it again.
  ASSERT_TRUE(engine().evict(at("fetching").ino));
  host->holdFetches(true);
  auto fetching = std::async(std::launch::async, [&] { return engine().openContents(at("fetching").ino, false); });
  // Waits until the fetch has reached the host; otherwise the eviction could run before the
  // download had begun.
  ASSERT_TRUE(hostGot("fetch"));
  const struct {
    const char* path;
    std::string_view domain;
    std::int64_t code;
  } cases[] = {
      {"made here", NSFileProviderErrorDomain, NSFileProviderErrorUnsyncedEdits},
      {"opened", NSFileProviderErrorDomain, NSFileProviderErrorUnsyncedEdits},
      {"queued", NSFileProviderErrorDomain, NSFileProviderErrorUnsyncedEdits},
      {"fetching", NSPOSIXErrorDomain, EBUSY},
  };
  // The first three fail because the host lacks their contents, the last only because a download
  // is under way, hence the different error domain. The message must also name the file by its
  // quoted path from the root.
  for (const auto& c : cases) {
    auto evicted = engine().evict(at(c.path).ino);
    ASSERT_FALSE(evicted) << c.path;
    EXPECT_EQ(evicted.error().domain, c.domain) << c.path;
    EXPECT_EQ(evicted.error().code, c.code) << c.path;
    EXPECT_NE(evicted.error().localizedDescription().find("\"/" + std::string(c.path) + "\""), std::string::npos)
        << evicted.error().localizedDescription();
  }
  // The held fetch has to be let go before get(), which waits for the open to finish.
  host->holdFetches(false);
  EXPECT_TRUE(fetching.get());
  engine().endWrite(at("opened").ino);
  EXPECT_TRUE(engine().evict(at("opened").ino));
}

TEST_F(LocalCopiesTest, AKeptFolderIsListedAndDownloadedInALazyDomainWithWhatComesLaterAlsoAfterARestart) {
  host->setLazy(true);
  auto kept = host->addFolder(kRoot, "kept");
  auto deep = host->addFolder(kept, "deep");
  auto first = host->addFile(kept, "first", "1");
  host->addFile(deep, "deeper", "2");
  host->addFile(kRoot, "other", "o");
  at("kept");
  ASSERT_TRUE(engine().lazy());
  host->clearCalls();
  settleBackground();
  EXPECT_TRUE(host->calls().empty()) << "nothing is kept yet";

  auto keeping = engine().keep(at("kept").ino);
  ASSERT_TRUE(keeping);
  EXPECT_EQ(keeping->toDownload, 0) << "nothing below is known yet";
  settleBackground();
  EXPECT_EQ(host->count("list " + kept + " "), 1u);
  EXPECT_EQ(host->count("list " + deep + " "), 1u);
  // The two files below the kept folder, "first" and "deeper"; "other" lies outside it and is not
  // fetched.
  EXPECT_EQ(host->count("fetch"), 2u);
  EXPECT_EQ(cacheOf("kept/deep/deeper"), "2");
  EXPECT_TRUE(statusAt("kept/deep/deeper").kept);
  EXPECT_FALSE(statusAt("other").kept);
  EXPECT_EQ(stateName(statusAt("other").state), "notDownloaded");

  // What comes later and a new version, across a restart: the marks are in
  // the replica. (A file is fetched once a round of the background; a
  // restart begins a new one.)
  host->addFile(deep, "later", "3");
  host->setContents(first, "1, again");
  ASSERT_TRUE(engine().syncChanges());
  reopen();
  settleBackground();
  EXPECT_EQ(cacheOf("kept/deep/later"), "3");
  EXPECT_EQ(cacheOf("kept/first"), "1, again");
  host->addFile(kept, "after restart", "4");
  ASSERT_TRUE(engine().syncChanges());
  settleBackground();
  EXPECT_EQ(cacheOf("kept/after restart"), "4");

  // A file evicted below the kept folder stays evicted until kept again;
  // a kept file is downloaded at once in the background.
  ASSERT_TRUE(engine().evict(at("kept/first").ino));
  host->clearCalls();
  settleBackground();
  EXPECT_EQ(host->count("fetch"), 0u);
  // The file's own evicted mark outweighs the kept folder above it.
  EXPECT_FALSE(statusAt("kept/first").kept);
  auto other = engine().keep(at("other").ino);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->toDownload, 1);
  settleBackground();
  EXPECT_EQ(cacheOf("other"), "o");

  // Evicting the kept folder ends its mark: what comes later stays there.
  auto evicted = engine().evict(at("kept").ino);
  ASSERT_TRUE(evicted);
  // Of the four files below, "first" had already lost its copy, which leaves "deeper", "later" and
  // "after restart" to be counted.
  EXPECT_EQ(evicted->files, 3);
  host->addFile(kept, "not kept", "5");
  ASSERT_TRUE(engine().syncChanges());
  host->clearCalls();
  settleBackground();
  EXPECT_EQ(host->count("fetch"), 0u);
  EXPECT_FALSE(statusAt("kept").kept);
  // The new file has neither a mark of its own nor a kept folder above it, so the lazy domain
  // leaves it at the host.
  EXPECT_EQ(stateName(statusAt("kept/not kept").state), "notDownloaded");
}

}  // namespace
}  // namespace orvik::replica
