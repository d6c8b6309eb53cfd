#include "fpd/daemon/daemon.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fpd/wire/fpd_client.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/posix/unix_address.h"
#include "tests/support/scripted_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_SANITIZED 1
#endif
#endif

namespace orvik::fpd {
namespace {

namespace fs = std::filesystem;

// What a presenter was told, in order; the presenter writes it on the
// service's threads, the test reads it.
class Log {
 public:
  void push_back(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  friend bool operator==(const Log& log, const std::vector<std::string>& lines) {
    std::lock_guard lock(log.mutex_);
    return log.lines_ == lines;
  }
  friend std::ostream& operator<<(std::ostream& out, const Log& log) {
    std::lock_guard lock(log.mutex_);
    for (const auto& line : log.lines_) out << "[" << line << "] ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what the service tells it; the extension it was handed is kept.
class RecordingPresenter final : public DomainPresenter {
 public:
  explicit RecordingPresenter(Log& log) : log_(log) {}
  void present(const FileProviderDomain& domain, const std::string& folder,
               std::shared_ptr<ReplicatedExtension> extension) override {
    log_.push_back("present " + domain.identifier + " " + fs::path(folder).filename().string() +
                   (fs::is_directory(folder) ? " (exists)" : " (missing)"));
    std::lock_guard lock(mutex_);
    lastExtension_ = std::move(extension);
    lastFolder_ = folder;
  }
  void withdraw(std::string_view domain) override {
    // The folder is still in place: the service moves it only afterwards.
    log_.push_back("withdraw " + std::string(domain) + (fs::is_directory(lastFolder()) ? " (in place)" : " (gone)"));
    withdrawing = true;
    if (holdWithdraw) (void)testing::waitFor([&] { return !holdWithdraw.load(); });
    withdrawing = false;
  }
  void workingSetChanged(std::string_view domain) override { log_.push_back("changed " + std::string(domain)); }
  std::vector<Refused> refused(std::string_view domain) override {
    if (domain != "lib") return {};
    return {{"Docs/a.txt", "create", "The item's name is taken."}};
  }
  Status discard(std::string_view domain, const std::optional<std::string>& keepUnsentIn) override {
    log_.push_back("discard " + std::string(domain) +
                   (keepUnsentIn ? " keeping in " + fs::path(*keepUnsentIn).filename().string() : ""));
    if (keepUnsentIn && failDiscard) return std::unexpected(posixError(EIO, "write " + *keepUnsentIn));
    if (keepUnsentIn && writeUnsent) std::ofstream(*keepUnsentIn + "/unsent.txt") << "never sent";
    return {};
  }
  std::atomic<bool> failDiscard{false};
  std::atomic<bool> writeUnsent{false};
  // While set, withdraw() waits (a folder slow to come down).
  std::atomic<bool> holdWithdraw{false};
  std::atomic<bool> withdrawing{false};

  std::shared_ptr<ReplicatedExtension> lastExtension() const {
    std::lock_guard lock(mutex_);
    return lastExtension_;
  }
  std::string lastFolder() const {
    std::lock_guard lock(mutex_);
    return lastFolder_;
  }

 private:
  Log& log_;
  mutable std::mutex mutex_;
  std::shared_ptr<ReplicatedExtension> lastExtension_;  // guarded by mutex_
  std::string lastFolder_;                             // guarded by mutex_
};

// A service in this process, on a state folder of its own.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    startService();
  }
  void TearDown() override {
    stopService();
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

  void startService() {
    auto presenter = std::make_unique<RecordingPresenter>(log);
    recorder = presenter.get();
    service = std::make_unique<Daemon>(*fpd_client::servicePaths(), dir.path() + "/data", std::move(presenter));
    auto started = service->start();
    ASSERT_TRUE(started) << started.error().localizedDescription();
    ASSERT_EQ(*started, Daemon::Started::kListening);
    thread = std::thread([this] { service->run(); });
    // Domains are shown before the first connection is served.
    ASSERT_TRUE(call("ping"));
  }
  void stopService() {
    if (!service) return;
    service->stop();
    thread.join();
    recorder = nullptr;
    service.reset();
  }

  // One control request, with the fake extension as the caller.
  Result<wire::Message> call(std::string_view op, const std::function<void(wire::Writer&)>& fill = nullptr) {
    wire::Writer writer;
    writer.field("op", op).field("caller", kAppex);
    if (fill) fill(writer);
    return fpd_client::call(std::move(writer).finish(), false);
  }

  void registerAndAdd() {
    ASSERT_TRUE(call("registerExtension", [this](wire::Writer& w) { w.field("path", kAppex); }));
    auto added = call("addDomain", [](wire::Writer& w) {
      w.key("domain").beginObject().field("identifier", "lib").field("displayName", "Library").endObject();
    });
    ASSERT_TRUE(added) << added.error().localizedDescription();
  }

  const std::string kAppex = ORVIK_FAKE_APPEX;
  testing::TempDir dir;
  Log log;
  RecordingPresenter* recorder = nullptr;
  std::unique_ptr<Daemon> service;
  std::thread thread;
};

TEST_F(DaemonTest, ThePresenterSeesADomainComeChangeAndGoWithAWorkingExtension) {
  registerAndAdd();
  ASSERT_EQ(log, (std::vector<std::string>{"present lib lib (exists)"}));

  // The extension it was handed serves the domain.
  std::promise<FileProviderItemRef> found;
  (void)recorder->lastExtension()->item("x", {}, [&](FileProviderItemRef item, std::optional<Error>) {
    found.set_value(item);
  });
  auto item = found.get_future().get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->parentItemIdentifier(), "lib");

  ASSERT_TRUE(call("signalEnumerator", [](wire::Writer& w) {
    w.field("domain", "lib").field("container", NSFileProviderWorkingSetContainerItemIdentifier);
  }));
  ASSERT_TRUE(call("signalEnumerator", [](wire::Writer& w) { w.field("domain", "lib").field("container", "other"); }));
  ASSERT_TRUE(call("setDomainEnabled", [](wire::Writer& w) { w.field("domain", "lib").field("enabled", false); }));
  ASSERT_TRUE(call("setDomainEnabled", [](wire::Writer& w) { w.field("domain", "lib").field("enabled", true); }));
  ASSERT_TRUE(call("setExtensionEnabled", [](wire::Writer& w) {
    w.field("identifier", "com.orvik.test.fake").field("enabled", false);
  }));
  // Nothing is shown while the extension is disabled, so the domain comes
  // back only with it.
  ASSERT_TRUE(call("setExtensionEnabled", [](wire::Writer& w) {
    w.field("identifier", "com.orvik.test.fake").field("enabled", true);
  }));
  auto removed = call("removeDomain", [](wire::Writer& w) { w.field("domain", "lib").key("mode").integer(2); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(log, (std::vector<std::string>{"present lib lib (exists)", "changed lib", "withdraw lib (in place)",
                                           "present lib lib (exists)", "withdraw lib (in place)",
                                           "present lib lib (exists)", "withdraw lib (in place)",
                                           "discard lib keeping in lib"}));
  // An empty folder is not kept.
  EXPECT_FALSE(wire::has(removed->object(), "preserved"));
  EXPECT_FALSE(fs::exists(recorder->lastFolder()));
}

TEST_F(DaemonTest, ARestartedServicePresentsWhatWasRegisteredAndEndsByWithdrawingIt) {
  registerAndAdd();
  stopService();
  EXPECT_EQ(log, (std::vector<std::string>{"present lib lib (exists)", "withdraw lib (in place)"}));
  log.clear();
  startService();
  EXPECT_EQ(log, (std::vector<std::string>{"present lib lib (exists)"}));
  auto domains = call("getDomains");
  ASSERT_TRUE(domains);
  EXPECT_EQ(simdjson::to_string(wire::array(domains->object(), "domains").value()),
            R"([{"identifier":"lib","displayName":"Library","userEnabled":true}])");
}

TEST_F(DaemonTest, RemovalKeepsWhatNeverReachedTheHostAndRemovesNothingWhenThatFails) {
  auto remove = [&] { return call("removeDomain", [](wire::Writer& w) { w.field("domain", "lib").key("mode").integer(2); }); };
  auto registered = [&] {
    auto domains = call("getDomains");
    return domains && simdjson::to_string(wire::array(domains->object(), "domains").value()) != "[]";
  };
  // The unsent changes cannot be written out: the domain stays, shown again.
  registerAndAdd();
  recorder->failDiscard = true;
  log.clear();
  auto refused = remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EIO);
  EXPECT_TRUE(registered());
  EXPECT_EQ(log, (std::vector<std::string>{"withdraw lib (in place)", "discard lib keeping in lib",
                                           "present lib lib (exists)"}));
  // Written into the folder, which is kept.
  recorder->failDiscard = false;
  recorder->writeUnsent = true;
  auto kept = remove();
  ASSERT_TRUE(kept) << kept.error().localizedDescription();
  EXPECT_FALSE(registered());
  std::string preserved = std::string(wire::bytes(kept->object(), "preserved").value_or(""));
  EXPECT_EQ(orvik::testing::readFile(preserved + "/unsent.txt"), "never sent");
  // The folder is gone by the time the domain is removed: the unsent
  // changes get a preserved folder of their own.
  registerAndAdd();
  fs::remove_all(recorder->lastFolder());
  auto elsewhere = remove();
  ASSERT_TRUE(elsewhere) << elsewhere.error().localizedDescription();
  std::string own = std::string(wire::bytes(elsewhere->object(), "preserved").value_or(""));
  EXPECT_NE(own, preserved);
  EXPECT_EQ(orvik::testing::readFile(own + "/unsent.txt"), "never sent");
}

// While a domain comes down (its folder slow to unmount, say), the service
// answers everything else, and starts no extension process for that domain.
TEST_F(DaemonTest, ADomainComingDownHoldsUpNoOtherRequest) {
  registerAndAdd();
  recorder->holdWithdraw = true;
  std::promise<Result<wire::Message>> removal;
  std::thread remover([&] {
    removal.set_value(call("removeDomain", [](wire::Writer& w) { w.field("domain", "lib").key("mode").integer(2); }));
  });
  ASSERT_TRUE(testing::waitFor([&] { return recorder->withdrawing.load(); }));
  auto ask = [&](std::string_view op, const std::function<void(wire::Writer&)>& fill) {
    wire::Writer writer;
    writer.field("op", op).field("caller", kAppex);
    fill(writer);
    return fpd_client::call(std::move(writer).finish(), false, 5);
  };
  auto domains = ask("getDomains", [](wire::Writer&) {});
  EXPECT_TRUE(domains) << domains.error().localizedDescription();
  EXPECT_TRUE(ask("signalEnumerator", [](wire::Writer& w) {
    w.field("domain", "lib").field("container", NSFileProviderWorkingSetContainerItemIdentifier);
  }));
  auto invoked = ask("invoke", [](wire::Writer& w) {
    w.field("domain", "lib").key("call").beginObject().field("op", "item").field("id", "x").endObject();
  });
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().localizedDescription(), "The domain \"lib\" is being taken down.");
  recorder->holdWithdraw = false;
  remover.join();
  auto removed = removal.get_future().get();
  EXPECT_TRUE(removed) << removed.error().localizedDescription();
}

TEST_F(DaemonTest, RefusedChangesComeFromThePresenterForARegisteredDomainOnly) {
  registerAndAdd();
  auto refused = call("refused", [](wire::Writer& w) { w.field("domain", "lib"); });
  ASSERT_TRUE(refused) << refused.error().localizedDescription();
  EXPECT_EQ(simdjson::to_string(wire::array(refused->object(), "refused").value()),
            R"([{"path":"Docs/a.txt","change":"create","reason":"The item's name is taken."}])");
  auto unknown = call("refused", [](wire::Writer& w) { w.field("domain", "other"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, NSFileProviderErrorProviderDomainNotFound);
}

TEST_F(DaemonTest, RequestsThatCannotBeServedFailWithAClearDescription) {
  const struct {
    std::string op;
    std::function<void(wire::Writer&)> fill;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {"getDomains", nullptr, NSFileProviderErrorProviderNotFound,
       "No file-provider extension is registered for this application."},
      {"addDomain", nullptr, NSFileProviderErrorApplicationExtensionNotFound,
       "The application's file-provider extension is not registered."},
      {"removeDomain", [](wire::Writer& w) { w.field("domain", "lib"); }, NSFileProviderErrorProviderDomainNotFound,
       "No file-provider domain \"lib\" is registered."},
      {"signalErrorResolved", [](wire::Writer& w) { w.field("domain", "lib"); },
       NSFileProviderErrorProviderDomainNotFound, "No file-provider domain \"lib\" is registered."},
      {"registerExtension", [](wire::Writer& w) { w.field("path", "/nonexistent/X.appex"); },
       NSFileProviderErrorApplicationExtensionNotFound, "No extension bundle at /nonexistent/X.appex."},
      {"setExtensionEnabled", [](wire::Writer& w) { w.field("identifier", "com.x"); },
       NSFileProviderErrorApplicationExtensionNotFound, "No extension com.x is registered."},
  };
  for (const auto& c : cases) {
    auto answer = call(c.op, c.fill);
    ASSERT_FALSE(answer) << c.op;
    EXPECT_EQ(answer.error().domain, NSFileProviderErrorDomain) << c.op;
    EXPECT_EQ(answer.error().code, c.code) << c.op;
    EXPECT_EQ(answer.error().localizedDescription(), c.description) << c.op;
  }
  registerAndAdd();
  auto folder = call("addDomain", [](wire::Writer& w) {
    w.key("domain").beginObject().field("identifier", "../escape").endObject();
  });
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().localizedDescription(), "The domain identifier \"../escape\" cannot name a folder.");
  EXPECT_FALSE(call("nonsense"));
}

// A raw connection to the service's control socket, as a broken or hostile
// client of the same user would make it.
class RawClient {
 public:
  RawClient() : fd_(connectUnixSocket(fpd_client::servicePaths()->socket)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // Whether the service has closed the connection (within ms).
  bool closedByService(int ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, ms) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // The service's answer, or nothing when it closed without one.
  std::optional<std::string> answer() {
    auto message = wire::readMessage(fd_, {wire::kMaxMessage, std::chrono::steady_clock::now() + std::chrono::seconds(20)});
    if (!message || !*message) return std::nullopt;
    return **message;
  }

 private:
  int fd_;
};

std::string header(std::uint32_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 8) & 0xFF),
          static_cast<char>(size & 0xFF)};
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(DaemonTest, OversizedAndMalformedControlMessagesGetAnErrorAndCostNothing) {
  const long before = residentKilobytes();
  // Headers that announce far more than a request may be: refused as soon as
  // they are read, without allocating what they announce, while each
  // connection stays open.
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (std::uint32_t size : {0xFFFFFFFFu, 0x0FFFFFFFu, 0x0FFFFFFFu, 0x0FFFFFFFu, 0x0FFFFFFFu, (1u << 20) + 1}) {
    greedy.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(greedy.back()->connected());
    ASSERT_TRUE(greedy.back()->send(header(size)));
    auto answer = greedy.back()->answer();
    ASSERT_TRUE(answer) << size;
    EXPECT_NE(answer->find("message too long"), std::string::npos) << *answer;
  }
  // A request just under the limit is served; one that promises a megabyte
  // and sends a little costs what it sent.
  std::string padded = R"({"op":"ping","pad":")" + std::string((1u << 20) - 40, 'p') + R"("})";
  ASSERT_LE(padded.size(), 1u << 20);
  RawClient large;
  ASSERT_TRUE(large.send(header(static_cast<std::uint32_t>(padded.size())) + padded));
  EXPECT_EQ(large.answer(), R"({"ok":true})");
  std::vector<std::unique_ptr<RawClient>> promising;
  for (int i = 0; i < 6; ++i) {
    promising.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(promising.back()->send(header(1u << 20) + "{\"op\""));
  }
  const struct {
    const char* what;
    std::string bytes;
  } malformed[] = {
      {"not JSON", "{{{{{"},
      {"not an object", "[1]"},
      {"no op", "{}"},
      {"a number for an op", R"({"op":17})"},
  };
  for (const auto& c : malformed) {
    RawClient client;
    ASSERT_TRUE(client.send(header(static_cast<std::uint32_t>(c.bytes.size())) + c.bytes)) << c.what;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_NE(answer->find(R"("ok":false)"), std::string::npos) << c.what << ": " << *answer;
  }
  EXPECT_TRUE(call("ping"));
  EXPECT_LT(residentKilobytes() - before, 64 * 1024) << "the service allocated what the headers announced";
}

TEST_F(DaemonTest, ConnectionsStillSendingTheirRequestHoldNoThread) {
  const int before = threadsOfThisProcess();
  // More clients that connect and say nothing, or half a request, than the
  // service keeps for their requests. None of them holds a thread, the
  // oldest make room for the newer, and a real request is answered
  // meanwhile.
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(testing::waitFor([&] {
      auto client = std::make_unique<RawClient>();
      if (!client->connected()) return false;
      if (i % 2 == 1) (void)client->send(header(100) + "{\"op\"");
      idle.push_back(std::move(client));
      return true;
    }, 10)) << i;
  }
  // Answered meanwhile; when the connections all came within the settling
  // time (a fast machine), the ping's may be the one that makes room, and
  // the call is made again, as a client's next attempt would be.
  EXPECT_TRUE(testing::waitFor([&] { return call("ping").has_value(); }, 10));
  int peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, threadsOfThisProcess());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The ping's own worker, at most.
  EXPECT_LE(peak, before + 1);
  int closed = 0;
  for (auto& client : idle) closed += client->closedByService(0) ? 1 : 0;
  EXPECT_GE(closed, kClients - 256);
  idle.clear();
  EXPECT_TRUE(call("ping"));
  EXPECT_TRUE(testing::waitFor([&] { return threadsOfThisProcess() <= before + 1; }, 10));
}

// A request with the client's deadline, as the service's client writes it,
// sent on a connection of its own.
std::unique_ptr<RawClient> sendWithDeadline(std::string_view op, std::chrono::milliseconds left,
                                            const std::function<void(wire::Writer&)>& fill) {
  wire::Writer writer;
  writer.field("op", op).field("caller", ORVIK_FAKE_APPEX);
  fill(writer);
  auto deadline = std::chrono::steady_clock::now() + left;
  writer.key("deadline").integer(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
  std::string payload = std::move(writer).finish();
  auto client = std::make_unique<RawClient>();
  EXPECT_TRUE(client->send(header(static_cast<std::uint32_t>(payload.size())) + payload));
  return client;
}

// While another change holds the service up (a folder slow to come down), a
// client gives up on its own change: by hanging up, by its deadline passing,
// or by leaving too little time for the change. Once the service gets to
// that change, it makes none of it; a client still connected hears that
// nothing was changed, and never that the change had begun.
TEST_F(DaemonTest, AChangeWhoseClientHasStoppedWaitingIsNotMade) {
  registerAndAdd();
  ASSERT_TRUE(call("addDomain", [](wire::Writer& w) {
    w.key("domain").beginObject().field("identifier", "two").field("displayName", "Two").endObject();
  }));
  const struct {
    std::string how;
    std::chrono::milliseconds left;  // the client's deadline, from when it sends
    std::chrono::milliseconds wait;  // how long the service is held up after that
    bool hangsUp;
  } clients[] = {
      {"hangs up", std::chrono::seconds(60), std::chrono::milliseconds(300), true},
      {"its deadline passes", std::chrono::milliseconds(500), std::chrono::milliseconds(1000), false},
      {"too little time left", std::chrono::milliseconds(1500), std::chrono::milliseconds(0), false},
  };
  const struct {
    std::string op;
    std::function<void(wire::Writer&)> fill;
  } changes[] = {
      {"removeDomain", [](wire::Writer& w) { w.field("domain", "two").key("mode").integer(2); }},
      {"addDomain", [](wire::Writer& w) { w.key("domain").beginObject().field("identifier", "three").endObject(); }},
      {"setDomainEnabled", [](wire::Writer& w) { w.field("domain", "two").field("enabled", false); }},
  };
  for (const auto& client : clients) {
    for (const auto& change : changes) {
      SCOPED_TRACE(client.how + ", " + change.op);
      recorder->holdWithdraw = true;
      std::promise<bool> disabled;
      std::thread holder([&] {
        disabled.set_value(call("setDomainEnabled", [](wire::Writer& w) { w.field("domain", "lib").field("enabled", false); })
                               .has_value());
      });
      ASSERT_TRUE(testing::waitFor([&] { return recorder->withdrawing.load(); }));
      auto raw = sendWithDeadline(change.op, client.left, change.fill);
      std::this_thread::sleep_for(client.wait);
      if (client.hangsUp) raw.reset();
      recorder->holdWithdraw = false;
      holder.join();
      EXPECT_TRUE(disabled.get_future().get());
      if (raw) {
        // Either the service found the deadline passed before it began to
        // serve the request (no answer), or when it got to the change.
        auto answer = raw->answer();
        if (answer) {
          EXPECT_EQ(answer->find("begun"), std::string::npos) << *answer;
          EXPECT_NE(answer->find("could not begin the change in time; nothing was changed."), std::string::npos)
              << *answer;
        }
      }
      auto domains = call("getDomains");
      ASSERT_TRUE(domains);
      EXPECT_EQ(simdjson::to_string(wire::array(domains->object(), "domains").value()),
                R"([{"identifier":"lib","displayName":"Library","userEnabled":false},)"
                R"({"identifier":"two","displayName":"Two","userEnabled":true}])");
      ASSERT_TRUE(call("setDomainEnabled", [](wire::Writer& w) { w.field("domain", "lib").field("enabled", true); }));
    }
  }
}

// A change with time left is begun, and the client hears so first. Should
// the answer then not come in time, the client says that the change was
// begun and goes on, and it does.
TEST_F(DaemonTest, AChangeBegunInTimeSaysSoAndGoesOnWhenItsAnswerIsLate) {
  registerAndAdd();
  auto raw = sendWithDeadline("setDomainEnabled", std::chrono::seconds(20),
                              [](wire::Writer& w) { w.field("domain", "lib").field("enabled", false); });
  EXPECT_EQ(raw->answer(), R"({"begun":true})");
  EXPECT_EQ(raw->answer(), R"({"ok":true})");
  ASSERT_TRUE(call("setDomainEnabled", [](wire::Writer& w) { w.field("domain", "lib").field("enabled", true); }));

  recorder->holdWithdraw = true;
  std::thread release([&] {
    (void)testing::waitFor([&] { return recorder->withdrawing.load(); });
    // Past the client's deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    recorder->holdWithdraw = false;
  });
  wire::Writer writer;
  writer.field("op", "removeDomain").field("caller", kAppex).field("domain", "lib").key("mode").integer(2);
  auto late = fpd_client::call(std::move(writer).finish(), false, 3);
  release.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), fpd_client::serviceStillChangingError());
  EXPECT_EQ(late.error().localizedDescription(),
            "The file-provider service began the change but did not finish it in time; it goes on with it.");
  EXPECT_TRUE(testing::waitFor([&] {
    auto domains = call("getDomains");
    return domains && simdjson::to_string(wire::array(domains->object(), "domains").value()) == "[]";
  }, 10));
}

// Large requests at once leave the allocator holding what they took; the
// last of them gives it back.
TEST_F(DaemonTest, ManyLargeRequestsAtOnceLeaveNoMemoryBehind) {
#ifdef ORVIK_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  ASSERT_TRUE(call("ping"));
  const long before = residentKilobytes();
  std::string padded = R"({"op":"ping","pad":")" + std::string((1u << 20) - 40, 'p') + R"("})";
  std::vector<std::unique_ptr<RawClient>> clients;
  // Every request but its last byte first, so that they are served at once.
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->send(header(static_cast<std::uint32_t>(padded.size())) +
                                     padded.substr(0, padded.size() - 1)));
  }
  for (auto& client : clients) ASSERT_TRUE(client->send(padded.substr(padded.size() - 1)));
  for (auto& client : clients) EXPECT_EQ(client->answer(), R"({"ok":true})");
  clients.clear();
  // The last one's trim follows its answer.
  EXPECT_TRUE(testing::waitFor([&] { return residentKilobytes() - before < 16 * 1024; }, 10))
      << residentKilobytes() - before << " KiB more than before";

  // A listing of 200,000 items through the extension process: its items
  // decoded and written again into an answer of tens of megabytes.
  registerAndAdd();
  auto listed = call("invoke", [](wire::Writer& w) {
    w.field("domain", "lib").key("call").beginObject().field("op", "list").field("container", "");
    w.field("page", "many").endObject();
  });
  ASSERT_TRUE(listed) << listed.error().localizedDescription();
  ASSERT_EQ(wire::array(listed->object(), "items")->size(), 200000u);
  listed = std::unexpected(Error{});
  EXPECT_TRUE(testing::waitFor([&] { return residentKilobytes() - before < 16 * 1024; }, 10))
      << residentKilobytes() - before << " KiB more than before";
}

}  // namespace
}  // namespace orvik::fpd
