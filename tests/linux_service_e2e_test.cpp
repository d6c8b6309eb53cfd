// The Linux file-provider service end to end: the real fpd, pluginkit,
// fpctl, orvik-files and OrvikFileProvider binaries, with the service's
// state and the user's data in a temporary folder, against the reference
// host of the assembled Orvik.app or against a scripted host.
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "extension/channel/channel.h"
#include "fpd/wire/message.h"
#include "platform/linux/linux_group_container.h"
#include "platform/linux/linux_tool_services.h"
#include "platform/posix/unix_address.h"
#include "tests/support/child_run.h"
#include "tests/support/flood.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {
using orvik::testing::readFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = ORVIK_APP_DIR;
constexpr long kFuseMagic = 0x65735546;  // statfs f_type of a FUSE mount
const std::string kTool = kApp + "/Contents/MacOS/orvik-files";
const std::string kAppex = kApp + "/Contents/PlugIns/OrvikFileProvider.appex";

// What one run of a program printed, and how it ended.
using Ran = testing::ChildRun;

// A program in the background with its output and error in files beside
// scratch and, when given, a descriptor of ours as its descriptor 3. Files
// rather than pipes: a service that the program starts would hold a pipe
// open after the program has ended.
testing::BackgroundProgram background(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& scratch, int descriptor3 = -1) {
  return testing::BackgroundProgram(program, arguments, scratch + ".out", scratch + ".err",
                                    testing::OutputFile::kTruncated, descriptor3);
}

// Every test has a user of its own: state and data under a temporary folder,
// a service started from this build, and nothing left running afterwards.
class LinuxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useOwnHome();
    ASSERT_EQ(run(ORVIK_FPD, {"--daemon"}).status, 0);
  }

  // The user's state and data under home(), for this process and the
  // programs it starts.
  void useOwnHome() {
    state = home() + "/state";
    data = home() + "/data";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }

  void TearDown() override {
    (void)run(ORVIK_FPCTL, {"stop"});
    // The service has gone when its lock can be taken.
    std::string lock = state + "/orvik-fpd/fpd.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    bool gone = fd < 0;
    for (int i = 0; fd >= 0 && i < 500 && !gone; ++i) {
      gone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(gone) << "the service did not stop";
    EXPECT_EQ(stopStrays(), 0) << "processes of this test were still running";
    // The service's log holds its extension processes' standard error too:
    // a sanitizer's report from either fails the test.
    std::string log = readFile(state + "/orvik-fpd/fpd.log");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

  // Ends every process whose environment names this test's state folder
  // (a host that an extension launched hidden lives on by design) and
  // reports how many there were, not counting the hidden host.
  int stopStrays() {
    int strays = 0;
    std::string mark = "XDG_STATE_HOME=" + state;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      std::string environment = readFile(entry.path().string() + "/environ");
      std::string_view view(environment);
      bool ours = false;
      for (std::size_t start = 0; start < view.size();) {
        auto end = view.find('\0', start);
        if (end == std::string_view::npos) end = view.size();
        if (view.substr(start, end - start) == mark) ours = true;
        start = end + 1;
      }
      if (!ours) continue;
      char exe[4096];
      ssize_t n = ::readlink((entry.path().string() + "/exe").c_str(), exe, sizeof exe - 1);
      std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
      bool host = program == kApp + "/Contents/MacOS/Orvik";
      // Anything else may still be on its way out (a sanitizer's report at
      // exit takes a moment); only what stays is a stray.
      if (!host && !endsBy(pid, 5s)) {
        ++strays;
        ::kill(pid, SIGTERM);
      }
      if (host) ::kill(pid, SIGTERM);
      (void)endsBy(pid, 5s);
    }
    return strays;
  }

  // Whether pid has ended (or is a zombie waiting for its parent) by then.
  static bool endsBy(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The processes of this test that run program.
  std::vector<pid_t> processesOf(const std::string& program) {
    std::vector<pid_t> found;
    std::string mark = "XDG_STATE_HOME=" + state;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      char exe[4096];
      ssize_t n = ::readlink((entry.path().string() + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != program) continue;
      std::string environment = readFile(entry.path().string() + "/environ");
      if (environment.find(mark + '\0') == std::string::npos && !environment.ends_with(mark)) continue;
      found.push_back(std::stoi(name));
    }
    return found;
  }

  // Where this test's user keeps state and data.
  virtual std::string home() { return dir.path(); }

  Ran run(const std::string& program, const std::vector<std::string>& arguments) {
    return background(program, arguments, dir.path() + "/run-" + std::to_string(++runs)).finish();
  }
  Ran tool(const std::vector<std::string>& arguments) { return run(kTool, arguments); }
  Ran fpctl(const std::vector<std::string>& arguments) { return run(ORVIK_FPCTL, arguments); }

  // The bundle registered with the build's pluginkit (the tool's own path to
  // the registry is checked where the stand-in is installed) and the domain
  // added by the tool.
  void registerAndAdd() {
    ASSERT_EQ(run(ORVIK_PLUGINKIT, {"-a", kAppex}).status, 0);
    Ran added = tool({"add"});
    ASSERT_EQ(added.status, 0) << added.out;
  }

  // Whether this machine trusts the key the build signed the extension
  // with: only then does the host it launches admit it.
  bool extensionTrusted() { return run(ORVIK_CODESIGN_PATH, {"verify", kAppex}).status == 0; }
  static constexpr std::string_view kUntrusted =
      "this machine does not trust the key the build signed the extension with, so the host admits no "
      "extension (scripts/test with ORVIK_TRUST_BUILD_KEY=1 trusts it)";

  std::string container() {
    LinuxGroupContainers containers;
    return containers.containerPath(Channel::group()).value_or("");
  }

  // The value of one key of a JSON line, as text (strings) or JSON.
  static std::string field(const std::string& line, std::string_view key) {
    auto message = wire::parseMessage(line);
    if (!message) return "<not JSON: " + line + ">";
    simdjson::dom::element value;
    if (message->object()[key].get(value) != simdjson::SUCCESS) return "<absent>";
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
    return simdjson::to_string(value);
  }

  testing::TempDir dir;
  std::string state;
  std::string data;
  int runs = 0;
};

TEST_F(LinuxServiceTest, EveryToolCommandRunsForRealThroughTheService) {
  if (::access(std::string(kLinuxPluginkitPath).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the pluginkit stand-in is not installed at " << kLinuxPluginkitPath << " (scripts/install)";
  }
  std::string folder = data + "/CloudStorage/library";
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } steps[] = {
      {{"status", "--register"}, R"({"available":true,"extension":"enabled","domains":[]})"},
      {{"add"}, R"({"path":")" + std::string(folder).replace(0, 0, "") + R"(","enabled":true})"},
      {{"domain"}, R"({"exists":true,"enabled":true,"extension":"enabled"})"},
      {{"path"}, R"({"path":")" + folder + R"("})"},
      {{"signal"}, R"({"ok":true})"},
      {{"resolve", "serverUnreachable"}, R"({"ok":true})"},
      {{"status"}, R"({"available":true,"extension":"enabled","domains":["library"],"domainEnabled":true})"},
  };
  for (const auto& step : steps) {
    Ran ran = tool(step.arguments);
    std::string expected = step.out;
    // The tool's JSON writer escapes "/".
    for (std::size_t at = 0; (at = expected.find('/', at)) != std::string::npos; at += 2) expected.insert(at, "\\");
    EXPECT_EQ(ran.out, expected + "\n") << step.arguments[0];
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
  }
  // The folder is the user's alone: by its mode, and where it is the
  // domain's mount, by FUSE's rule that only its owner may enter (no
  // allow_other).
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  struct statfs mountedNow {};
  if (::statfs(folder.c_str(), &mountedNow) == 0 && mountedNow.f_type == kFuseMagic) {
    std::string mounts = readFile("/proc/self/mountinfo");
    auto line = mounts.find(" " + folder + " ");
    ASSERT_NE(line, std::string::npos) << mounts;
    std::string entry = mounts.substr(line, mounts.find('\n', line) - line);
    EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;
  }
  Ran signals = fpctl({"library", "signals"});
  EXPECT_NE(signals.out.find(R"({"kind":"resolved","code":-1004},{"kind":"enumerator","container":"NSFileProviderWorkingSetContainerItemIdentifier"}]})"),
            std::string::npos)
      << signals.out;

  // The user switches the domain off, then the extension.
  ASSERT_EQ(fpctl({"library", "disable"}).status, 0);
  EXPECT_EQ(tool({"domain"}).out, "{\"exists\":true,\"enabled\":false,\"extension\":\"enabled\",\"reason\":\"domainDisabled\"}\n");
  ASSERT_EQ(fpctl({"library", "enable"}).status, 0);
  ASSERT_EQ(run(ORVIK_PLUGINKIT, {"-e", "ignore", "-i", "com.zolvane.orvik.fileprovider"}).status, 0);
  EXPECT_EQ(tool({"domain"}).out,
            "{\"exists\":true,\"enabled\":false,\"extension\":\"disabled\",\"reason\":\"extensionDisabled\"}\n");
  Ran refused = tool({"add"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(field(refused.out, "error"), "The file-provider extension com.zolvane.orvik.fileprovider is disabled.");
  ASSERT_EQ(run(ORVIK_PLUGINKIT, {"-e", "use", "-i", "com.zolvane.orvik.fileprovider"}).status, 0);

  // Removal keeps what only the folder holds, and says where. Where the
  // folder is the domain's mount, a file written there went to the host
  // (which the extension started) and nothing is left to keep; a plain
  // folder (no FUSE here) is kept as it is.
  struct statfs mounted {};
  bool shown = ::statfs(folder.c_str(), &mounted) == 0 && mounted.f_type == kFuseMagic;
  if (shown && !extensionTrusted()) GTEST_SKIP() << "the rest: " << kUntrusted;
  std::ofstream(folder + "/kept.txt") << "mine";
  // The close does not wait for the upload; the removal comes once it is
  // there (one that comes first keeps the file, see the upload in flight).
  if (shown) {
    EXPECT_TRUE(testing::waitFor([&] { return readFile(data + "/orvik/store/kept.txt") == "mine"; }, 20));
  }
  Ran removed = tool({"remove"});
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(field(removed.out, "ok"), "true");
  if (shown) {
    EXPECT_EQ(readFile(data + "/orvik/store/kept.txt"), "mine");
    EXPECT_EQ(field(removed.out, "preserved"), "<absent>");
  } else {
    EXPECT_EQ(readFile(field(removed.out, "preserved") + "/kept.txt"), "mine") << removed.out;
  }
  EXPECT_FALSE(fs::exists(folder));

  Ran again = tool({"remove"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\"error\":\"No file-provider domain \\\"library\\\" is registered.\"}\n");
  EXPECT_EQ(tool({"domain"}).out, "{\"exists\":false,\"enabled\":false,\"extension\":\"enabled\"}\n");
}

TEST_F(LinuxServiceTest, AddingFailsWhileTheExtensionIsNotRegistered) {
  Ran added = tool({"add"});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "{\"error\":\"The application's file-provider extension is not registered.\"}\n");
  EXPECT_EQ(added.err, "");
  Ran driven = fpctl({"library", "item", "ROOT"});
  EXPECT_EQ(driven.status, 1);
  EXPECT_NE(driven.out.find("-2013"), std::string::npos) << driven.out;
}

TEST_F(LinuxServiceTest, ADriverRunsEveryOperationThroughTheExtensionProcessAndTheHostItLaunched) {
  if (!extensionTrusted()) GTEST_SKIP() << kUntrusted;
  registerAndAdd();
  // Nothing serves fp.sock: the extension launches Orvik.app hidden.
  Ran listed = fpctl({"library", "list", "ROOT"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find(R"("filename":"Welcome.txt","contentType":"public.plain-text")"), std::string::npos)
      << listed.out;
  EXPECT_EQ(field(listed.out, "page"), "null");

  auto idOf = [&](const std::string& listing, const std::string& name) {
    auto message = wire::parseMessage(listing);
    if (!message) return std::string();
    auto items = wire::array(message->object(), "items");
    if (!items) return std::string();
    for (auto item : *items) {
      simdjson::dom::object object;
      if (item.get_object().get(object) != simdjson::SUCCESS) continue;
      if (wire::bytes(object, "filename") == name) return wire::bytes(object, "identifier").value_or("");
    }
    return std::string();
  };
  std::string welcome = idOf(listed.out, "Welcome.txt");
  ASSERT_FALSE(welcome.empty());

  Ran fetched = fpctl({"library", "fetch", welcome});
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(readFile(field(fetched.out, "file")), readFile(data + "/orvik/store/Welcome.txt"));
  EXPECT_EQ(field(fetched.out, "progress"), R"({"total":1,"completed":1})");

  std::string upload = dir.path() + "/upload.txt";
  std::ofstream(upload) << "new contents";
  Ran created = fpctl({"library", "create", "ROOT", "Made.txt", "--file", upload});
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_EQ(readFile(data + "/orvik/store/Made.txt"), "new contents");
  auto made = wire::parseMessage(created.out);
  auto madeItem = *wire::object(made->object(), "item");
  std::string madeId = wire::bytes(madeItem, "identifier").value_or("");
  std::string version = wire::bytes(*wire::object(madeItem, "version"), "content").value_or("");

  Ran folder = fpctl({"library", "create", "ROOT", "Box", "--folder"});
  ASSERT_EQ(folder.status, 0) << folder.out;
  EXPECT_TRUE(fs::is_directory(data + "/orvik/store/Box"));

  Ran renamed = fpctl({"library", "modify", madeId, version, "--name", "Renamed.txt"});
  ASSERT_EQ(renamed.status, 0) << renamed.out;
  EXPECT_TRUE(fs::exists(data + "/orvik/store/Renamed.txt"));
  EXPECT_FALSE(fs::exists(data + "/orvik/store/Made.txt"));
  auto versionIn = [](const std::string& line) {
    auto message = wire::parseMessage(line);
    if (!message) return std::string();
    auto item = wire::object(message->object(), "item");
    auto itemVersion = item ? wire::object(*item, "version") : std::nullopt;
    return itemVersion ? wire::bytes(*itemVersion, "content").value_or("") : std::string();
  };
  std::string boxId = wire::bytes(*wire::object(wire::parseMessage(folder.out)->object(), "item"), "identifier")
                          .value_or("");

  // Moved into the folder and rewritten in one modification.
  std::ofstream(upload) << "rewritten";
  Ran moved = fpctl({"library", "modify", madeId, versionIn(renamed.out), "--parent", boxId, "--file", upload});
  ASSERT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(readFile(data + "/orvik/store/Box/Renamed.txt"), "rewritten");
  EXPECT_EQ(field(field(moved.out, "item"), "parent"), boxId);

  // A stale base version is the host's to refuse; the current one deletes.
  Ran stale = fpctl({"library", "delete", madeId, version});
  EXPECT_EQ(stale.status, 1) << stale.out;
  Ran deleted = fpctl({"library", "delete", madeId, versionIn(moved.out)});
  ASSERT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_FALSE(fs::exists(data + "/orvik/store/Box/Renamed.txt"));

  Ran anchor = fpctl({"library", "anchor"});
  ASSERT_EQ(anchor.status, 0) << anchor.out;
  Ran changes = fpctl({"library", "changes", field(anchor.out, "anchor")});
  EXPECT_EQ(changes.status, 0) << changes.out;

  Ran trash = fpctl({"library", "list", "TRASH"});
  EXPECT_EQ(trash.status, 1);
  EXPECT_EQ(trash.out, "{\"error\":{\"domain\":\"NSFileProviderErrorDomain\",\"code\":-1005,\"userInfo\":{}}}\n");
  Ran missing = fpctl({"library", "item", "no-such-id"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("\"code\":-1005"), std::string::npos) << missing.out;
}

TEST_F(LinuxServiceTest, OneServicePerUserWithOwnerOnlyFilesAndRegistriesThatOutliveIt) {
  Ran second = run(ORVIK_FPD, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "fpd: already running for this user\n");
  EXPECT_EQ(run(ORVIK_FPD, {"--daemon"}).status, 0);  // a start on demand finds it running

  struct stat info {};
  ASSERT_EQ(::stat((state + "/orvik-fpd").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state + "/orvik-fpd/control.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  registerAndAdd();
  ASSERT_EQ(fpctl({"stop"}).out, "{\"ok\":true,\"wasRunning\":true}\n");
  // The next client starts it again, with what was registered. That client
  // is the build's pluginkit, which starts the build's service beside it
  // (the tool, inside the bundle, would start the installed one); the tool
  // then finds it running.
  Ran registered = run(ORVIK_PLUGINKIT, {"-m", "-i", "com.zolvane.orvik.fileprovider"});
  EXPECT_EQ(registered.status, 0) << registered.err;
  EXPECT_TRUE(registered.out.starts_with("+    com.zolvane.orvik.fileprovider")) << registered.out;
  Ran domain = tool({"domain"});
  EXPECT_EQ(domain.status, 0) << domain.out;
  EXPECT_EQ(field(domain.out, "exists"), "true");
}

TEST_F(LinuxServiceTest, AKilledServiceTakesItsExtensionProcessesAlongAndTheNextClientStartsAFreshOne) {
  registerAndAdd();
  testing::ScriptedHost host(container() + "/fp.sock",
                             testing::ScriptedHost::answer(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n"));
  host.start();
  ASSERT_EQ(fpctl({"library", "item", "x"}).status, 0);
  std::string extension = field(fpctl({"library", "process"}).out, "pid");
  ASSERT_NE(extension, "<absent>");
  const std::string folder = data + "/CloudStorage/library";
  auto mounted = [&] {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
  };
  bool shown = mounted();
  auto services = processesOf(fs::canonical(ORVIK_FPD).string());
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services[0], SIGKILL), 0);
  EXPECT_TRUE(endsBy(services[0], 5s));
  EXPECT_TRUE(endsBy(std::stoi(extension), 5s)) << "the extension process outlived its service";

  // The build's fpctl starts the build's service beside it (the tool would
  // start the installed one), which the tool then finds running.
  Ran item = fpctl({"library", "item", "x"});
  EXPECT_EQ(item.status, 0) << item.out;
  Ran domain = tool({"domain"});
  EXPECT_EQ(domain.status, 0) << domain.out;
  EXPECT_EQ(field(domain.out, "exists"), "true");
  // The killed service left its mount behind, dead (and the kernel may go
  // on answering stat from its caches); the new one mounts the folder again
  // in its place, not on top of it.
  if (shown) {
    EXPECT_TRUE(mounted()) << readFile(state + "/orvik-fpd/fpd.log");
    std::string mounts = readFile("/proc/self/mountinfo");
    int layers = 0;
    for (auto at = mounts.find(" " + folder + " "); at != std::string::npos;
         at = mounts.find(" " + folder + " ", at + 1)) {
      ++layers;
    }
    EXPECT_EQ(layers, 1) << mounts;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    EXPECT_FALSE(error) << error.message();
  }
}

// A service that was stopped (SIGSTOP) while clients kept coming: its queue
// is full. The tool is told at once that the service cannot be reached,
// instead of waiting for room in the queue without end.
TEST_F(LinuxServiceTest, AStoppedServiceWithAFullQueueIsReportedAtOnce) {
  registerAndAdd();
  auto services = processesOf(fs::canonical(ORVIK_FPD).string());
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  std::vector<int> queued;
  for (int fd; queued.size() < 4096 && (fd = connectUnixSocket(state + "/orvik-fpd/control.sock")) >= 0;) {
    queued.push_back(fd);
  }
  Ran domain = tool({"domain"});
  Ran status = tool({"status"});
  for (int fd : queued) ::close(fd);
  ASSERT_EQ(::kill(services[0], SIGCONT), 0);
  ASSERT_LT(queued.size(), 4096u) << "the queue never filled up";
  EXPECT_EQ(domain.out, "{\"error\":\"The file-provider service is not running.\"}\n");
  EXPECT_EQ(domain.status, 1);
  EXPECT_EQ(domain.err, "");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(field(status.out, "reason"), "The file-provider service is not running.") << status.out;
}

// A service stopped (SIGSTOP) while the tool removes the domain and fpctl
// switches it off: both give up and say that the service did not answer in
// time. Once the service runs again it reads both requests, whose clients
// have gone, and carries out neither: the domain is still there, enabled.
TEST_F(LinuxServiceTest, ChangesWhoseClientsGaveUpOnAStoppedServiceAreNotMadeWhenItResumes) {
  registerAndAdd();
  auto services = processesOf(fs::canonical(ORVIK_FPD).string());
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  auto remove = background(kTool, {"remove"}, dir.path() + "/remove");
  auto disable = background(ORVIK_FPCTL, {"library", "disable"}, dir.path() + "/disable");
  Ran removed = remove.finish();
  Ran disabled = disable.finish();
  ASSERT_EQ(::kill(services[0], SIGCONT), 0);
  EXPECT_EQ(removed.out, "{\"error\":\"The file-provider service did not answer in time.\"}\n");
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(field(disabled.out, "error"), R"({"domain":"NSCocoaErrorDomain","code":4099,"userInfo":{"NSLocalizedDescription":"The file-provider service did not answer in time."}})");
  EXPECT_EQ(disabled.status, 1);
  // The service says so when it comes to each of them.
  std::string log = state + "/orvik-fpd/fpd.log";
  auto notServed = [&](std::string_view op) {
    return readFile(log).find("fpd: a \"" + std::string(op) + "\" request whose client had stopped waiting was not served") !=
           std::string::npos;
  };
  EXPECT_TRUE(testing::waitFor([&] { return notServed("removeDomain") && notServed("setDomainEnabled"); }, 20))
      << readFile(log);
  Ran domain = tool({"domain"});
  EXPECT_EQ(field(domain.out, "exists"), "true") << domain.out;
  Ran status = tool({"status"});
  EXPECT_EQ(field(status.out, "domains"), R"(["library"])") << status.out;
  EXPECT_EQ(field(status.out, "domainEnabled"), "true") << status.out;
}

// A client of the user's floods the service's control socket: connections
// that say nothing (the service keeps 256 waiting and 64 in its queue; this
// one keeps 400 open and makes each dropped one again), that drip a request
// a byte at a time, or that come as fast as they can. The tool's requests
// are answered meanwhile, within moments.
TEST_F(LinuxServiceTest, FloodsOfTheControlSocketNeverKeepTheToolOut) {
  registerAndAdd();
  using testing::Flood;
  const struct {
    std::string name;
    Flood::Kind kind;
  } floods[] = {
      {"silent, connecting again for each one dropped", Flood::Kind::kIdle},
      {"dripping, connecting again for each one dropped", Flood::Kind::kDripping},
      {"connecting as fast as it can", Flood::Kind::kChurning},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    Flood flood(state + "/orvik-fpd/control.sock", f.kind, 400, 60s);
    ASSERT_TRUE(testing::waitFor([&] { return flood.made() >= 400; }, 10)) << flood.made();
    for (int i = 0; i < 3; ++i) {
      auto started = std::chrono::steady_clock::now();
      Ran status = tool({"status"});
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(status.status, 0) << status.out;
      // The domains were listed: no "reason" says the service was not
      // there or did not answer.
      EXPECT_EQ(field(status.out, "domains"), R"(["library"])") << status.out;
      EXPECT_EQ(field(status.out, "reason"), "<absent>") << status.out;
      EXPECT_LT(took, 5s) << status.out;
    }
    flood.stop();
  }
}

// A host that answers listings at once and never answers an upload: the
// folder's new file is on its way when the domain is removed. The removal
// ends the domain's calls first, answers within the tool's bound with what
// it did, and keeps the file that never reached the host.
TEST_F(LinuxServiceTest, RemovingADomainWithAnUploadInFlightToASilentHostSaysWhereTheFileWasKept) {
  registerAndAdd();
  const std::string folder = data + "/CloudStorage/library";
  std::atomic<int> uploads{0};
  testing::ScriptedHost host(container() + "/fp.sock", [&uploads](testing::HostConnection& connection) {
    const std::string& request = connection.request();
    auto op = [&](std::string_view name) { return request.find("\"op\":\"" + std::string(name) + "\"") != std::string::npos; };
    if (op("create") || op("modify")) {
      ++uploads;
      return connection.waitForClose(120);
    }
    if (op("item")) return (void)connection.send(R"({"ok":true,"item":{"id":"","name":"","folder":true}})" "\n");
    if (op("list")) return (void)connection.send(R"({"ok":true,"items":[]})" "\n");
    if (op("changes")) return (void)connection.send(R"({"ok":true,"updated":[],"deleted":[],"anchor":"a1"})" "\n");
    if (op("anchor")) return (void)connection.send(R"({"ok":true,"anchor":"a1"})" "\n");
    connection.send(R"({"ok":false,"error":"noSuchItem"})" "\n");
  });
  host.start();
  // The folder is shown once the service mounted it.
  auto mounted = [&] {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
  };
  if (!testing::waitFor(mounted, 10)) GTEST_SKIP() << "no FUSE folder here: " << readFile(state + "/orvik-fpd/fpd.log");
  auto writer = background("/bin/sh", {"-c", "echo never sent > " + folder + "/new.txt"}, dir.path() + "/writer");
  ASSERT_TRUE(testing::waitFor([&] { return uploads.load() > 0; })) << readFile(state + "/orvik-fpd/fpd.log");

  Ran removed = tool({"remove"});
  EXPECT_EQ(removed.status, 0) << removed.out << readFile(state + "/orvik-fpd/fpd.log");
  std::string preserved = field(removed.out, "preserved");
  EXPECT_EQ(readFile(preserved + "/new.txt"), "never sent\n") << removed.out;
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(writer.finish().status, 0);
  Ran domain = tool({"domain"});
  EXPECT_EQ(field(domain.out, "exists"), "false") << domain.out;
}

// A user whose home is 200 bytes long: the service's control socket and the
// host's fp.sock in the container lie far beyond the 107 bytes of a socket
// address, and are reached where they are all the same.
class LongHomeTest : public LinuxServiceTest {
 protected:
  std::string home() override {
    if (long_.empty()) {
      long_ = dir.path();
      while (long_.size() < 200) long_ += "/" + std::string(std::min<std::size_t>(50, 200 - long_.size()), 'h');
      fs::create_directories(long_);
    }
    return long_;
  }
  std::string long_;
};

TEST_F(LongHomeTest, TheServiceTheHiddenHostAndTheExtensionWorkUnderIt) {
  ASSERT_GT((state + "/orvik-fpd/control.sock").size(), 107u);
  ASSERT_GT((container() + "/fp.sock").size(), 107u);
  registerAndAdd();
  Ran domain = tool({"domain"});
  EXPECT_EQ(field(domain.out, "exists"), "true") << domain.out;
  if (!extensionTrusted()) GTEST_SKIP() << "the rest: " << kUntrusted;
  // Nothing serves fp.sock: the extension launches Orvik.app hidden, which
  // binds its socket in the container, where the extension reaches it.
  Ran listed = fpctl({"library", "list", "ROOT"});
  ASSERT_EQ(listed.status, 0) << listed.out << readFile(state + "/orvik-fpd/fpd.log");
  EXPECT_NE(listed.out.find(R"("filename":"Welcome.txt")"), std::string::npos) << listed.out;
  struct stat info {};
  EXPECT_EQ(::lstat((container() + "/fp.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

TEST_F(LinuxServiceTest, AProcessOfAnotherUserIsNotServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the way to the socket, so that only the peer check stands.
  for (const std::string& folder : {dir.path(), state, state + "/orvik-fpd"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  std::string socket = state + "/orvik-fpd/control.sock";
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (!wire::writeMessage(fd, R"({"op":"ping"})")) ::_exit(0);  // cut off already
    auto answer = wire::readMessage(fd);
    ::_exit(answer && *answer ? 4 : 0);  // served: 4
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not connect, 4: was answered";
}

// A host on the container's socket whose item answers each test scripts.
class ScriptedServiceTest : public LinuxServiceTest {
 protected:
  void SetUp() override {
    // The folder's own background work would take the scripted answers.
    ::setenv("ORVIK_FPD_NO_FOLDERS", "1", 1);
    LinuxServiceTest::SetUp();
    registerAndAdd();
    ASSERT_FALSE(container().empty());
  }
  void TearDown() override {
    host.reset();
    LinuxServiceTest::TearDown();
    ::unsetenv("ORVIK_FPD_NO_FOLDERS");
  }
  std::unique_ptr<testing::ScriptedHost> host;
};

TEST_F(ScriptedServiceTest, AnExtensionKilledMidCallFailsThatCallAndTheNextCallRestartsIt) {
  host = std::make_unique<testing::ScriptedHost>(container() + "/fp.sock", [](testing::HostConnection& connection) {
    if (connection.request().find("\"id\":\"hang\"") != std::string::npos) return connection.waitForClose(30);
    connection.send(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n");
  });
  host->start();
  auto hanging = background(ORVIK_FPCTL, {"library", "item", "hang"}, dir.path() + "/hanging");
  ASSERT_TRUE(host->waitForConnections(1));
  Ran process = fpctl({"library", "process"});
  std::string pid = field(process.out, "pid");
  ASSERT_NE(pid, "<absent>") << process.out;
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);

  Ran failed = hanging.finish();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "{\"error\":{\"domain\":\"NSCocoaErrorDomain\",\"code\":4097,\"userInfo\":{\"NSLocalizedDescription\":"
            "\"The file-provider extension exited during the call.\"}}}\n");
  EXPECT_EQ(failed.err, "");

  Ran next = fpctl({"library", "item", "x"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_NE(field(fpctl({"library", "process"}).out, "pid"), pid);
}

TEST_F(ScriptedServiceTest, ALongCallShowsItsProgressOnStandardErrorAndAnswersOnceOnStandardOutput) {
  // The host answers once fpctl has shown two progress lines (or gives up
  // waiting for them after 20 seconds).
  const std::string scratch = dir.path() + "/slow";
  // By value: a connection may still be served after the test body ends.
  host = std::make_unique<testing::ScriptedHost>(container() + "/fp.sock", [scratch](testing::HostConnection& connection) {
    (void)testing::waitFor([&] {
      std::string err = readFile(scratch + ".err");
      return std::count(err.begin(), err.end(), '\n') >= 2;
    });
    connection.send(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n");
  });
  host->start();
  Ran slow = background(ORVIK_FPCTL, {"library", "item", "x"}, scratch).finish();
  EXPECT_EQ(slow.status, 0) << slow.out;
  EXPECT_EQ(std::count(slow.out.begin(), slow.out.end(), '\n'), 1) << slow.out;
  EXPECT_EQ(field(slow.out, "progress"), R"({"total":1,"completed":1})");
  EXPECT_TRUE(slow.err.starts_with("fpctl: 1 s, 0 of 1 done\nfpctl: 2 s, 0 of 1 done\n")) << slow.err;
}

TEST_F(ScriptedServiceTest, ASuccessAfterAnUnreachableHostSignalsOneResolutionAndOneWorkingSetChange) {
  std::atomic<int> answered{0};
  host = std::make_unique<testing::ScriptedHost>(container() + "/fp.sock", [&](testing::HostConnection& connection) {
    if (answered++ == 0) {
      connection.send(R"({"ok":false,"error":"serverUnreachable"})" "\n");
    } else {
      connection.send(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n");
    }
  });
  host->start();
  Ran failed = fpctl({"library", "item", "x"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("\"code\":-1004"), std::string::npos) << failed.out;
  // "add" signalled the working set once; nothing more yet.
  const std::string before =
      R"({"ok":true,"signals":[{"kind":"enumerator","container":"NSFileProviderWorkingSetContainerItemIdentifier"}]})";
  EXPECT_EQ(fpctl({"library", "signals"}).out, before + "\n");

  for (int i = 0; i < 2; ++i) EXPECT_EQ(fpctl({"library", "item", "x"}).status, 0);
  // The extension does not wait for its signals: they arrive soon after.
  const std::string after =
      R"({"ok":true,"signals":[{"kind":"enumerator","container":"NSFileProviderWorkingSetContainerItemIdentifier"},)"
      R"({"kind":"resolved","code":-1004},)"
      R"({"kind":"enumerator","container":"NSFileProviderWorkingSetContainerItemIdentifier"}]})"
      "\n";
  std::string signals;
  EXPECT_TRUE(testing::waitFor([&] { return (signals = fpctl({"library", "signals"}).out) == after; }, 10)) << signals;
  host.reset();  // its script counts in a variable of this body
}

// A name that is not UTF-8 cannot be encoded into a request: the creation
// fails at once with the writer's error, the host hears nothing of it, and
// nothing is recorded that a later success would signal as resolved.
TEST_F(ScriptedServiceTest, ARequestThatCannotBeEncodedFailsAtOnceAndLeavesNothingToResolve) {
  host = std::make_unique<testing::ScriptedHost>(container() + "/fp.sock", [](testing::HostConnection& connection) {
    connection.send(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n");
  });
  host->start();
  std::string upload = dir.path() + "/upload.txt";
  std::ofstream(upload) << "contents";
  Ran created = fpctl({"library", "create", "ROOT", "bad\xff\xfe.txt", "--file", upload});
  EXPECT_EQ(created.status, 1) << created.out;
  EXPECT_NE(created.out.find(R"("domain":"NSCocoaErrorDomain","code":3851)"), std::string::npos) << created.out;
  EXPECT_EQ(host->connections(), 0);
  EXPECT_EQ(fpctl({"library", "item", "x"}).status, 0);
  EXPECT_EQ(fpctl({"library", "signals"}).out.find("resolved"), std::string::npos);
}

// The service as the user's service manager starts it with its socket unit:
// the manager makes the control socket (its folder 0700, the socket 0600)
// and listens on it, and starts fpd with that socket as descriptor 3, named
// in LISTEN_FDNAMES, with LISTEN_PID and LISTEN_FDS set for the new
// process. Here the test is the manager.
class SocketActivationTest : public LinuxServiceTest {
 protected:
  void SetUp() override {
    useOwnHome();
    socketPath = state + "/orvik-fpd/control.sock";
  }

  void TearDown() override {
    // The services the manager started end as at a stop of the units:
    // fpctl reaches them through the manager's socket.
    bool running = false;
    for (const auto& service : activated) running = running || (service->pid() > 0 && !endsBy(service->pid(), 0ms));
    if (running) (void)fpctl({"stop"});
    for (auto& service : activated) {
      Ran ran = service->finish();
      EXPECT_EQ(ran.err.find("Sanitizer"), std::string::npos) << ran.err;
      EXPECT_EQ(ran.err.find("runtime error:"), std::string::npos) << ran.err;
    }
    stopListening();
    LinuxServiceTest::TearDown();
  }

  // What systemd does for the socket unit: any file in the way goes, and
  // the new socket is bound and listened on with the unit's modes.
  void listenAsManager() {
    stopListening();
    ASSERT_TRUE(fs::create_directories(state + "/orvik-fpd") || fs::is_directory(state + "/orvik-fpd"));
    ASSERT_EQ(::chmod((state + "/orvik-fpd").c_str(), 0700), 0);
    ::unlink(socketPath.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    mode_t old = ::umask(0177);
    int bound = bindUnixSocket(listener, socketPath);
    ::umask(old);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 64), 0);
  }

  // The manager's socket goes, as at the socket unit's stop.
  void stopListening() {
    if (listener < 0) return;
    ::close(listener);
    listener = -1;
    ::unlink(socketPath.c_str());
  }

  // Starts the build's fpd with the manager's socket handed over. A shell
  // sets LISTEN_PID to its own pid and then becomes fpd, which keeps it.
  testing::BackgroundProgram& activate() {
    std::string scratch = dir.path() + "/activated-" + std::to_string(activated.size() + 1);
    activated.push_back(std::make_unique<testing::BackgroundProgram>(background(
        "/bin/sh",
        std::vector<std::string>{"-c", "export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=control; exec \"$0\"",
                                 ORVIK_FPD},
        scratch, listener)));
    return *activated.back();
  }

  // The control socket's file: which one, and its mode.
  std::pair<ino_t, mode_t> socketFile() {
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) != 0) return {0, 0};
    return {info.st_ino, info.st_mode & 0777};
  }

  bool mounted(const std::string& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
  }

  std::string socketPath;
  int listener = -1;
  std::vector<std::unique_ptr<testing::BackgroundProgram>> activated;
};

TEST_F(SocketActivationTest, TheServiceServesTheManagersSocketShowsItsDomainsAtStartAndLeavesTheSocketInPlace) {
  listenAsManager();
  const auto socket = socketFile();
  testing::BackgroundProgram& first = activate();
  registerAndAdd();
  const std::string folder = data + "/CloudStorage/library";
  // Where FUSE can mount, the first run shows the folder; the next must too.
  const bool folders = testing::waitFor([&] { return mounted(folder); }, 10);

  EXPECT_EQ(fpctl({"stop"}).out, "{\"ok\":true,\"wasRunning\":true}\n");
  Ran stopped = first.finish();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("(handed over by the service manager)"), std::string::npos) << stopped.err;
  // The socket is the manager's: it is still there, the same file.
  EXPECT_EQ(socketFile(), socket);
  EXPECT_EQ(socket.second, 0600u);

  // A client that comes while no service runs waits in the manager's queue,
  // and the service the manager starts for it shows the domain's folder
  // before it serves anyone.
  auto waiting = background(kTool, {"domain"}, dir.path() + "/waiting");
  ASSERT_TRUE(testing::waitFor([&] { return !processesOf(kTool).empty(); }, 10));
  activate();
  Ran domain = waiting.finish();
  EXPECT_EQ(domain.status, 0) << domain.out;
  EXPECT_EQ(field(domain.out, "exists"), "true") << domain.out;
  if (folders) {
    EXPECT_TRUE(mounted(folder)) << "the service the manager started again shows no folder";
  }
  EXPECT_EQ(socketFile(), socket);
}

TEST_F(SocketActivationTest, AServiceStartedOnDemandLeavesTheServingToTheManagersSocket) {
  listenAsManager();
  const auto socket = socketFile();
  // Nothing runs yet, but the manager listens: a start on demand stands
  // down, and the manager's socket stays where it is.
  Ran daemon = run(ORVIK_FPD, {"--daemon"});
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  EXPECT_EQ(socketFile(), socket);
  const std::string fpd = fs::canonical(ORVIK_FPD).string();
  EXPECT_TRUE(testing::waitFor([&] { return processesOf(fpd).empty(); }, 10));
  // The manager starts its service, which serves the clients; a start on
  // demand then finds it running.
  activate();
  EXPECT_EQ(fpctl({"start"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(run(ORVIK_FPD, {"--daemon"}).status, 0);
  // The start on demand has returned; the child it made to find the running
  // service may be a moment from its end.
  EXPECT_TRUE(testing::waitFor([&] { return processesOf(fpd).size() == 1; }, 10)) << processesOf(fpd).size();
}

TEST_F(SocketActivationTest, AServiceStartedOnDemandHandsOverWhenTheManagersSocketTakesItsPlace) {
  // Started on demand before the units were enabled.
  ASSERT_EQ(run(ORVIK_FPD, {"--daemon"}).status, 0);
  registerAndAdd();
  const std::string fpd = fs::canonical(ORVIK_FPD).string();
  auto before = processesOf(fpd);
  ASSERT_EQ(before.size(), 1u);
  // The socket unit starts: its socket takes the place of the service's,
  // which can be reached no more; it ends, and the service the manager
  // starts waits for its lock and then serves, with what was registered.
  listenAsManager();
  activate();
  EXPECT_TRUE(endsBy(before[0], 30s));
  Ran domain = tool({"domain"});
  EXPECT_EQ(domain.status, 0) << domain.out;
  EXPECT_EQ(field(domain.out, "exists"), "true") << domain.out;
  auto after = processesOf(fpd);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
}

// No service can run: its state folder cannot be made.
TEST(LinuxServiceAbsent, TheToolReportsThePlatformsErrorAndWritesNothingToStandardError) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/file") << "not a folder";
  std::string state = dir.path() + "/file/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  } cases[] = {
      {{"domain"}, "{\"error\":\"The file-provider service is not running.\"}\n", 1},
      {{"add"}, "{\"error\":\"The file-provider service is not running.\"}\n", 1},
      {{"remove"}, "{\"error\":\"The file-provider service is not running.\"}\n", 1},
      {{"signal"}, "{\"error\":\"The file-provider service is not running.\"}\n", 1},
      {{"path"}, "{\"error\":\"no folder\"}\n", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    Ran ran = background(kTool, c.arguments, dir.path() + "/run-" + std::to_string(++n)).finish();
    EXPECT_EQ(ran.out, c.out) << c.arguments[0];
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, "");
  }
  Ran status = background(kTool, {"status"}, dir.path() + "/status").finish();
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("\"reason\":\"The file-provider service is not running.\""), std::string::npos)
      << status.out;
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace orvik
