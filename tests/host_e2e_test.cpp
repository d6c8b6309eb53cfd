// End to end: the real orvik-host binary on a real socket in a temporary
// container, driven by the extension (FileProviderExtension over the real
// Channel), by the conformance check program, by the launch from the Linux
// bundle, and killed hard in the middle of its work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "extension/item/item.h"
#include "host/wire/request.h"
#include "host/store/store.h"
#include "platform/file_provider_error_codes.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_group_container.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"
#include "tests/support/child_run.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"
#include "tests/support/small_disk.h"

namespace orvik {
namespace {
using orvik::testing::readFile;
using orvik::testing::canConnect;
using orvik::testing::waitFor;

namespace fs = std::filesystem;
using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::RecordingManagers;
using testing::BackgroundProgram;
using testing::SmallDisk;
using testing::TempDir;

class HostEndToEnd : public ::testing::Test {
 protected:
  void startHost(const std::vector<std::string>& extra = {}, bool hidden = true) {
    std::vector<std::string> arguments{"--container", container, "--store",      storeDir,
                                       "--page-size", "3",       "--peer-check", "same-user"};
    if (hidden) arguments.insert(arguments.begin(), "--hidden");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    host = std::make_unique<BackgroundProgram>(ORVIK_HOST_EXE, arguments, dir.path() + "/host.out");
    ASSERT_TRUE(waitFor([&] { return canConnect(socketPath()); })) << "the host does not listen";
  }
  void TearDown() override {
    if (host) {
      host->signal(SIGTERM);
      EXPECT_EQ(host->wait(), 0);
    }
  }
  std::string socketPath() const { return container + "/fp.sock"; }

  TempDir dir;
  std::string container = dir.path() + "/c";
  std::string storeDir = dir.path() + "/store";
  std::unique_ptr<BackgroundProgram> host;
  FakeContainers containers{container};
  PosixUnixSockets sockets;
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
};

TEST_F(HostEndToEnd, TheHiddenHostPrintsNothingAndPassesTheConformanceCheck) {
  startHost();
  BackgroundProgram check(ORVIK_HOST_CHECK_EXE, {"--socket", socketPath(), "--paging-items", "10"}, dir.path() + "/check.out");
  EXPECT_EQ(check.wait(), 0) << readFile(dir.path() + "/check.out");
  std::string report = readFile(dir.path() + "/check.out");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  EXPECT_NE(report.find("PASS list: paging stays correct while items come and go"), std::string::npos);
  EXPECT_EQ(readFile(dir.path() + "/host.out"), "");
}

TEST_F(HostEndToEnd, AnExistingTreeIsServedFromTheFirstStart) {
  fs::create_directories(storeDir + "/Music/Live");
  std::ofstream(storeDir + "/Music/Live/set.flac") << "audio";
  startHost();
  auto answer = channel.call(JsonObject{{"op", std::string("list")}, {"id", std::string("*")}, {"page", std::int64_t{0}}});
  ASSERT_TRUE(answer.has_value());
  std::set<std::string> names;
  auto items = json::array(answer->object(), "items");
  ASSERT_TRUE(items.has_value());
  for (auto record : *items) names.insert(std::string(json::string(record.get_object().value(), "name").value_or("")));
  EXPECT_EQ(names, (std::set<std::string>{"Music", "Live", "set.flac"}));
}

TEST_F(HostEndToEnd, ASecondHostOnTheSameContainerRefusesToStart) {
  startHost();
  BackgroundProgram second(ORVIK_HOST_EXE, {"--container", container, "--store", dir.path() + "/other"}, dir.path() + "/second.out");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(readFile(dir.path() + "/second.out").find("another host"), std::string::npos);
  EXPECT_TRUE(canConnect(socketPath()));
}

TEST_F(HostEndToEnd, TheBundledHostChecksPeersByTheToolAndGivesAnUnsignedOneNoToken) {
  // By default the host asks the orvik-files beside itself; this test
  // process is not the signed extension, so the tool says no.
  host = std::make_unique<BackgroundProgram>(std::string(ORVIK_APP_DIR) + "/Contents/MacOS/Orvik",
                                 std::vector<std::string>{"--hidden", "--container", container, "--store", storeDir},
                                 dir.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] { return canConnect(socketPath()); }));
  auto answer = channel.call(JsonObject{{"op", std::string("anchor")}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, NSFileProviderErrorNotAuthenticated);
  EXPECT_FALSE(channel.token().has_value());
}

TEST_F(HostEndToEnd, WhatItMakesIsReadableByOthersWhateverUmaskItWasStartedWith) {
  // The service that starts the host has the umask 077, and so has the
  // extension's staged copy of a file: the store still gets the modes a
  // folder of the user's own would have.
  const mode_t old = ::umask(077);
  startHost();
  ::umask(old);
  std::string source = dir.path() + "/source.txt";
  std::ofstream(source) << "shared";
  auto staged = channel.stage(source);
  ASSERT_TRUE(staged.has_value());
  ::chmod(staged->c_str(), 0600);
  auto folder = channel.call(JsonObject{{"op", std::string("create")}, {"parent", std::string("")},
                                        {"name", std::string("Shared")}, {"folder", true}});
  ASSERT_TRUE(folder.has_value());
  auto file = channel.call(JsonObject{{"op", std::string("create")}, {"parent", std::string("")},
                                      {"name", std::string("shared.txt")}, {"folder", false}, {"file", *staged}});
  ASSERT_TRUE(file.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((storeDir + "/Shared").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((storeDir + "/shared.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// ---- A full disk ---------------------------------------------------------------

class FullDiskEndToEnd : public HostEndToEnd {
 protected:
  // Creates a file of `size` bytes in the root; 0 or the error's code.
  std::int64_t createFile(const std::string& name, std::size_t size, std::string* id = nullptr) {
    std::string source = dir.path() + "/src-" + name;
    std::ofstream(source, std::ios::binary) << std::string(size, 'x');
    auto staged = channel.stage(source);
    if (!staged) return -1;
    auto answer = channel.call(JsonObject{{"op", std::string("create")}, {"parent", std::string("")}, {"name", name},
                                          {"folder", false}, {"file", *staged}},
                               10);
    if (!answer) return answer.error().code;
    if (id != nullptr) *id = std::string(json::string(*json::object(answer->object(), "item"), "id").value_or(""));
    return 0;
  }
  std::int64_t createFolder(const std::string& name) {
    auto answer = channel.call(JsonObject{{"op", std::string("create")}, {"parent", std::string("")}, {"name", name},
                                          {"folder", true}},
                               10);
    return answer ? 0 : answer.error().code;
  }
  std::int64_t remove(const std::string& id) {
    auto item = channel.call(JsonObject{{"op", std::string("item")}, {"id", id}}, 10);
    if (!item) return item.error().code;
    auto version = json::string(*json::object(item->object(), "item"), "version").value_or("");
    auto answer = channel.call(
        JsonObject{{"op", std::string("delete")}, {"id", id}, {"baseVersion", std::string(version)}}, 10);
    return answer ? 0 : answer.error().code;
  }
  void stopHost() {
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
    host.reset();
  }
};

// The store fills up: the creation that does not fit is "insufficientQuota"
// (NSFileProviderErrorInsufficientQuota), which the platform keeps and sends again, not a failure; files
// deleted through the host free their space, and creations fit again.
TEST_F(FullDiskEndToEnd, AFullStoreIsAQuotaAndSpaceFreedThroughTheHostIsUsedAgain) {
  SmallDisk small(dir.path() + "/small", "size=1m,mode=0755");
  if (!small.mounted()) GTEST_SKIP() << small.why;
  storeDir = dir.path() + "/small/store";
  startHost();
  std::vector<std::string> made;
  std::int64_t refused = 0;
  for (int i = 0; i < 64 && refused == 0; ++i) {
    std::string id;
    refused = createFile("f" + std::to_string(i), 64 << 10, &id);
    if (refused == 0) made.push_back(id);
  }
  EXPECT_EQ(refused, NSFileProviderErrorInsufficientQuota);
  ASSERT_GE(made.size(), 4u);
  BackgroundProgram check(ORVIK_HOST_CHECK_EXE, {"--socket", socketPath(), "--full-store"}, dir.path() + "/check.out");
  EXPECT_EQ(check.wait(), 0) << readFile(dir.path() + "/check.out");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(remove(made[i]), 0) << "a deletion on a full disk";
  int attempt = 0;
  EXPECT_TRUE(waitFor([&] { return createFile("after" + std::to_string(attempt++), 64 << 10) == 0; }));
  stopHost();
}

// No inodes left: a folder's creation is committed, but its mkdir fails.
// The answer is the folder's record (the store holds it), and the folder
// appears once an inode is free; a file that cannot even be taken in is
// "insufficientQuota".
TEST_F(FullDiskEndToEnd, AFolderCommittedWithoutAnInodeIsAnsweredAndAppearsOnceThereIsOne) {
  SmallDisk small(dir.path() + "/small", "size=8m,nr_inodes=24,mode=0755");
  if (!small.mounted()) GTEST_SKIP() << small.why;
  storeDir = dir.path() + "/small/store";
  startHost();
  std::string victim;
  ASSERT_EQ(createFile("victim", 10, &victim), 0);
  std::string waiting;
  for (int i = 0; i < 40 && waiting.empty(); ++i) {
    std::string name = "d" + std::to_string(i);
    ASSERT_EQ(createFolder(name), 0) << name;
    if (!fs::exists(storeDir + "/" + name)) waiting = name;
  }
  ASSERT_FALSE(waiting.empty()) << "the inodes never ran out";
  EXPECT_EQ(createFile("no room", 10), NSFileProviderErrorInsufficientQuota);
  EXPECT_EQ(remove(victim), 0);
  EXPECT_TRUE(waitFor([&] { return fs::is_directory(storeDir + "/" + waiting); }));
  stopHost();
  // And the store is whole: every folder answered is there.
  host::StoreOptions options;
  options.directory = storeDir;
  auto store = host::Store::open(options);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->verify(), std::vector<std::string>{});
}

// ---- Through the extension --------------------------------------------------

class TemplateItem final : public FileProviderItem {
 public:
  TemplateItem(ItemIdentifier identifier, ItemIdentifier parent, std::string name, bool folder)
      : identifier_(std::move(identifier)), parent_(std::move(parent)), name_(std::move(name)), folder_(folder) {}
  ItemIdentifier itemIdentifier() const override { return identifier_; }
  ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  std::optional<UTType> contentType() const override { return folder_ ? UTType::folder() : UTType::data(); }

 private:
  ItemIdentifier identifier_, parent_;
  std::string name_;
  bool folder_;
};

const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

class ExtensionEndToEnd : public HostEndToEnd {
 protected:
  void SetUp() override { startHost(); }

  struct Changed {
    FileProviderItemRef item;
    std::optional<Error> error;
  };

  FileProviderItemRef lookup(const ItemIdentifier& id) {
    std::promise<Changed> done;
    (void)extension.item(id, {}, [&](FileProviderItemRef item, std::optional<Error> error) {
      done.set_value({std::move(item), std::move(error)});
    });
    auto result = done.get_future().get();
    return result.item;
  }
  Changed create(const ItemIdentifier& parent, const std::string& name, std::optional<std::string> contents) {
    std::optional<std::string> source;
    if (contents) {
      source = dir.path() + "/src-" + std::to_string(counter++);
      std::ofstream(*source, std::ios::binary) << *contents;
    }
    std::promise<Changed> done;
    (void)extension.createItem(std::make_shared<TemplateItem>("new", parent, name, !contents),
                               NSFileProviderItemFilename, source, 0, {},
                               [&](FileProviderItemRef item, FileProviderItemFields, bool, std::optional<Error> error) {
                                 done.set_value({std::move(item), std::move(error)});
                               });
    return done.get_future().get();
  }
  Changed modify(const FileProviderItemRef& item, const FileProviderItemVersion& base, FileProviderItemFields fields,
                 std::optional<std::string> name, std::optional<ItemIdentifier> parent,
                 std::optional<std::string> contents) {
    std::optional<std::string> source;
    if (contents) {
      source = dir.path() + "/src-" + std::to_string(counter++);
      std::ofstream(*source, std::ios::binary) << *contents;
    }
    auto changed = std::make_shared<TemplateItem>(item->itemIdentifier(), parent.value_or(item->parentItemIdentifier()),
                                                  name.value_or(item->filename()), false);
    std::promise<Changed> done;
    (void)extension.modifyItem(changed, base, fields, source, 0, {},
                               [&](FileProviderItemRef result, FileProviderItemFields, bool, std::optional<Error> error) {
                                 done.set_value({std::move(result), std::move(error)});
                               });
    return done.get_future().get();
  }
  std::optional<Error> remove(const FileProviderItemRef& item) {
    std::promise<std::optional<Error>> done;
    (void)extension.deleteItem(item->itemIdentifier(), *item->itemVersion(), 0, {},
                               [&](std::optional<Error> error) { done.set_value(std::move(error)); });
    return done.get_future().get();
  }
  std::string fetch(const ItemIdentifier& id) {
    std::promise<std::string> done;
    (void)extension.fetchContents(id, std::nullopt, {},
                                  [&](std::optional<std::string> url, FileProviderItemRef, std::optional<Error> error) {
                                    done.set_value(error ? "<error>" : readFile(*url));
                                  });
    return done.get_future().get();
  }


 public:
  struct PageObserver final : FileProviderEnumerationObserver {
    FileProviderItemList items;
    std::optional<FileProviderPage> next;
    std::optional<Error> error;
    std::promise<void> done;
    void didEnumerateItems(FileProviderItemList list) override { items = std::move(list); }
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> page) override {
      next = std::move(page);
      done.set_value();
    }
    void finishEnumeratingWithError(Error e) override {
      error = std::move(e);
      done.set_value();
    }
  };

 protected:
  // Every page of a container, and how many pages there were.
  std::pair<FileProviderItemList, int> listAll(const ItemIdentifier& folderId) {
    auto enumerator = extension.enumerator(folderId, {});
    EXPECT_TRUE(enumerator.has_value());
    FileProviderItemList all;
    FileProviderPage page(NSFileProviderInitialPageSortedByName);
    int pages = 0;
    for (; pages < 100; ++pages) {
      auto observer = std::make_shared<PageObserver>();
      auto finished = observer->done.get_future();
      (*enumerator)->enumerateItems(observer, page);
      finished.wait();
      EXPECT_FALSE(observer->error.has_value());
      all.insert(all.end(), observer->items.begin(), observer->items.end());
      if (!observer->next) break;
      page = *observer->next;
    }
    return {all, pages + 1};
  }

  struct ChangeObserver final : FileProviderChangeObserver {
    std::set<std::string> updated, deleted;
    FileProviderSyncAnchor anchor;
    std::optional<Error> error;
    std::promise<void> done;
    void didUpdateItems(FileProviderItemList items) override {
      for (const auto& i : items) updated.insert(i->itemIdentifier());
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override { deleted.insert(ids.begin(), ids.end()); }
    void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor a, bool) override {
      anchor = std::move(a);
      done.set_value();
    }
    void finishEnumeratingWithError(Error e) override {
      error = std::move(e);
      done.set_value();
    }
  };
  std::shared_ptr<ChangeObserver> changesSince(const FileProviderSyncAnchor& anchor) {
    auto enumerator = extension.enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
    auto observer = std::make_shared<ChangeObserver>();
    auto finished = observer->done.get_future();
    (*enumerator)->enumerateChanges(observer, anchor);
    finished.wait();
    return observer;
  }
  FileProviderSyncAnchor currentAnchor() {
    auto enumerator = extension.enumerator(kRoot, {});
    std::promise<std::optional<FileProviderSyncAnchor>> done;
    (*enumerator)->currentSyncAnchor([&](std::optional<FileProviderSyncAnchor> a) { done.set_value(std::move(a)); });
    auto anchor = done.get_future().get();
    EXPECT_TRUE(anchor.has_value());
    return anchor.value_or("");
  }

  ThreadPool queue;
  FileProviderExtension extension{{"library", "Orvik", true}, channel, queue};
  std::atomic<int> counter{0};
};

TEST_F(ExtensionEndToEnd, EveryOperationWithChangesAfterEachStep) {
  auto root = lookup(kRoot);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->itemIdentifier(), kRoot);
  EXPECT_EQ(root->contentPolicy(), FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded);

  // The root page by page (three records a page).
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(create(kRoot, "seed" + std::to_string(i), "s").error);
  auto [seeded, pages] = listAll(kRoot);
  EXPECT_EQ(seeded.size(), 7u);
  EXPECT_EQ(pages, 3);

  auto a0 = currentAnchor();
  auto file = create(kRoot, "hello.txt", "hello, world");
  ASSERT_FALSE(file.error) << file.error->localizedDescription();
  auto folder = create(kRoot, "Folder", std::nullopt);
  ASSERT_FALSE(folder.error);
  auto c = changesSince(a0);
  EXPECT_EQ(c->updated, (std::set<std::string>{file.item->itemIdentifier(), folder.item->itemIdentifier()}));
  auto a1 = c->anchor;
  EXPECT_EQ(fetch(file.item->itemIdentifier()), "hello, world");

  // Rename.
  auto renamed = modify(file.item, *file.item->itemVersion(), NSFileProviderItemFilename, "renamed.txt", std::nullopt,
                        std::nullopt);
  ASSERT_FALSE(renamed.error);
  EXPECT_EQ(renamed.item->filename(), "renamed.txt");
  c = changesSince(a1);
  EXPECT_EQ(c->updated, std::set<std::string>{file.item->itemIdentifier()});
  auto a2 = c->anchor;

  // Move.
  auto moved = modify(renamed.item, *renamed.item->itemVersion(), NSFileProviderItemParentItemIdentifier, std::nullopt,
                      folder.item->itemIdentifier(), std::nullopt);
  ASSERT_FALSE(moved.error);
  EXPECT_EQ(moved.item->parentItemIdentifier(), folder.item->itemIdentifier());
  c = changesSince(a2);
  EXPECT_EQ(c->updated, std::set<std::string>{file.item->itemIdentifier()});
  auto a3 = c->anchor;

  // Rewrite, and fetch it back byte for byte.
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  auto rewritten = modify(moved.item, *moved.item->itemVersion(), NSFileProviderItemContents, std::nullopt,
                          std::nullopt, bytes);
  ASSERT_FALSE(rewritten.error);
  EXPECT_NE(rewritten.item->itemVersion()->contentVersion, moved.item->itemVersion()->contentVersion);
  EXPECT_EQ(rewritten.item->documentSize(), 70000);
  EXPECT_EQ(fetch(file.item->itemIdentifier()), bytes);
  c = changesSince(a3);
  EXPECT_EQ(c->updated, std::set<std::string>{file.item->itemIdentifier()});
  auto a4 = c->anchor;

  // Delete the folder with the file in it.
  auto folderNow = lookup(folder.item->itemIdentifier());
  EXPECT_FALSE(remove(folderNow));
  c = changesSince(a4);
  EXPECT_TRUE(c->updated.empty());
  EXPECT_EQ(c->deleted, (std::set<std::string>{folder.item->itemIdentifier(), file.item->itemIdentifier()}));
  EXPECT_EQ(lookup(file.item->itemIdentifier()), nullptr);

  // An anchor the host cannot serve.
  auto expired = changesSince("no anchor of ours");
  ASSERT_TRUE(expired->error.has_value());
  EXPECT_EQ(expired->error->code, NSFileProviderErrorSyncAnchorExpired);
  // The root cannot go.
  auto refused = remove(root);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, NSFileProviderErrorDeletionRejected);
}

TEST_F(ExtensionEndToEnd, TwoWritersOnTheSameBaseVersionLoseNothing) {
  auto file = create(kRoot, "shared.txt", "base");
  ASSERT_FALSE(file.error);
  auto base = *file.item->itemVersion();
  auto first = modify(file.item, base, NSFileProviderItemContents, std::nullopt, std::nullopt, "first writer");
  auto second = modify(file.item, base, NSFileProviderItemContents, std::nullopt, std::nullopt, "second writer");
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  std::set<std::string> contents;
  for (const auto& item : listAll(kRoot).first) contents.insert(fetch(item->itemIdentifier()));
  EXPECT_TRUE(contents.contains("first writer"));
  EXPECT_TRUE(contents.contains("second writer"));
  // A deletion based on what the user saw before either write deletes nothing.
  auto stale = std::make_shared<TemplateItem>(file.item->itemIdentifier(), kRoot, "shared.txt", false);
  std::promise<std::optional<Error>> done;
  (void)extension.deleteItem(file.item->itemIdentifier(), base, 0, {},
                             [&](std::optional<Error> error) { done.set_value(std::move(error)); });
  auto error = done.get_future().get();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, NSFileProviderErrorDeletionRejected);
  EXPECT_EQ(fetch(file.item->itemIdentifier()), "first writer");
}

TEST_F(ExtensionEndToEnd, FiftyOperationsInParallel) {
  auto folder = create(kRoot, "parallel", std::nullopt);
  ASSERT_FALSE(folder.error);
  const ItemIdentifier parent = folder.item->itemIdentifier();
  std::vector<std::promise<std::optional<Error>>> done(50);
  std::atomic<int> calls{0};
  for (int i = 0; i < 50; ++i) {
    auto finish = [&, i](FileProviderItemRef item, FileProviderItemFields, bool, std::optional<Error> error) {
      ++calls;
      done[static_cast<std::size_t>(i)].set_value(item ? std::move(error) : std::optional<Error>(Error{"none", 0, {}}));
    };
    std::string name = "n" + std::to_string(i);
    if (i % 2 == 0) {
      std::string source = dir.path() + "/p" + std::to_string(i);
      std::ofstream(source) << name;
      (void)extension.createItem(std::make_shared<TemplateItem>("x", parent, name, false), 0, source, 0, {}, finish);
    } else {
      (void)extension.createItem(std::make_shared<TemplateItem>("x", parent, name, true), 0, std::nullopt, 0, {},
                                 finish);
    }
  }
  for (auto& d : done) EXPECT_FALSE(d.get_future().get().has_value());
  EXPECT_EQ(calls.load(), 50);
  auto [items, pages] = listAll(parent);
  EXPECT_EQ(items.size(), 50u);
  EXPECT_EQ(pages, 17);
}

namespace {

int threadCountOfThisProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace

// A thousand operations in flight at once against the reference host: each
// completes exactly once, the pool and the descriptors stay bounded while they
// run and go back to where they were.
TEST_F(ExtensionEndToEnd, AThousandOperationsInFlightCompleteOnceAndLeaveNothingBehind) {
  constexpr int kOperations = 1000;
  constexpr std::size_t kMaxThreads = 512;
  ASSERT_NE(lookup(kRoot), nullptr);  // warm up the token and the host
  ThreadPool pool(ThreadPool::Limits{kMaxThreads, std::chrono::milliseconds(200)});
  // More connections at once than the host's queue holds: those it has no
  // room for are refused and tried again half a second apart, on the real
  // clock, as the extension does.
  PosixClock realClock;
  Channel burst{{containers, sockets, applications, realClock, managers}};
  FileProviderExtension loaded{{"library", "Orvik", true}, burst, pool};
  const int threadsBefore = threadCountOfThisProcess();
  const int descriptorsBefore = testing::openDescriptorCount();

  std::vector<std::atomic<int>> calls(kOperations);
  std::mutex mutex;
  std::condition_variable finished;
  int remaining = kOperations;
  int failures = 0;
  auto complete = [&](int i, bool ok) {
    calls[static_cast<std::size_t>(i)]++;
    std::lock_guard guard(mutex);
    if (!ok) ++failures;
    if (--remaining == 0) finished.notify_all();
  };
  std::vector<ProgressRef> progresses;
  progresses.reserve(kOperations);
  for (int i = 0; i < kOperations; ++i) {
    if (i % 2 == 0) {
      progresses.push_back(loaded.item(kRoot, {}, [&, i](FileProviderItemRef item, std::optional<Error> error) {
        complete(i, item != nullptr && !error);
      }));
    } else {
      progresses.push_back(loaded.fetchContents(
          kRoot, std::nullopt, {}, [&, i](std::optional<std::string>, FileProviderItemRef, std::optional<Error> error) {
            // The root has no contents: the host's error is the expected
            // outcome, and what counts is that it arrives once.
            complete(i, error.has_value());
          }));
    }
  }
  int peakThreads = 0;
  int peakDescriptors = 0;
  {
    std::unique_lock guard(mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
      guard.unlock();
      peakThreads = std::max(peakThreads, threadCountOfThisProcess());
      peakDescriptors = std::max(peakDescriptors, testing::openDescriptorCount());
      guard.lock();
      finished.wait_for(guard, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(remaining, 0) << "operations still outstanding after two minutes";
  }
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < kOperations; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << i;
  // Every progress completes just after its handler ran.
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(progresses.begin(), progresses.end(), [](const ProgressRef& p) { return p->completedUnitCount() == 1; });
  }));
  EXPECT_LE(peakThreads, threadsBefore + static_cast<int>(kMaxThreads));
  EXPECT_LE(peakDescriptors, descriptorsBefore + static_cast<int>(kMaxThreads) + 8);
  // Idle threads leave after their time-out; then nothing is left behind.
  EXPECT_TRUE(waitFor([&] { return pool.threadCount() == 0; }));
  EXPECT_TRUE(waitFor([&] { return threadCountOfThisProcess() == threadsBefore; }))
      << threadCountOfThisProcess() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore);
  RecordProperty("peak_threads", peakThreads);
  RecordProperty("peak_descriptors", peakDescriptors);
  RecordProperty("peak_resident_kib", static_cast<int>(peakResidentKiB()));
  std::printf("load: %d operations, peak %d threads (%d before), peak %d descriptors (%d before), peak RSS %zu KiB\n",
              kOperations, peakThreads, threadsBefore, peakDescriptors, descriptorsBefore, peakResidentKiB());
}

// ---- The launch from the bundle --------------------------------------------

// The extension as it sits in the bundle: its own bundle path is the appex
// inside Orvik.app, and launches are real.
class BundledExtensionApplications final : public Applications {
 public:
  std::optional<std::string> mainBundlePath() override {
    return std::string(ORVIK_APP_DIR) + "/Contents/PlugIns/OrvikFileProvider.appex";
  }
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override {
    ++launches;
    real.openHidden(appPath, arguments);
  }
  std::atomic<int> launches{0};
  LinuxApplications real;
};

TEST(HostLaunch, AnOperationWithNoHostRunningStartsTheBundledHostHiddenWhichAdmitsOnlySignedExtensions) {
  TempDir dir;
  // The launched host inherits the environment: both find the container and
  // the default store under this data directory.
  struct DataHome {
    std::optional<std::string> saved;
    explicit DataHome(const std::string& path) {
      if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
      ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~DataHome() {
      if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
      } else {
        ::unsetenv("XDG_DATA_HOME");
      }
    }
  } dataHome(dir.path() + "/data");

  LinuxGroupContainers containers;
  PosixUnixSockets sockets;
  BundledExtensionApplications applications;
  PosixClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  auto container = channel.container();
  ASSERT_TRUE(container.has_value());
  const std::string lockPath = *container + "/fp.lock";
  auto hostHoldsLock = [&] {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  };
  // Whatever happens below, no host started here outlives the test.
  struct StopHost {
    std::function<void()> stop;
    ~StopHost() { stop(); }
  } stopHost{[&] {
    if (!hostHoldsLock()) return;
    if (pid_t pid = std::atoi(readFile(lockPath).c_str()); pid > 1) ::kill(pid, SIGTERM);
    (void)waitFor([&] { return !hostHoldsLock(); }, 10);
  }};
  // The platform asks the extension for the root's first page.
  ThreadPool queue;
  FileProviderExtension extension{{"library", "Orvik", true}, channel, queue};
  auto enumerator = extension.enumerator(kRoot, {});
  ASSERT_TRUE(enumerator.has_value());
  auto observer = std::make_shared<ExtensionEndToEnd::PageObserver>();
  auto finished = observer->done.get_future();
  (*enumerator)->enumerateItems(observer, FileProviderPage(NSFileProviderInitialPageSortedByName));
  finished.wait();
  EXPECT_EQ(applications.launches.load(), 1);
  // The host came up, on the default store with its sample tree, and checks
  // its peers by their signature: this test process is no signed extension.
  // (The signed one, started by the Linux service, gets its listing: see
  // the service's end-to-end tests.)
  ASSERT_TRUE(observer->error.has_value());
  EXPECT_EQ(observer->error->code, NSFileProviderErrorNotAuthenticated) << observer->error->localizedDescription();
  EXPECT_TRUE(observer->items.empty());
  EXPECT_TRUE(fs::exists(dir.path() + "/data/orvik/store/Documents/Notes.txt"));

  // Stop the host: the lock file names it, and it lets go of the lock when
  // it has exited.
  EXPECT_TRUE(hostHoldsLock());
  pid_t pid = std::atoi(readFile(lockPath).c_str());
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !hostHoldsLock(); }));
  EXPECT_FALSE(fs::exists(*container + "/fp.sock"));
}

// ---- A crash in the middle of creations --------------------------------------

TEST_F(HostEndToEnd, KilledHardInTheMiddleOfCreatesTheStoreAndJournalStayConsistent) {
  std::map<std::string, std::string> acknowledged;  // id -> contents
  std::string a0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startHost();
    if (a0.empty()) {
      auto answer = channel.call(JsonObject{{"op", std::string("anchor")}});
      ASSERT_TRUE(answer.has_value());
      a0 = std::string(*json::string(answer->object(), "anchor"));
    }
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; !stop.load(); ++n) {
          std::string contents = "r" + std::to_string(round) + "t" + std::to_string(t) + "n" + std::to_string(n);
          std::string source = dir.path() + "/" + contents;
          std::ofstream(source) << contents;
          auto staged = channel.stage(source);
          if (!staged) return;
          auto answer = channel.call(JsonObject{{"op", std::string("create")}, {"parent", std::string("")},
                                                {"name", contents}, {"folder", false}, {"file", *staged}},
                                     5);
          // A restarted host does not know the old token: ask again without.
          if (!answer && answer.error().code == NSFileProviderErrorNotAuthenticated) continue;
          if (!answer) return;  // the host is gone
          auto id = json::string(*json::object(answer->object(), "item"), "id");
          std::lock_guard lock(mutex);
          acknowledged[std::string(*id)] = contents;
          ++made;
        }
      });
    }
    ASSERT_TRUE(waitFor([&] { return made.load() >= 10 + 7 * round; }));
    host->signal(SIGKILL);
    EXPECT_EQ(host->wait(), -1);
    host.reset();
    stop = true;
    for (auto& w : writers) w.join();

    // The store as the next host finds it.
    host::StoreOptions options;
    options.directory = storeDir;
    auto store = host::Store::open(options);
    ASSERT_TRUE(store.has_value()) << host::hostErrorMessage(store.error());
    EXPECT_EQ((*store)->verify(), std::vector<std::string>{});
    auto changes = (*store)->changes(a0);
    ASSERT_TRUE(changes.has_value());
    std::set<std::string> updated;
    for (const auto& r : changes->updated) updated.insert(r.id);
    for (const auto& [id, contents] : acknowledged) {
      auto record = (*store)->item(id);
      ASSERT_TRUE(record.has_value()) << "an acknowledged create was lost: " << contents;
      EXPECT_EQ(record->name, contents);
      EXPECT_EQ(readFile(*(*store)->pathOf(id)), contents);
      EXPECT_TRUE(updated.contains(id));
    }
    EXPECT_TRUE(changes->deleted.empty());
  }
  startHost();  // and it serves again
}

// ---- The store watched while the host runs ------------------------------------

// The host with a stand-in for orvik-files beside it that writes down each
// time it is run, and other programs (shells) changing the store's folder.
class WatchedStoreEndToEnd : public HostEndToEnd {
 protected:
  void SetUp() override {
    fs::create_directories(storeDir);
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << toolLog << "'\necho '{\"ok\":true}'\n";
    ::chmod(tool.c_str(), 0755);
  }
  void start() { startHost({"--tool", tool, "--page-size", "500"}); }

  int sh(const std::string& command) const {
    return std::system(("cd '" + storeDir + "' && " + command).c_str());
  }
  std::string anchor() {
    auto answer = channel.call(JsonObject{{"op", std::string("anchor")}}, 10);
    // A restarted host knows no old token: the channel asks again without.
    if (!answer && answer.error().code == NSFileProviderErrorNotAuthenticated)
      answer = channel.call(JsonObject{{"op", std::string("anchor")}}, 10);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().localizedDescription());
    return answer ? std::string(json::string(answer->object(), "anchor").value_or("")) : "";
  }
  struct Rec {
    std::string id, parent, name, version;
    bool folder = false;
    std::int64_t size = 0;
  };
  static Rec record(simdjson::dom::object object) {
    return {std::string(json::string(object, "id").value_or("")), std::string(json::string(object, "parent").value_or("")),
            std::string(json::string(object, "name").value_or("")), std::string(json::string(object, "version").value_or("")),
            json::boolean(object, "folder").value_or(false), json::integer(object, "size").value_or(-1)};
  }
  struct Changes {
    std::map<std::string, Rec> updated;  // by name
    std::set<std::string> deleted;
  };
  Changes changes(const std::string& since) {
    Changes result;
    auto answer = channel.call(JsonObject{{"op", std::string("changes")}, {"anchor", since}}, 10);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().localizedDescription());
    if (!answer) return result;
    auto updated = json::array(answer->object(), "updated");
    auto deleted = json::array(answer->object(), "deleted");
    EXPECT_TRUE(updated && deleted);
    if (!updated || !deleted) return result;
    for (auto r : *updated) {
      Rec rec = record(r.get_object().value());
      result.updated[rec.name] = rec;
    }
    for (auto d : *deleted) result.deleted.insert(std::string(d.get_string().value()));
    return result;
  }
  // Waits until the changes since an anchor satisfy `done`; gives the last
  // ones seen.
  Changes awaitChanges(const std::string& since, const std::function<bool(const Changes&)>& done) {
    Changes seen;
    EXPECT_TRUE(waitFor([&] {
      seen = changes(since);
      return done(seen);
    }, 30));
    return seen;
  }
  std::string fetch(const std::string& id) {
    auto answer = channel.call(JsonObject{{"op", std::string("fetch")}, {"id", id}}, 30);
    if (!answer) return "<error>";
    return readFile(std::string(json::string(answer->object(), "file").value_or("")));
  }
  // The host's tree as paths with sizes (-1 for folders), and the disk's.
  std::map<std::string, std::int64_t> hostTree() {
    std::map<std::string, Rec> byId;
    for (std::int64_t page = 0, pages = 0; pages < 1000; ++pages) {
      auto answer = channel.call(JsonObject{{"op", std::string("list")}, {"id", std::string("*")}, {"page", page}}, 10);
      if (!answer) return {};
      auto items = json::array(answer->object(), "items");
      if (!items) return {};
      for (auto r : *items) {
        Rec rec = record(r.get_object().value());
        byId[rec.id] = rec;
      }
      auto next = json::integer(answer->object(), "next");
      if (!next) break;
      page = *next;
    }
    std::map<std::string, std::int64_t> tree;
    for (const auto& [id, rec] : byId) {
      std::string path = rec.name;
      for (std::string up = rec.parent; !up.empty() && byId.contains(up); up = byId[up].parent) {
        path = byId[up].name + "/" + path;
      }
      tree[path] = rec.folder ? -1 : rec.size;
    }
    return tree;
  }
  std::map<std::string, std::int64_t> diskTree() const {
    std::map<std::string, std::int64_t> tree;
    for (auto it = fs::recursive_directory_iterator(storeDir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), storeDir).string();
      if (path == ".orvik") {
        it.disable_recursion_pending();
        continue;
      }
      tree[path] = it->is_directory() ? -1 : static_cast<std::int64_t>(it->file_size());
    }
    return tree;
  }
  std::vector<std::string> signals() const {
    std::vector<std::string> lines;
    std::istringstream log(orvik::testing::readFileOrMissing(toolLog));
    for (std::string line; std::getline(log, line);) {
      if (line != "<missing>") lines.push_back(line);
    }
    return lines;
  }

  std::string tool = dir.path() + "/orvik-files";
  std::string toolLog = dir.path() + "/tool.log";
};

TEST_F(WatchedStoreEndToEnd, AFileWrittenThereByAnotherProgramAppearsWithItsBytesAndSoDoItsRenameAndDeletion) {
  start();
  const std::string a0 = anchor();
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(sh("printf 'from another program' > letter.txt"), 0);
  auto seen = awaitChanges(a0, [](const Changes& c) { return c.updated.contains("letter.txt"); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
  std::printf("a file written into the store was in the changes answer after %lld ms\n",
              static_cast<long long>(took.count()));
  const Rec letter = seen.updated["letter.txt"];
  EXPECT_EQ(letter.size, 20);
  EXPECT_EQ(letter.parent, "");
  EXPECT_EQ(fetch(letter.id), "from another program");

  // Renamed into a folder made for it: the same item, its version kept.
  std::string a1 = anchor();
  ASSERT_EQ(sh("mkdir Letters && mv letter.txt Letters/kept.txt"), 0);
  seen = awaitChanges(a1, [](const Changes& c) { return c.updated.contains("kept.txt"); });
  EXPECT_EQ(seen.updated["kept.txt"].id, letter.id);
  EXPECT_EQ(seen.updated["kept.txt"].version, letter.version);
  EXPECT_EQ(seen.updated["kept.txt"].parent, seen.updated["Letters"].id);
  EXPECT_TRUE(seen.deleted.empty());

  // Rewritten: the same item, a new version, the new bytes.
  a1 = anchor();
  ASSERT_EQ(sh("printf 'second draft' > Letters/kept.txt"), 0);
  seen = awaitChanges(a1, [](const Changes& c) { return c.updated.contains("kept.txt"); });
  EXPECT_EQ(seen.updated["kept.txt"].id, letter.id);
  EXPECT_NE(seen.updated["kept.txt"].version, letter.version);
  EXPECT_EQ(fetch(letter.id), "second draft");

  // Deleted, the folder with it.
  a1 = anchor();
  const std::string folder = seen.updated["kept.txt"].parent;
  ASSERT_EQ(sh("rm -r Letters"), 0);
  seen = awaitChanges(a1, [&](const Changes& c) { return c.deleted.contains(letter.id) && c.deleted.contains(folder); });
  EXPECT_TRUE(seen.updated.empty());
  EXPECT_EQ(hostTree(), diskTree());
}

TEST_F(WatchedStoreEndToEnd, ALargeFileBeingWrittenShowsUpOnceAndWhole) {
  start();
  const std::string a0 = anchor();
  constexpr std::int64_t kSize = 40 << 20;
  // A mebibyte at a time with pauses between, for two seconds or more, as a
  // download or a copy from a slow disk writes.
  auto writer = std::async(std::launch::async, [&] {
    return sh("for i in $(seq 40); do head -c 1048576 /dev/zero; sleep 0.05; done > big.bin");
  });
  std::set<std::int64_t> sizes;
  std::set<std::string> versions;
  bool done = false;
  ASSERT_TRUE(waitFor([&] {
    done = done || writer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    auto c = changes(a0);
    if (auto it = c.updated.find("big.bin"); it != c.updated.end()) {
      sizes.insert(it->second.size);
      versions.insert(it->second.version);
    }
    return done && !versions.empty();
  }, 60));
  EXPECT_EQ(writer.get(), 0);
  EXPECT_EQ(sizes, std::set<std::int64_t>{kSize}) << "never a part of it";
  EXPECT_EQ(versions.size(), 1u) << "one change, not one a write";
}

TEST_F(WatchedStoreEndToEnd, ATreeMovedInAtOnceAppearsWholeWithWhatIsMadeInItRightAway) {
  start();
  const std::string outside = dir.path() + "/outside/Album";
  for (int d = 0; d < 3; ++d) {
    fs::create_directories(outside + "/disc" + std::to_string(d) + "/extras");
    for (int f = 0; f < 10; ++f) {
      std::ofstream(outside + "/disc" + std::to_string(d) + "/track" + std::to_string(f)) << std::string(static_cast<std::size_t>(100 + f), 't');
    }
    std::ofstream(outside + "/disc" + std::to_string(d) + "/extras/notes") << "notes";
  }
  const std::string a0 = anchor();
  // Moved in, and filled further before the host can have looked at it.
  ASSERT_EQ(sh("mv '" + outside + "' Album && mkdir Album/disc1/bonus && echo late > Album/disc1/bonus/late && "
               "echo later > Album/disc2/extras/later"),
            0);
  EXPECT_TRUE(waitFor([&] { return hostTree() == diskTree(); }, 30)) << "the host's tree is not the disk's";
  auto seen = changes(a0);
  EXPECT_TRUE(seen.updated.contains("late"));
  EXPECT_TRUE(seen.updated.contains("later"));
}

TEST_F(WatchedStoreEndToEnd, TheHostsOwnChangesAreNotForeignOnesAndAreNotSignalled) {
  start();
  auto call = [&](JsonObject request) {
    auto answer = channel.call(request, 30);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().localizedDescription());
    return answer ? record(*json::object(answer->object(), "item")) : Rec{};
  };
  auto staged = [&](const std::string& contents) {
    std::string source = dir.path() + "/src-" + std::to_string(std::rand());
    std::ofstream(source) << contents;
    return channel.stage(source).value_or("");
  };
  auto folder = call({{"op", std::string("create")}, {"parent", std::string("")}, {"name", std::string("Own")},
                      {"folder", true}});
  auto file = call({{"op", std::string("create")}, {"parent", folder.id}, {"name", std::string("a.txt")},
                    {"folder", false}, {"file", staged("first")}});
  file = call({{"op", std::string("modify")}, {"id", file.id}, {"baseVersion", file.version},
               {"name", std::string("b.txt")}, {"parent", std::string("")}});
  file = call({{"op", std::string("modify")}, {"id", file.id}, {"baseVersion", file.version}, {"file", staged("second")}});
  (void)call({{"op", std::string("modify")}, {"id", file.id}, {"baseVersion", std::string("stale")},
              {"file", staged("a conflict")}});
  auto inner = call({{"op", std::string("create")}, {"parent", folder.id}, {"name", std::string("Inner")},
                     {"folder", true}});
  (void)call({{"op", std::string("create")}, {"parent", inner.id}, {"name", std::string("c.txt")}, {"folder", false},
              {"file", staged("c")}});
  auto deleted = channel.call(JsonObject{{"op", std::string("delete")}, {"id", folder.id}, {"baseVersion", folder.version}}, 30);
  ASSERT_TRUE(deleted.has_value());
  const std::string afterOwn = anchor();

  // Then one change of another program's: once it is in, every event of the
  // host's own steps before it has been looked at too.
  ASSERT_EQ(sh("echo theirs > foreign.txt"), 0);
  auto seen = awaitChanges(afterOwn, [](const Changes& c) { return c.updated.contains("foreign.txt"); });
  EXPECT_EQ(seen.updated.size(), 1u) << "only the other program's file";
  EXPECT_TRUE(seen.deleted.empty());
  EXPECT_TRUE(waitFor([&] { return !signals().empty(); }, 10));
  EXPECT_EQ(signals(), std::vector<std::string>{"signal"}) << "one signal, for the other program's change";
  EXPECT_EQ(hostTree(), diskTree());
}

TEST_F(WatchedStoreEndToEnd, ABurstOfChangesIsSignalledThroughTheToolBesideTheHostAndAMissingToolIsToldOnce) {
  start();
  const std::string a0 = anchor();
  ASSERT_EQ(sh("for i in $(seq 30); do echo $i > burst-$i; done"), 0);
  awaitChanges(a0, [](const Changes& c) { return c.updated.size() == 30; });
  EXPECT_TRUE(waitFor([&] { return !signals().empty(); }, 10));
  EXPECT_LT(signals().size(), 30u) << "a burst is signalled together";
  EXPECT_EQ(signals().front(), "signal");

  // Without the tool the changes are taken in all the same, and the host
  // says once (not once a change) that it cannot tell the platform.
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0);
  startHost({"--tool", dir.path() + "/no-such-tool"}, false);
  for (const char* name : {"one", "two", "three"}) {
    const std::string before = anchor();
    ASSERT_EQ(sh(std::string("echo x > ") + name), 0);
    awaitChanges(before, [&](const Changes& c) { return c.updated.contains(name); });
  }
  const std::string said = readFile(dir.path() + "/host.out");
  std::size_t told = 0;
  for (auto at = said.find("cannot tell the platform"); at != std::string::npos;
       at = said.find("cannot tell the platform", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << said;
}

TEST_F(WatchedStoreEndToEnd, EventsLostWhileTheHostWasStoppedBringARescanThatMissesNothing) {
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 1000000) GTEST_SKIP() << "the kernel queues " << queued << " events";
  fs::create_directories(storeDir + "/kept");
  for (int i = 0; i < 100; ++i) std::ofstream(storeDir + "/kept/f" + std::to_string(i)) << i;
  start();
  ASSERT_TRUE(waitFor([&] { return hostTree() == diskTree(); }, 30));
  const std::string a0 = anchor();
  // The host cannot read its events while it is stopped: more come than the
  // kernel queues, among them changes that only a rescan can find.
  host->signal(SIGSTOP);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(::open((storeDir + "/kept/f" + std::to_string(i)).c_str(), O_WRONLY | O_APPEND));
  for (long round = 0; round * 100 < queued + 1000; ++round) {
    for (int fd : fds) EXPECT_EQ(::write(fd, "+", 1), 1);
  }
  for (int fd : fds) ::close(fd);
  fs::create_directories(storeDir + "/made/deeper");
  std::ofstream(storeDir + "/made/deeper/inside") << "found by the rescan";
  fs::rename(storeDir + "/kept/f1", storeDir + "/made/f1");
  fs::remove(storeDir + "/kept/f2");
  host->signal(SIGCONT);
  EXPECT_TRUE(waitFor([&] { return hostTree() == diskTree(); }, 60)) << "the host's tree is not the disk's";
  auto seen = changes(a0);
  EXPECT_TRUE(seen.updated.contains("inside"));
  EXPECT_TRUE(seen.updated.contains("f1"));
  EXPECT_EQ(seen.deleted.size(), 2u) << "f2, and f1 where it was";
}

}  // namespace
}  // namespace orvik
