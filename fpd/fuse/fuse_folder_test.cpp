#include "fpd/fuse/fuse_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "fpd/replica/testing/memory_extension.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/child_process.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"

// libfuse keeps a directory handle until the kernel delivers its release,
// and a mount that goes away while a release is still queued in the kernel
// never delivers it: fuse_destroy() does not free such handles. That is
// libfuse's, not ours, so the leak checker is told to let it pass.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace orvik::fuse {
namespace {

using replica::testing::MemoryExtension;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

std::string slurp(const std::string& path) { return orvik::testing::readFileOrMissing(path); }

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {"<" + std::string(std::strerror(errno)) + ">"};
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A mounted folder over an extension in memory. Tests that cannot mount
// (no /dev/fuse, or mounting refused in this environment) are skipped with
// the reason.
class FuseFolderTest : public ::testing::Test {
 protected:
  FuseFolderTest() : host(std::make_shared<MemoryExtension>(scratch.path())) {}

  void mountNow() {
    makeMountpoint();
    mountThere();
  }
  void makeMountpoint() {
    mountpoint = workDir.path() + "/mnt";
    ASSERT_EQ(::mkdir(mountpoint.c_str(), 0700), 0);
  }
  void mountThere() {
    auto opened = replica::SyncEngine::open(host, workDir.path() + "/replica");
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    engine = std::move(*opened);
    auto mounted = FuseFolder::mount(*engine, mountpoint, strays);
    if (!mounted) GTEST_SKIP() << "cannot mount FUSE here: " << mounted.error().localizedDescription();
    folder = std::move(*mounted);
  }
  void TearDown() override {
    if (folder) folder->unmount();
    folder.reset();
    engine.reset();
  }

  std::string in(const std::string& name) const { return mountpoint + "/" + name; }
  // Waits until what the folder queued was sent (changes go in the
  // background, a close does not wait for them).
  void sent() { engine->pushPending(); }
  // What the host holds at a path, or a word that no file holds.
  std::string onHost(const std::string& path) {
    auto entry = host->at(path);
    return entry ? entry->contents : "(not on the host)";
  }
  // Everything queued has gone to the host: the engine's own thread may be
  // sending some of it when this is asked (rm and mv return before their
  // change is sent), so it is asked until nothing is left.
  void allSent() {
    EXPECT_TRUE(orvik::testing::waitFor(
        [&] {
          engine->pushPending();
          auto pending = engine->pending();
          return pending && pending->empty();
        },
        10));
  }
  // Runs a shell command with the mount as its working folder.
  int sh(const std::string& command) const {
    return std::system(("cd '" + mountpoint + "' && " + command + " 2>/dev/null").c_str());
  }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir workDir;
  std::shared_ptr<MemoryExtension> host;
  std::string mountpoint;
  std::string strays;  // where links found before the mount go
  std::unique_ptr<replica::SyncEngine> engine;
  std::unique_ptr<FuseFolder> folder;
};

TEST_F(FuseFolderTest, CoreutilsChangesReachTheExtension) {
  host->addFile(kRoot, "remote.txt", "from the host\n");
  mountNow();
  if (IsSkipped()) return;
  EXPECT_EQ(slurp(in("remote.txt")), "from the host\n");

  const struct {
    const char* command;
    const char* path;         // on the host, after the command
    const char* contents;     // nullptr: a folder; "" with gone: absent
    bool gone;
  } steps[] = {
      {"echo hello > a.txt", "a.txt", "hello\n", false},
      {"echo more >> a.txt", "a.txt", "hello\nmore\n", false},
      {"truncate -s 3 a.txt", "a.txt", "hel", false},
      {"mkdir -p x/y/z", "x/y/z", nullptr, false},
      {"mv a.txt x/y/b.txt", "x/y/b.txt", "hel", false},
      {"true", "a.txt", "", true},
      {"cp x/y/b.txt copy", "copy", "hel", false},
      {"printf new > fresh && mv -f fresh copy", "copy", "new", false},
      {"true", "fresh", "", true},
      {"rm copy", "copy", "", true},
      {"rm -r x", "x", "", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(sh(step.command), 0);
    allSent();
    auto entry = host->at(step.path);
    if (step.gone) {
      EXPECT_FALSE(entry.has_value());
    } else {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->folder, step.contents == nullptr);
      if (step.contents != nullptr) {
        EXPECT_EQ(entry->contents, step.contents);
      }
    }
  }
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"remote.txt"}));
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"remote.txt"}));
  EXPECT_TRUE(engine->pending()->empty());
  std::string calls;
  for (const auto& call : host->calls()) calls += call + "\n";
  // One upload each for >>, truncate and mv into x/y; the rename of fresh
  // over copy is one more unless fresh's creation had not gone yet, which
  // then carries the new name.
  EXPECT_GE(host->count("modify"), 3u) << calls;
  EXPECT_LE(host->count("modify"), 4u) << calls;
}

TEST_F(FuseFolderTest, ALazyDomainDownloadsOnlyWhatIsOpened) {
  host->setLazy(true);
  for (const char* name : {"one", "two", "three"}) host->addFile(kRoot, name, std::string(name) + " bytes");
  mountNow();
  if (IsSkipped()) return;
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"one", "three", "two"}));
  struct stat st {};
  ASSERT_EQ(::stat(in("two").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9);
  EXPECT_EQ(host->count("fetch"), 0u);
  EXPECT_EQ(slurp(in("two")), "two bytes");
  EXPECT_EQ(slurp(in("two")), "two bytes");
  EXPECT_EQ(host->count("fetch"), 1u);
}

TEST_F(FuseFolderTest, WritesWhileTheHostIsAwayArriveWhenItIsBack) {
  mountNow();
  if (IsSkipped()) return;
  host->setReachable(false);
  ASSERT_EQ(sh("mkdir d && echo offline > d/f && echo top > t"), 0);
  EXPECT_EQ(entries(in("d")), (std::vector<std::string>{"f"}));
  EXPECT_EQ(slurp(in("d/f")), "offline\n");
  EXPECT_TRUE(host->namesIn(kRoot).empty());
  EXPECT_EQ(engine->pending()->size(), 3u);
  host->setReachable(true);
  allSent();
  ASSERT_TRUE(host->at("d/f") && host->at("t"));
  EXPECT_EQ(onHost("d/f"), "offline\n");
  EXPECT_EQ(onHost("t"), "top\n");
}

TEST_F(FuseFolderTest, RefusalsComeBackAsErrno) {
  host->addFile(kRoot, "keep", "k");
  host->addFolder(kRoot, "dir");
  mountNow();
  if (IsSkipped()) return;
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"dir", "keep"}));
  // A deletion is made here at once and sent after, as the platform does
  // it; refused by the host, the file comes back.
  host->rejectDeletes(true);
  EXPECT_EQ(::unlink(in("keep").c_str()), 0) << std::strerror(errno);
  allSent();
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"dir", "keep"}));
  EXPECT_EQ(slurp(in("keep")), "k");

  // A new folder goes in the background: a name the host has already, and
  // the replica has not seen yet, keeps both, the new folder under a free
  // name.
  host->addFile(kRoot, "late", "host's");
  EXPECT_EQ(::mkdir(in("late").c_str(), 0755), 0) << std::strerror(errno);
  allSent();
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"dir", "keep", "late", "late (2)"}));
  EXPECT_TRUE(host->at("late (2)").has_value() && host->at("late (2)")->folder);
  EXPECT_EQ(onHost("late"), "host's");
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"dir", "keep", "late", "late (2)"}));

  EXPECT_EQ(::mkdir(in("dir").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::rmdir(in("keep").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::rename(in("dir").c_str(), in("dir/inside").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);

  // The close does not wait for the host: what it wrote waits for room,
  // held rather than refused, and goes once there is room.
  host->setQuotaExceeded(true);
  int fd = ::open(in("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xyz", 3), 3);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  sent();
  EXPECT_FALSE(host->at("big").has_value());
  EXPECT_EQ(slurp(in("big")), "xyz") << "what was written stays";
  ASSERT_EQ(engine->pending()->size(), 1u);
  EXPECT_FALSE(engine->pending()->front().refused);
  EXPECT_TRUE(engine->refusedChanges()->empty());
  host->setQuotaExceeded(false);
  engine->workingSetChanged();
  allSent();
  ASSERT_TRUE(host->at("big").has_value());
  EXPECT_EQ(onHost("big"), "xyz");
}

TEST_F(FuseFolderTest, AFileChangedOnTheHostIsReadAnewAndNotFromTheKernelsPages) {
  auto id = host->addFile(kRoot, "doc", "old contents");
  mountNow();
  if (IsSkipped()) return;
  EXPECT_EQ(slurp(in("doc")), "old contents");
  EXPECT_EQ(slurp(in("doc")), "old contents");
  host->setContents(id, "new contents");  // the same length: only the bytes tell
  ASSERT_TRUE(engine->syncChanges());
  EXPECT_EQ(slurp(in("doc")), "new contents");
  EXPECT_EQ(host->count("fetch " + id), 2u);
}

}  // namespace
}  // namespace orvik::fuse

namespace orvik::fuse {
namespace {

// What a crashed service leaves behind: a FUSE mount whose connection is
// gone, so that every call on it fails with ENOTCONN.
std::optional<std::string> leaveDeadMount(const std::string& at) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("open /dev/fuse: ") + std::strerror(errno);
  std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                        ",group_id=" + std::to_string(::getgid());
  if (::mount("orvik", at.c_str(), "fuse.orvik", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::string why = std::string("mount: ") + std::strerror(errno);
    ::close(fd);
    return why;
  }
  ::close(fd);  // the server is gone
  return std::nullopt;
}

TEST_F(FuseFolderTest, UnmountingEndsWhileAProcessStillHasItsWorkingFolderInTheMount) {
  mountNow();
  if (!folder) return;
  ChildOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "cd \"$0\" && exec sleep 60", mountpoint};
  auto sleeper = ChildProcess::start(options);
  ASSERT_TRUE(sleeper) << sleeper.error().localizedDescription();
  // The sleeper is in the mount once its working folder says so.
  std::string cwd = "/proc/" + std::to_string(sleeper->pid()) + "/cwd";
  ASSERT_TRUE(orvik::testing::waitFor([&] {
    char target[4096];
    ssize_t n = ::readlink(cwd.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == mountpoint;
  }));
  folder->unmount();  // returns although the sleeper holds the mount
  EXPECT_FALSE(sleeper->waitFor(std::chrono::milliseconds(0))) << "the sleeper is still there";
  (void)sleeper->kill();
}

TEST_F(FuseFolderTest, MountsInPlaceOfTheDeadMountOfACrashedService) {
  host->addFile(kRoot, "still.txt", "here");
  makeMountpoint();
  if (auto refused = leaveDeadMount(mountpoint)) GTEST_SKIP() << "cannot leave a dead mount here: " << *refused;
  struct stat st {};
  ASSERT_NE(::stat(mountpoint.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);
  auto opened = replica::SyncEngine::open(host, workDir.path() + "/replica");
  ASSERT_TRUE(opened) << opened.error().localizedDescription();
  engine = std::move(*opened);
  // Mounting works here (the dead mount was made): a refusal now is a fault.
  auto mounted = FuseFolder::mount(*engine, mountpoint);
  if (!mounted) ::umount2(mountpoint.c_str(), MNT_DETACH);
  ASSERT_TRUE(mounted) << mounted.error().localizedDescription();
  folder = std::move(*mounted);
  EXPECT_EQ(slurp(in("still.txt")), "here");
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"still.txt"}));
}

// The kernel keeps names, attributes and listings for a while; what changed
// on the host must not wait for that to run out.
TEST_F(FuseFolderTest, HostChangesReachTheKernelsCachesAtOnce) {
  auto grows = host->addFile(kRoot, "grows", "1234");
  auto goes = host->addFile(kRoot, "goes", "bye");
  auto dir = host->addFolder(kRoot, "dir");
  host->addFile(dir, "inner", "i");
  mountNow();
  if (IsSkipped()) return;
  struct stat st {};
  // Everything looked at once, so that the kernel holds it.
  ASSERT_EQ(entries(mountpoint), (std::vector<std::string>{"dir", "goes", "grows"}));
  ASSERT_EQ(entries(in("dir")), (std::vector<std::string>{"inner"}));
  ASSERT_EQ(::stat(in("grows").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 4);
  ASSERT_EQ(::stat(in("goes").c_str(), &st), 0);
  ASSERT_EQ(::stat(in("dir/inner").c_str(), &st), 0);

  host->setContents(grows, "123456789");
  host->removeItem(goes);
  host->addFile(kRoot, "arrives", "new");
  host->addFile(dir, "second", "2");
  ASSERT_TRUE(engine->syncChanges());

  const struct {
    const char* what;
    std::function<bool()> shows;
  } checks[] = {
      {"the new size", [&] { return ::stat(in("grows").c_str(), &st) == 0 && st.st_size == 9; }},
      {"the removed file gone", [&] { return ::stat(in("goes").c_str(), &st) != 0 && errno == ENOENT; }},
      {"the root's listing", [&] { return entries(mountpoint) == std::vector<std::string>{"arrives", "dir", "grows"}; }},
      {"a folder's listing", [&] { return entries(in("dir")) == std::vector<std::string>{"inner", "second"}; }},
      {"the new contents", [&] { return slurp(in("grows")) == "123456789"; }},
  };
  // The kernel is told by a thread of the folder, a moment after the engine.
  for (const auto& check : checks) EXPECT_TRUE(orvik::testing::waitFor(check.shows, 5)) << check.what;
}

}  // namespace
}  // namespace orvik::fuse

namespace orvik::fuse {
namespace {

// open(O_CREAT | O_TRUNC) of a name that another process unlinks at the
// same moment makes the file, as on a disk: the node the kernel looked up
// may be gone by the open, which then has the kernel look the name up
// again rather than fail with ENOENT.
TEST_F(FuseFolderTest, ACreatingOpenRacingAnUnlinkOfTheSameNameNeverFails) {
  mountNow();
  if (IsSkipped()) return;
  const std::string path = in("racy");
  constexpr int kRounds = 1000;
  std::atomic<bool> done{false};
  std::thread remover([&] {
    while (!done.load()) (void)::unlink(path.c_str());
  });
  int failed = 0;
  int lastError = 0;
  for (int i = 0; i < kRounds; ++i) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      ++failed;
      lastError = errno;
      continue;
    }
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  done = true;
  remover.join();
  EXPECT_EQ(failed, 0) << "last error: " << std::strerror(lastError);
}

TEST_F(FuseFolderTest, AnUnlinkedFileStaysUsableThroughItsDescriptor) {
  host->addFile(kRoot, "doomed", "still readable");
  mountNow();
  if (IsSkipped()) return;
  int fd = ::open(in("doomed").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(in("doomed").c_str()), 0);
  allSent();
  EXPECT_FALSE(host->at("doomed").has_value());
  EXPECT_TRUE(entries(mountpoint).empty());
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 14);
  char buffer[32] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 14);
  EXPECT_STREQ(buffer, "still readable");
  EXPECT_EQ(::pwrite(fd, "!", 1, 14), 1);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 15);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_FALSE(host->at("doomed").has_value());
}

// A file cut by another process while a writer still has it open holds
// what the cut left once the writer closes it, and so does the host: the
// cut came after the write, and the close sends the file as it is, not
// what its writer wrote.
TEST_F(FuseFolderTest, ACutWhileAWriterHasTheFileOpenReachesTheHostAsTheFileHoldsIt) {
  host->addFile(kRoot, "log", "kept");
  mountNow();
  if (IsSkipped()) return;
  const struct {
    const char* name;
    int flags;
    off_t cut;
    const char* held;  // by the file and by the host once closed
  } cases[] = {
      {"fresh", O_WRONLY | O_CREAT, 6, "writte"},  // an editor's new file, cut before it is closed
      {"log", O_WRONLY | O_APPEND, 0, ""},          // an append, and the file emptied under it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open(in(c.name).c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0);
    const std::string bytes = "written by its writer";
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::truncate(in(c.name).c_str(), c.cut), 0);
    EXPECT_EQ(::close(fd), 0);
    allSent();
    EXPECT_EQ(slurp(in(c.name)), c.held);
    auto entry = host->at(c.name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->contents, c.held);
  }
}

TEST_F(FuseFolderTest, RenameFlagsAndReplacement) {
  host->addFile(kRoot, "a", "A");
  host->addFile(kRoot, "b", "B");
  host->addFolder(kRoot, "dir");
  mountNow();
  if (IsSkipped()) return;
  const struct {
    const char* from;
    const char* to;
    unsigned flags;
    int error;  // 0: done
  } cases[] = {
      {"a", "b", RENAME_NOREPLACE, EEXIST},
      {"a", "b", RENAME_EXCHANGE, EINVAL},
      {"a", "dir", 0, EISDIR},
      {"dir", "a", 0, ENOTDIR},
      {"missing", "c", 0, ENOENT},
      {"a", "c", RENAME_NOREPLACE, 0},
      {"c", "b", 0, 0},  // replaces b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    int result = ::renameat2(AT_FDCWD, in(c.from).c_str(), AT_FDCWD, in(c.to).c_str(), c.flags);
    if (c.error == 0) {
      EXPECT_EQ(result, 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"b", "dir"}));
  allSent();
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"b", "dir"}));
  ASSERT_TRUE(host->at("b").has_value());
  EXPECT_EQ(onHost("b"), "A");
  EXPECT_EQ(slurp(in("b")), "A");
}

}  // namespace
}  // namespace orvik::fuse

namespace orvik::fuse {
namespace {

// What a shell and coreutils get when the host refuses: the command does
// what it does on a disk (echo ignores the error of close), the folder
// holds the user's bytes, and the host gets them once it takes them.
TEST_F(FuseFolderTest, RefusedWritesStayInTheFolderUntilTheHostTakesThem) {
  host->addFile(kRoot, "old", "old\n");
  mountNow();
  if (IsSkipped()) return;
  const struct {
    const char* what;
    Error error;
    bool refused;  // refused for good: sent again when written again
  } cases[] = {
      {"quota", fileProviderError(NSFileProviderErrorInsufficientQuota), false},
      {"authentication", fileProviderError(NSFileProviderErrorNotAuthenticated), false},
      {"cannotSynchronize", fileProviderError(NSFileProviderErrorCannotSynchronize), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh("rm -f new"), 0);
    allSent();  // the removal goes before the host starts refusing
    // Every send is refused until the host takes them again: the changes
    // go in the background, concurrently, and may be sent more than once.
    host->refuseChanges(c.error, 1000);
    EXPECT_EQ(sh("echo new > new && echo rewritten > old"), 0);
    sent();
    EXPECT_EQ(slurp(in("new")), "new\n");
    EXPECT_EQ(slurp(in("old")), "rewritten\n");
    EXPECT_FALSE(host->at("new").has_value());
    EXPECT_EQ(onHost("old"), "old\n");
    host->refuseChanges(c.error, 0);
    if (c.refused) {
      EXPECT_EQ(engine->refusedChanges()->size(), 2u);
      ASSERT_EQ(sh("echo new > new && echo rewritten > old"), 0);
    } else {
      engine->workingSetChanged();
    }
    // A send refused just before may settle after the resolution and hold
    // its change for a while: the queue goes on at the next resolution or
    // drain, as the platform's retries do.
    EXPECT_TRUE(orvik::testing::waitFor(
        [&] {
          if (!c.refused) engine->workingSetChanged();
          sent();
          return engine->pending()->empty();
        },
        20));
    EXPECT_EQ(onHost("new"), "new\n");
    EXPECT_EQ(onHost("old"), "rewritten\n");
    host->setContents(*host->idAt("old"), "old\n");
    ASSERT_TRUE(engine->syncChanges());
  }
}

TEST_F(FuseFolderTest, WritesWhileNothingWasMountedAreTakenInAndTheFolderIsUnwritableUnmounted) {
  host->addFile(kRoot, "there", "host's");
  makeMountpoint();
  ASSERT_EQ(sh("echo a > a.txt && mkdir -p dir/sub && echo b > dir/sub/b.txt && echo mine > there && "
               "ln -s a.txt link"),
            0);
  strays = workDir.path() + "/strays";
  mountThere();
  if (IsSkipped()) return;
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"a.txt", "dir", "there", "there (2)"}));
  EXPECT_EQ(slurp(in("dir/sub/b.txt")), "b\n");
  EXPECT_EQ(slurp(in("there")), "host's");
  EXPECT_EQ(slurp(in("there (2)")), "mine\n");
  allSent();
  ASSERT_TRUE(host->at("a.txt") && host->at("dir/sub/b.txt") && host->at("there (2)"));
  EXPECT_EQ(onHost("a.txt"), "a\n");
  EXPECT_EQ(onHost("dir/sub/b.txt"), "b\n");
  EXPECT_EQ(onHost("there (2)"), "mine\n");
  struct stat st {};
  EXPECT_EQ(::lstat((strays + "/link").c_str(), &st), 0) << "the link the store cannot hold is kept aside";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  folder->unmount();
  folder.reset();
  EXPECT_TRUE(entries(mountpoint).empty()) << "nothing is left under the mount point";
  ASSERT_EQ(::stat(mountpoint.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
}

TEST_F(FuseFolderTest, NamesTheKernelCannotShowGetAStandInAndHideNothingElse) {
  using namespace std::string_literals;
  host->addFile(kRoot, "good1", "1");
  auto slashed = host->addFile(kRoot, "a/b", "slash");
  host->addFile(kRoot, "nul\0cut"s, "nul");
  host->addFile(kRoot, "a\u2215b", "the host's own");
  host->addFile(kRoot, "good2", "2");
  mountNow();
  if (IsSkipped()) return;
  EXPECT_EQ(entries(mountpoint),
            (std::vector<std::string>{"a\u2215b", "a\u2215b (2)", "good1", "good2", "nul\u2400cut"}));
  EXPECT_EQ(slurp(in("a\u2215b (2)")), "slash");
  EXPECT_EQ(slurp(in("a\u2215b")), "the host's own");
  EXPECT_EQ(slurp(in("nul\u2400cut")), "nul");
  EXPECT_EQ(slurp(in("good2")), "2");
  // Renamed by the user, it goes by its identifier, under the new name.
  ASSERT_EQ(::rename(in("a\u2215b (2)").c_str(), in("fixed").c_str()), 0);
  allSent();
  EXPECT_EQ(*host->idAt("fixed"), slashed);
  EXPECT_EQ(onHost("fixed"), "slash");
}

TEST_F(FuseFolderTest, ANameThatIsNotUtf8IsRefusedAndTheNextFilesGoOn) {
  mountNow();
  if (IsSkipped()) return;
  const std::string bad = "bad\xff\xfe.txt";
  EXPECT_EQ(::open(in(bad).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::mkdir(in(bad).c_str(), 0755), -1);
  EXPECT_EQ(errno, EILSEQ);
  ASSERT_EQ(sh("echo ok > good"), 0);
  EXPECT_EQ(::rename(in("good").c_str(), in(bad).c_str()), -1);
  EXPECT_EQ(errno, EILSEQ);
  ASSERT_EQ(sh("echo two > second"), 0);
  allSent();
  EXPECT_TRUE(engine->pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"good", "second"}));
}

TEST_F(FuseFolderTest, LinksAndSpecialFilesAreRefusedAndMknodOfAFileMakesOne) {
  host->addFile(kRoot, "file", "f");
  mountNow();
  if (IsSkipped()) return;
  const struct {
    const char* what;
    std::function<int()> call;
  } refused[] = {
      {"link", [&] { return ::link(in("file").c_str(), in("hard").c_str()); }},
      {"symlink", [&] { return ::symlink("file", in("soft").c_str()); }},
      {"mkfifo", [&] { return ::mkfifo(in("fifo").c_str(), 0644); }},
      {"mknod of a device", [&] { return ::mknod(in("dev").c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, EPERM) << c.what;
  }
  EXPECT_EQ(::mknod(in("made").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  ASSERT_TRUE(host->at("made").has_value());
  EXPECT_EQ(onHost("made"), "");
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"file", "made"}));
}

TEST_F(FuseFolderTest, TheFolderReportsTheRoomOfTheFileSystemThatHoldsTheCache) {
  mountNow();
  if (IsSkipped()) return;
  struct statvfs mounted {}, cache {};
  ASSERT_EQ(::statvfs(mountpoint.c_str(), &mounted), 0);
  ASSERT_EQ(::statvfs(engine->cacheDirectory().c_str(), &cache), 0);
  EXPECT_EQ(mounted.f_blocks * mounted.f_frsize, cache.f_blocks * cache.f_frsize);
  EXPECT_EQ(mounted.f_files, cache.f_files);
  EXPECT_NEAR(static_cast<double>(mounted.f_bavail * mounted.f_frsize),
              static_cast<double>(cache.f_bavail * cache.f_frsize), 64.0 * 1024 * 1024);
  EXPECT_EQ(mounted.f_namemax, 255u);
}

}  // namespace
}  // namespace orvik::fuse

// ---- calls interrupted while they wait for the host ----

namespace orvik::fuse {
namespace {

using namespace std::chrono_literals;

// Holds the host's downloads and listings until it goes, so that what waits
// for them (a reader the test could not kill, the engine) ends also when a
// test fails halfway.
struct HostHeld {
  MemoryExtension& host;
  ~HostHeld() {
    host.holdFetches(false);
    host.holdListings(false);
  }
};

// How many times the host received exactly this call.
std::size_t received(MemoryExtension& host, const std::string& call) {
  auto all = host.calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
}

// A reader killed while it waits for a download (the host took the request
// and does not answer) is gone at once instead of staying in the kernel,
// unkillable, until the host answers; the folder goes on serving, and the
// download completes without it once the host answers.
TEST_F(FuseFolderTest, AReaderKilledWhileItsDownloadWaitsForTheHostIsGoneAtOnce) {
  host->setLazy(true);
  auto slow = host->addFile(kRoot, "slow.txt", "at last\n");
  host->addFile(kRoot, "near.txt", "near\n");
  mountNow();
  if (IsSkipped()) return;
  ASSERT_EQ(slurp(in("near.txt")), "near\n");
  host->holdFetches(true);
  orvik::testing::BackgroundProgram reader("/bin/cat", {in("slow.txt")}, workDir.path() + "/cat.out");
  HostHeld held{*host};
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(orvik::testing::waitFor([&] { return received(*host, "fetch " + slow) == 1; }, 10));
  EXPECT_FALSE(reader.waitFor(100ms)) << "it waits for the host";
  auto killed = std::chrono::steady_clock::now();
  reader.signal(SIGKILL);
  // A second would do; the bound is for a loaded machine under a sanitizer.
  auto ended = reader.waitFor(10s);
  ASSERT_TRUE(ended.has_value()) << "the killed reader is still in the kernel";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("killed_reader_gone_ms", static_cast<int>(took.count()));
  EXPECT_EQ(*ended, -1) << "ended by the signal";

  // The folder serves on while the download waits.
  EXPECT_EQ(entries(mountpoint), (std::vector<std::string>{"near.txt", "slow.txt"}));
  EXPECT_EQ(slurp(in("near.txt")), "near\n");
  struct stat st {};
  EXPECT_EQ(::stat(in("slow.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);

  // The host answers: the download ends with nobody waiting for it, and
  // the next read needs no other.
  host->holdFetches(false);
  auto file = engine->lookup(engine->rootIno(), "slow.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(orvik::testing::waitFor([&] {
    auto item = engine->item(file->ino);
    return item && item->contentsCurrent();
  }, 10));
  EXPECT_EQ(slurp(in("slow.txt")), "at last\n");
  EXPECT_EQ(received(*host, "fetch " + slow), 1u);
}

// A signal the reader catches (SIGINT in an interactive program) ends its
// waiting open with EINTR; opened again, it waits for the same download.
TEST_F(FuseFolderTest, AnOpenInterruptedByACaughtSignalFailsWithEintrAndTheNextOpenGetsTheDownload) {
  host->setLazy(true);
  auto slow = host->addFile(kRoot, "slow.txt", "at last\n");
  mountNow();
  if (IsSkipped()) return;
  ASSERT_EQ(entries(mountpoint), (std::vector<std::string>{"slow.txt"}));
  host->holdFetches(true);
  std::string said = workDir.path() + "/said";
  orvik::testing::BackgroundProgram reader(ORVIK_OPEN_ON_SIGNAL, {in("slow.txt")}, said);
  HostHeld held{*host};
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(orvik::testing::waitFor([&] { return received(*host, "fetch " + slow) == 1; }, 10));
  EXPECT_FALSE(reader.waitFor(100ms)) << "it waits for the host";
  reader.signal(SIGINT);
  auto ended = reader.waitFor(10s);
  ASSERT_TRUE(ended.has_value()) << "the open still waits";
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(slurp(said), "EINTR\n");

  std::promise<std::string> read;
  auto again = read.get_future();
  std::thread reading([&] { read.set_value(slurp(in("slow.txt"))); });
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout) << "it waits for the download";
  host->holdFetches(false);
  reading.join();
  EXPECT_EQ(again.get(), "at last\n");
  EXPECT_EQ(received(*host, "fetch " + slow), 1u) << "one download for both opens";
}

// More readers waiting at once than the loop has threads and the engine
// downloads: a loop whose threads all waited would read no interrupt any
// more. Every one of them, killed, is gone at once, and the folder serves on.
TEST_F(FuseFolderTest, ManyReadersWaitingAtOnceAreAllGoneWhenKilled) {
  host->setLazy(true);
  constexpr int kReaders = 24;  // > the loop's 16 threads + the engine's 8 downloads
  std::vector<ItemIdentifier> ids;
  for (int i = 0; i < kReaders; ++i) ids.push_back(host->addFile(kRoot, "f" + std::to_string(i), "x"));
  host->addFile(kRoot, "near.txt", "near\n");
  mountNow();
  if (IsSkipped()) return;
  ASSERT_EQ(slurp(in("near.txt")), "near\n");
  host->holdFetches(true);
  std::vector<std::unique_ptr<orvik::testing::BackgroundProgram>> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(std::make_unique<orvik::testing::BackgroundProgram>(
        "/bin/cat", std::vector<std::string>{in("f" + std::to_string(i))}, workDir.path() + "/cat.out"));
  HostHeld held{*host};
  for (const auto& reader : readers) ASSERT_TRUE(reader->started());
  // As many downloads as the engine runs at once reach the host; the other
  // opens wait for one of them to end.
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("fetch") == replica::Downloader::kInFlight + 1; }, 10));
  EXPECT_FALSE(readers.back()->waitFor(200ms));
  for (const auto& reader : readers) reader->signal(SIGKILL);
  for (const auto& reader : readers)
    EXPECT_TRUE(reader->waitFor(10s).has_value()) << "a killed reader is still in the kernel";
  EXPECT_EQ(slurp(in("near.txt")), "near\n") << "the folder serves on";
  EXPECT_EQ(entries(mountpoint).size(), static_cast<std::size_t>(kReaders + 1));
  host->holdFetches(false);
  EXPECT_EQ(slurp(in("f0")), "x");
}

// A listing of a folder never listed waits for the host too: `ls` killed
// meanwhile is gone at once, and the listing completes for the next look.
TEST_F(FuseFolderTest, AListingKilledWhileItWaitsForTheHostIsGoneAtOnce) {
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "a.txt", "a");
  mountNow();
  if (IsSkipped()) return;
  ASSERT_EQ(entries(mountpoint), (std::vector<std::string>{"docs"}));
  host->holdListings(true);
  orvik::testing::BackgroundProgram lister("/bin/ls", {in("docs")}, workDir.path() + "/ls.out");
  HostHeld held{*host};
  ASSERT_TRUE(lister.started());
  ASSERT_TRUE(orvik::testing::waitFor([&] { return received(*host, "list " + docs + " 0") == 1; }, 10));
  EXPECT_FALSE(lister.waitFor(100ms)) << "it waits for the host";
  lister.signal(SIGKILL);
  auto ended = lister.waitFor(10s);
  ASSERT_TRUE(ended.has_value()) << "the killed lister is still in the kernel";

  struct stat st {};
  EXPECT_EQ(::stat(in("docs").c_str(), &st), 0) << "the folder serves on";
  host->holdListings(false);
  EXPECT_EQ(entries(in("docs")), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(received(*host, "list " + docs + " 0"), 1u) << "the listing it left was the one taken";
}

}  // namespace
}  // namespace orvik::fuse
