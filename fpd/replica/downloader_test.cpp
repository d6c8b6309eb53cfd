#include "fpd/replica/downloader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "fpd/replica/testing/memory_extension.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik::replica {
namespace {

using testing::MemoryExtension;
namespace fs = std::filesystem;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

std::vector<std::string> filesIn(const std::string& folder) { return orvik::testing::namesIn(folder); }

// A downloader over a replica that knows one file of the host, with a clock
// the test moves.
class DownloaderTest : public ::testing::Test {
 protected:
  void open(const std::string& scratchPath) {
    host = std::make_shared<MemoryExtension>(scratchPath);
    id = host->addFile(kRoot, "file", "the host's bytes");
    fs::create_directories(replicaDir.path() + "/cache");
    auto store = ReplicaStore::open(replicaDir.path() + "/replica.db");
    ASSERT_TRUE(store);
    auto root = (*store)->byId(kRoot);
    ASSERT_TRUE(root && *root);
    ReplicaItem file;
    file.id = id;
    file.parent = kRoot;
    file.name = "file";
    file.size = 16;
    file.version = {"1", "1"};
    auto inserted = (*store)->insert(file);
    ASSERT_TRUE(inserted);
    ino = *inserted;
    Feedback feedback;
    feedback.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    };
    feedback.reportBytes = 0;  // every transfer is reported
    replica = std::make_unique<SharedReplica>(runtime, host, std::move(*store), replicaDir.path(), (*root)->ino,
                                              std::move(feedback));
    downloader = std::make_unique<Downloader>(*replica);
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(logMutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Stands in for a cache file that cannot be written: the move into place
  // fails.
  void blockTheCacheFile() { fs::create_directories(replica->cachePath(ino) + "/in-the-way"); }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replicaDir;
  std::shared_ptr<MemoryExtension> host;
  ItemIdentifier id;
  std::int64_t ino = 0;
  std::unique_ptr<SharedReplica> replica;
  std::unique_ptr<Downloader> downloader;
  orvik::testing::ShiftedRuntime runtime;
  std::mutex logMutex;
  std::vector<std::string> log;
};

TEST_F(DownloaderTest, AFailedDownloadLeavesNothingBehindAndIsDoneOnlyOnceInPlace) {
  // The fetched file on the cache's own file system (moved) and on another
  // one (copied), where this machine has one.
  std::vector<std::string> scratches{scratch.path()};
  struct statfs here {}, shm {};
  if (::statfs(scratch.path().c_str(), &here) == 0 && ::statfs("/dev/shm", &shm) == 0 &&
      here.f_type != shm.f_type && ::access("/dev/shm", W_OK) == 0)
    scratches.push_back("/dev/shm");
  for (const auto& place : scratches) {
    SCOPED_TRACE(place);
    fs::path fetchedIn = fs::path(place) / ("orvik-downloader-" + std::to_string(::getpid()));
    fs::create_directories(fetchedIn);
    open(fetchedIn.string());
    blockTheCacheFile();
    auto failed = downloader->download(ino);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(filesIn(fetchedIn.string()).empty()) << "the fetched copy went";
    EXPECT_EQ(filesIn(replicaDir.path() + "/cache"), std::vector<std::string>{std::to_string(ino)})
        << "no part file";
    EXPECT_TRUE(logged("download of \"/file\" failed after "));
    EXPECT_FALSE(logged("download of \"/file\" done"));

    fs::remove_all(replica->cachePath(ino));
    ASSERT_TRUE(downloader->download(ino));
    EXPECT_TRUE(filesIn(fetchedIn.string()).empty()) << "moved or copied, the fetched file is not kept twice";
    EXPECT_EQ(orvik::testing::readFile(replica->cachePath(ino)), "the host's bytes");
    EXPECT_TRUE(logged("download of \"/file\" done: 16 bytes in "));
    downloader.reset();
    replica.reset();
    fs::remove_all(fetchedIn);
    fs::remove_all(replicaDir.path() + "/cache");
    fs::remove(replicaDir.path() + "/replica.db");
    std::lock_guard lock(logMutex);
    log.clear();
  }
}

TEST_F(DownloaderTest, TheBackgroundTriesAFailedDownloadAgainAfterADelayThatDoubles) {
  open(scratch.path());
  downloader->setFirstRetry(std::chrono::seconds(15));
  blockTheCacheFile();
  const struct {
    int advance;   // seconds the clock moves before the round
    bool fetched;  // whether the round fetches
  } rounds[] = {{0, true}, {0, false}, {14, false}, {1, true}, {15, false}, {15, true}, {59, false}, {1, true}};
  std::size_t fetches = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE("after " + std::to_string(round.advance) + " s more");
    runtime.advance(std::chrono::seconds(round.advance));
    downloader->newRound();
    (void)downloader->step();
    if (round.fetched) ++fetches;
    EXPECT_EQ(host->count("fetch"), fetches);
  }
  EXPECT_TRUE(logged("download of \"/file\" failed: "));
  EXPECT_TRUE(logged("; tried again in 30 s at the earliest"));
  // Once it succeeds, it is not held back any more.
  fs::remove_all(replica->cachePath(ino));
  runtime.advance(std::chrono::minutes(5));
  downloader->newRound();
  EXPECT_TRUE(downloader->step());
  EXPECT_EQ(orvik::testing::readFile(replica->cachePath(ino)), "the host's bytes");
}

// A download is chosen before the lock it runs under is taken (by the
// background round's look at the file, or by an open that found it
// missing), and by then the user may have opened the file for writing or
// written it. The user's bytes stay in the cache and the host is not asked
// for its own; once nothing of the user's is in the way, the download
// brings the host's bytes as before.
TEST_F(DownloaderTest, ADownloadChosenBeforeTheUserWroteLeavesTheUsersBytes) {
  open(scratch.path());
  const struct {
    const char* what;
    const char* localVersion;  // of the cache file; the host's is "1"
    bool writerOpen;
    FileProviderItemFields queued;  // a change of these queued, when not 0
  } cases[] = {
      {"cut by an open for writing that is still open", "1", true, 0},
      {"written and closed, its contents queued", "1", false, NSFileProviderItemContents},
      {"a stale copy written in place while its rename is queued", "0", true, NSFileProviderItemFilename},
  };
  auto setUp = [&](const char* localVersion) {
    std::lock_guard lock(replica->mutex);
    auto row = replica->store().byIno(ino);
    ASSERT_TRUE(row && *row);
    (*row)->local = true;
    (*row)->localVersion = localVersion;
    ASSERT_TRUE(replica->store().update(**row));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setUp(c.localVersion);
    orvik::testing::writeFile(replica->cachePath(ino), "the user's bytes");
    std::int64_t seq = 0;
    {
      std::lock_guard lock(replica->mutex);
      if (c.writerOpen) replica->writers[ino] = 1;
      if (c.queued != 0) {
        PendingChange change;
        change.ino = ino;
        change.fields = c.queued;
        auto added = replica->store().addPending(change);
        ASSERT_TRUE(added);
        seq = *added;
      }
    }
    std::size_t fetches = host->count("fetch");
    EXPECT_TRUE(downloader->download(ino));
    EXPECT_EQ(orvik::testing::readFile(replica->cachePath(ino)), "the user's bytes");
    EXPECT_EQ(host->count("fetch"), fetches) << "nothing to fetch";
    std::lock_guard lock(replica->mutex);
    replica->writers.erase(ino);
    if (seq != 0) {
      ASSERT_TRUE(replica->store().removePending(seq));
    }
  }
  setUp("0");
  ASSERT_TRUE(downloader->download(ino));
  EXPECT_EQ(orvik::testing::readFile(replica->cachePath(ino)), "the host's bytes");
}

}  // namespace
}  // namespace orvik::replica
