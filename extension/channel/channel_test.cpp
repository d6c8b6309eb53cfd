#include "extension/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/posix/launch_marker.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/unix_address.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::FaultySockets;
using testing::HostConnection;
using testing::RecordingManagers;
using testing::ScriptedHost;
using testing::TempDir;

const std::string kNotRunningText = "Orvik没在运行";

class ChannelTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return dir.path() + "/fp.sock"; }

  void serve(ScriptedHost::Script script) {
    host = std::make_unique<ScriptedHost>(socketPath(), std::move(script));
    host->start();
  }

  // Serves the answers in turn, one per connection; the last one repeats.
  void serveInTurn(std::vector<std::string> answers) {
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    serve([answers = std::move(answers), counter](HostConnection& c) {
      std::size_t i = (*counter)++;
      c.send(answers[std::min(i, answers.size() - 1)]);
    });
  }

  static void expectNotRunning(const Result<Answer>& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Channel::notRunning());
    EXPECT_EQ(result.error().localizedDescription(), kNotRunningText);
  }

  TempDir dir;
  FakeContainers containers{dir.path()};
  PosixUnixSockets realSockets;
  FaultySockets sockets{realSockets};
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  std::unique_ptr<ScriptedHost> host;
};

const JsonObject kAnchor{{"op", std::string("anchor")}};

TEST_F(ChannelTest, SendsCompactRequestAndReturnsTheWholeAnswer) {
  serve(ScriptedHost::answer(R"({"ok":true,"anchor":"a1","extra":[1,2]})"));
  auto answer = channel.call(kAnchor);
  ASSERT_TRUE(answer.has_value()) << answer.error().localizedDescription();
  EXPECT_EQ(json::string(answer->object(), "anchor"), "a1");
  EXPECT_TRUE(json::array(answer->object(), "extra").has_value());
  ASSERT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(host->requests()[0], "{\"op\":\"anchor\"}\n");
  EXPECT_TRUE(applications.launches().empty());
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(containers.groupsAsked(), std::vector<std::string>{Channel::group()});
}

TEST_F(ChannelTest, GroupIsTheTeamFollowedByTheAppIdentifier) {
  EXPECT_EQ(Channel::group().size(), 10 + std::string(".com.zolvane.orvik").size());
  EXPECT_TRUE(Channel::group().ends_with(".com.zolvane.orvik"));
}

TEST_F(ChannelTest, TokenIsTakenFromEveryAnswerAndDroppedOnNotAuthenticated) {
  serveInTurn({
      R"({"ok":true,"auth":"T1"})",
      R"({"error":"noSuchItem","auth":"T2"})",
      R"({"ok":true,"auth":7})",
      R"({"error":"notAuthenticated","auth":"T3"})",
      R"({"ok":true})",
  });
  JsonObject request{{"op", std::string("item")}, {"id", std::string("x")}, {"auth", std::string("mine")}};
  EXPECT_TRUE(channel.call(request).has_value());
  EXPECT_EQ(channel.token(), "T1");
  auto second = channel.call(request);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, NSFileProviderErrorNoSuchItem);
  EXPECT_EQ(channel.token(), "T2");
  EXPECT_TRUE(channel.call(request).has_value());  // a non-string "auth" is ignored
  auto fourth = channel.call(request);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().code, NSFileProviderErrorNotAuthenticated);
  EXPECT_EQ(channel.token(), std::nullopt);  // the T3 of the same answer is dropped too
  EXPECT_TRUE(channel.call(request).has_value());

  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 5u);
  // The first request of a process never carries "auth": the caller's own
  // "auth" goes out only while no token is held, and a held token replaces it.
  EXPECT_EQ(requests[0], "{\"op\":\"item\",\"id\":\"x\",\"auth\":\"mine\"}\n");
  EXPECT_EQ(requests[1], "{\"op\":\"item\",\"id\":\"x\",\"auth\":\"T1\"}\n");
  EXPECT_EQ(requests[2], "{\"op\":\"item\",\"id\":\"x\",\"auth\":\"T2\"}\n");
  EXPECT_EQ(requests[3], "{\"op\":\"item\",\"id\":\"x\",\"auth\":\"T2\"}\n");
  EXPECT_EQ(requests[4], "{\"op\":\"item\",\"id\":\"x\",\"auth\":\"mine\"}\n");
  EXPECT_EQ(std::get<std::string>(*request.find("auth")), "mine");  // the caller's object is untouched
}

TEST_F(ChannelTest, AnswerInPiecesClosedByTheHostIsReadWhole) {
  serve([](HostConnection& c) {
    c.send(R"({"ok":)");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(R"( true, "n": 1})");
  });
  auto answer = channel.call(kAnchor);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::integer(answer->object(), "n"), 1);
  EXPECT_GE(sockets.reads.load(), 2);
}

TEST_F(ChannelTest, ReadingStopsOnlyAtALineFeedThatEndsAChunk) {
  // The host keeps the connection open after the line feed: the answer is
  // complete all the same.
  serve(ScriptedHost::answerAndHold("{\"ok\":\ntrue}\n"));
  auto answer = channel.call(kAnchor);
  ASSERT_TRUE(answer.has_value());
  host->stop();

  // A chunk that ends in a line feed in the middle of the answer stops the
  // reading, and the cut answer fails.
  serve([](HostConnection& c) {
    c.send("{\"ok\":true,\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send("\"n\":1}");
  });
  expectNotRunning(channel.call(kAnchor));
}

TEST_F(ChannelTest, OkTrueWinsOverError) {
  serve(ScriptedHost::answer(R"({"ok":true,"error":"noSuchItem"})"));
  EXPECT_TRUE(channel.call(kAnchor).has_value());
}

TEST_F(ChannelTest, AnswersThatAreNotAJsonObjectMeanNotRunning) {
  const std::vector<std::string> answers = {
      "[1]", "{\"ok\":tr", "", "not json", "\"text\"", "{\"ok\":true}{", "{\"ok\":true,\"s\":\"\\ud800\"}",
  };
  for (const auto& text : answers) {
    SCOPED_TRACE(text);
    serve(ScriptedHost::answer(text));
    expectNotRunning(channel.call(kAnchor));
    host->stop();
  }
  EXPECT_TRUE(applications.launches().empty());
}

TEST_F(ChannelTest, JsonObjectsWithoutOkTrueAreHostErrors) {
  struct Case {
    std::string answer;
    std::int64_t code;
    std::map<std::string, std::string, std::less<>> userInfo;
  };
  const std::vector<Case> cases = {
      {"{}", NSFileProviderErrorCannotSynchronize, {}},
      {R"({"ok":false,"error":"filenameCollision","message":"dropped"})", NSFileProviderErrorFilenameCollision, {}},
      {R"({"ok":1,"error":"deletionRejected"})", NSFileProviderErrorDeletionRejected, {}},
      {R"({"error":"bogus","message":"disk on fire"})",
       NSFileProviderErrorCannotSynchronize,
       {{"NSLocalizedFailureReason", "disk on fire"}}},
      {R"({"error":5,"message":7})", NSFileProviderErrorCannotSynchronize, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    serve(ScriptedHost::answer(c.answer + "\n"));
    auto result = channel.call(kAnchor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().domain, NSFileProviderErrorDomain);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().userInfo, c.userInfo);
    host->stop();
  }
}

TEST_F(ChannelTest, SilentHostFailsAfterTheReceiveTimeout) {
  serve([](HostConnection& c) { c.waitForClose(10); });
  auto started = std::chrono::steady_clock::now();
  expectNotRunning(channel.call(kAnchor, 1));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(ChannelTest, AnswerPastSixtyFourMebibytesIsCutAndFails) {
  std::atomic<bool> sentAll{true};
  serve([&](HostConnection& c) {
    std::string chunk(1 << 20, 'a');
    if (!c.send("{\"ok\":true,\"x\":\"")) sentAll = false;
    for (int i = 0; i < 80 && sentAll; ++i) {
      if (!c.send(chunk)) sentAll = false;
    }
    if (sentAll) c.send("\"}\n");
  });
  expectNotRunning(channel.call(kAnchor));
  host->stop();
  EXPECT_FALSE(sentAll) << "the channel read more than the limit";
  // 64 MiB in chunks of at most 64 KiB is at least 1024 reads; the limit is
  // passed within the next chunk.
  EXPECT_GE(sockets.reads.load(), 1024);
}

TEST_F(ChannelTest, NoHostMeansOneLaunchAndFortyAttempts) {
  expectNotRunning(channel.call(kAnchor));
  auto launches = applications.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].path, "/Applications/Orvik.app");
  EXPECT_EQ(launches[0].arguments, std::vector<std::string>{"--hidden"});
  EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(40, std::chrono::microseconds(500000)));
  EXPECT_EQ(channel.reported(), std::vector<std::int64_t>{NSFileProviderErrorServerUnreachable});
}

// A host that a sandboxed extension starts never sees its arguments, so the
// channel leaves the launch marker in the container before it opens the host.
TEST_F(ChannelTest, TheLaunchMarkerIsInTheContainerWhenTheHostIsOpened) {
  std::optional<LaunchMarkerState> found;
  applications.onOpen = [&] { found = takeLaunchMarker(dir.path(), std::chrono::system_clock::now()); };
  expectNotRunning(channel.call(kAnchor));
  ASSERT_EQ(applications.launches().size(), 1u);
  EXPECT_EQ(found, LaunchMarkerState::kFresh);
}

TEST_F(ChannelTest, AHostThatListensIsLeftNoMarker) {
  serve(ScriptedHost::answer(R"({"ok":true})"));
  ASSERT_TRUE(channel.call(kAnchor).has_value());
  EXPECT_EQ(takeLaunchMarker(dir.path(), std::chrono::system_clock::now()), LaunchMarkerState::kNone);
}

// Markers that cannot be left, as a full disk gives.
class FailingMarkers final : public LaunchMarkers {
 public:
  Status leave(const std::string& directory) override {
    directories.push_back(directory);
    return std::unexpected(posixError(ENOSPC, "open " + directory + "/.launch-hidden.new"));
  }
  std::vector<std::string> directories;
};

TEST_F(ChannelTest, AMarkerThatCannotBeLeftDoesNotStopTheLaunch) {
  FailingMarkers markers;
  Channel failing{{containers, sockets, applications, clock, managers, platformFileSystem(), markers}};
  expectNotRunning(failing.call(kAnchor));
  EXPECT_EQ(markers.directories, std::vector<std::string>{dir.path()});
  ASSERT_EQ(applications.launches().size(), 1u);
  EXPECT_EQ(applications.launches()[0].arguments, std::vector<std::string>{"--hidden"});
}

TEST_F(ChannelTest, HostThatComesUpLateIsReachedWithoutASecondLaunch) {
  clock.onSleep = [this](int count) {
    if (count == 6) serve(ScriptedHost::answer(R"({"ok":true})"));
  };
  auto answer = channel.call(kAnchor);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(applications.launches().size(), 1u);
  EXPECT_EQ(clock.sleeps().size(), 6u);
}

TEST_F(ChannelTest, SocketPathThatDoesNotFitNeverConnects) {
  // One byte more than the platform reaches, "/fp.sock" included.
  std::size_t limit = realSockets.maxPathLength();
  std::string longDir = dir.path() + "/" + std::string(limit + 1 - dir.path().size() - 1 - 8, 'd');
  ASSERT_EQ(longDir.size() + 8, limit + 1);
  FakeContainers longContainers{longDir};
  Channel longChannel{{longContainers, sockets, applications, clock, managers}};
  expectNotRunning(longChannel.call(kAnchor));
  EXPECT_EQ(applications.launches().size(), 1u);
  EXPECT_EQ(clock.sleeps().size(), 40u);
  EXPECT_EQ(sockets.opened.load(), 0);
}

// A host that stopped accepting (stopped, or hung) lets its queue fill up.
// A connection it has no room for counts as refused, as when nothing
// listens: the channel launches the host and retries on its schedule, and
// gets through once the host takes connections again.
TEST_F(ChannelTest, AFullListenQueueCountsAsARefusedAttempt) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bindUnixSocket(listener, socketPath()), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int fd; queued.size() < 64 && (fd = connectUnixSocket(socketPath())) >= 0;) queued.push_back(fd);
  ASSERT_LT(queued.size(), 64u) << "the queue never filled up";

  std::thread waking;
  clock.onSleep = [&](int count) {
    if (count != 3) return;
    // The host wakes up: it drops what waited and answers the next one.
    for (std::size_t i = 0; i < queued.size(); ++i) ::close(::accept(listener, nullptr, nullptr));
    waking = std::thread([listener] {
      int fd = ::accept(listener, nullptr, nullptr);
      char buffer[256];
      (void)::recv(fd, buffer, sizeof buffer, 0);
      const char answer[] = "{\"ok\":true}\n";
      (void)::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(fd);
    });
  };
  auto answer = channel.call(kAnchor);
  EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(applications.launches().size(), 1u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  if (waking.joinable()) waking.join();
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(ChannelTest, NoContainerMeansNotRunningAtOnce) {
  FakeContainers none{std::nullopt};
  Channel noContainer{{none, sockets, applications, clock, managers}};
  expectNotRunning(noContainer.call(kAnchor));
  EXPECT_TRUE(applications.launches().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ChannelTest, RequestThatCannotBeEncodedFailsAtOnceWithoutConnectingOrLaunching) {
  JsonObject bad{{"op", std::string("create")}, {"name", std::string("bad\xff")}};
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "host listening" : "nothing listening");
    if (listening) serve(ScriptedHost::answer(R"({"ok":true})"));
    auto result = channel.call(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().domain, NSCocoaErrorDomain);
    EXPECT_TRUE(channel.reported().empty());
    EXPECT_EQ(sockets.opened.load(), 0);
    EXPECT_TRUE(applications.launches().empty());
    EXPECT_TRUE(clock.sleeps().empty());
    if (host) {
      host->stop();
      EXPECT_EQ(host->connections(), 0);
      host.reset();
    }
  }
  // Nothing was recorded, so the next success signals nothing resolved.
  serve(ScriptedHost::answer(R"({"ok":true})"));
  EXPECT_TRUE(channel.call(kAnchor).has_value());
  EXPECT_TRUE(managers.signals().empty());
}

TEST_F(ChannelTest, FailedWritesMeanNotRunningAndCloseTheSocket) {
  serve(ScriptedHost::answer(R"({"ok":true})"));
  sockets.writeReturnsZero = true;
  expectNotRunning(channel.call(kAnchor));
  sockets.writeReturnsZero = false;
  sockets.writeFailsWith = EPIPE;
  expectNotRunning(channel.call(kAnchor));
  EXPECT_EQ(sockets.writes.load(), 2);  // nothing is written twice
  EXPECT_EQ(sockets.opened.load(), 2);
  EXPECT_EQ(sockets.closed.load(), 2);
}

TEST_F(ChannelTest, ShortWritesAndOneByteReadsStillMakeOneExchange) {
  serve(ScriptedHost::answer("{\"ok\":true,\"anchor\":\"x/y\"}\n"));
  sockets.maxWriteBytes = 3;
  sockets.maxReadBytes = 1;
  JsonObject request{{"op", std::string("changes")}, {"anchor", std::string("a/b")}};
  auto answer = channel.call(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::string(answer->object(), "anchor"), "x/y");
  EXPECT_EQ(host->requests()[0], "{\"op\":\"changes\",\"anchor\":\"a\\/b\"}\n");
  EXPECT_EQ(sockets.closed.load(), 1);
}

TEST_F(ChannelTest, NoDescriptorLeaksOverAThousandExchanges) {
  serveInTurn({R"({"ok":true})"});
  ASSERT_TRUE(channel.call(kAnchor).has_value());  // warm up thread-locals
  host->stop();
  int before = testing::openDescriptorCount();
  auto counter = std::make_shared<std::atomic<int>>(0);
  serve([counter](HostConnection& c) {
    switch ((*counter)++ % 4) {
      case 0: c.send(R"({"ok":true,"auth":"t"})"); break;
      case 1: c.send(R"({"error":"noSuchItem"})"); break;
      case 2: c.send("{\"ok\":tr"); break;
      default: break;  // close without answering
    }
  });
  for (int i = 0; i < 1000; ++i) (void)channel.call(kAnchor);
  host->stop();
  EXPECT_EQ(testing::openDescriptorCount(), before);
  EXPECT_EQ(sockets.opened.load(), sockets.closed.load());
}

TEST(ChannelErrorTest, HostNamesBecomeFileProviderErrors) {
  using Info = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> message;
    std::int64_t code;
    Info userInfo;
  };
  const Case cases[] = {
      {"noSuchItem", "lost", NSFileProviderErrorNoSuchItem, {}},
      {"serverUnreachable",
       "lost",
       NSFileProviderErrorServerUnreachable,
       {{"NSLocalizedDescription", "暂时连不上Orvik盒子"}}},
      {"serverUnreachable",
       std::nullopt,
       NSFileProviderErrorServerUnreachable,
       {{"NSLocalizedDescription", "暂时连不上Orvik盒子"}}},
      {"notAuthenticated", "lost", NSFileProviderErrorNotAuthenticated, {}},
      {"insufficientQuota", std::nullopt, NSFileProviderErrorInsufficientQuota, {}},
      {"filenameCollision", "lost", NSFileProviderErrorFilenameCollision, {}},
      {"deletionRejected", std::nullopt, NSFileProviderErrorDeletionRejected, {}},
      {"syncAnchorExpired", "lost", NSFileProviderErrorSyncAnchorExpired, {}},
      {"cannotSynchronize",
       "no content",
       NSFileProviderErrorCannotSynchronize,
       {{"NSLocalizedFailureReason", "no content"}}},
      {"cannotSynchronize", std::nullopt, NSFileProviderErrorCannotSynchronize, {}},
      {"NoSuchItem",
       "case counts",
       NSFileProviderErrorCannotSynchronize,
       {{"NSLocalizedFailureReason", "case counts"}}},
      {std::nullopt,
       "reason only",
       NSFileProviderErrorCannotSynchronize,
       {{"NSLocalizedFailureReason", "reason only"}}},
      {std::nullopt, std::nullopt, NSFileProviderErrorCannotSynchronize, {}},
      {"", "", NSFileProviderErrorCannotSynchronize, {{"NSLocalizedFailureReason", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")) + " / " + std::string(c.message.value_or("<none>")));
    Error e = Channel::error(c.name, c.message);
    EXPECT_EQ(e.domain, NSFileProviderErrorDomain);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.userInfo, c.userInfo);
  }
  Error notRunning = Channel::notRunning();
  EXPECT_EQ(notRunning.code, NSFileProviderErrorServerUnreachable);
  EXPECT_EQ(notRunning.userInfo, (Info{{"NSLocalizedDescription", "Orvik没在运行"}}));
}

// Resolution signalling after recovery.
class ResolutionTest : public ChannelTest {
 protected:
  void SetUp() override { channel.setDomain({"library", "Orvik", true}); }

  // A host that answers with the given error name on "fail" requests and
  // with success otherwise.
  void serveByOp() {
    serve([](HostConnection& c) {
      auto at = c.request().find("\"fail\":\"");
      if (at == std::string::npos) {
        c.send(R"({"ok":true})");
        return;
      }
      auto start = at + 8;
      c.send("{\"error\":\"" + c.request().substr(start, c.request().find('"', start) - start) + "\"}");
    });
  }
  Result<Answer> fail(const std::string& name) {
    return channel.call(JsonObject{{"op", std::string("item")}, {"fail", name}});
  }
  Result<Answer> succeed() { return channel.call(kAnchor); }

  std::vector<std::string> signalNames() const {
    std::vector<std::string> names;
    for (const auto& s : managers.signals()) {
      names.push_back(s.kind == "resolved" ? "resolved " + std::to_string(s.code) : "enumerator " + s.container);
    }
    return names;
  }
};

TEST_F(ResolutionTest, HostNotRunningThenSuccessSignalsOnceEach) {
  expectNotRunning(succeed());  // nothing listens yet
  serveByOp();
  ASSERT_TRUE(succeed().has_value());
  ASSERT_TRUE(succeed().has_value());
  EXPECT_EQ(signalNames(), (std::vector<std::string>{
                               "resolved -1004",
                               "enumerator " + std::string(NSFileProviderWorkingSetContainerItemIdentifier)}));
  for (const auto& s : managers.signals()) {
    EXPECT_EQ(s.domain, "library");
    EXPECT_EQ(s.userInfoSize, 0u);
  }
}

TEST_F(ResolutionTest, EachResolvableCodeIsSignalledOnceThenTheWorkingSet) {
  serveByOp();
  (void)fail("serverUnreachable");
  (void)fail("serverUnreachable");
  (void)fail("notAuthenticated");
  (void)fail("insufficientQuota");
  EXPECT_EQ(channel.reported(),
            (std::vector<std::int64_t>{NSFileProviderErrorServerUnreachable, NSFileProviderErrorInsufficientQuota,
                                       NSFileProviderErrorNotAuthenticated}));
  ASSERT_TRUE(succeed().has_value());
  auto names = signalNames();
  ASSERT_EQ(names.size(), 4u);
  std::sort(names.begin(), names.begin() + 3);
  EXPECT_EQ(names[0], "resolved -1000");
  EXPECT_EQ(names[1], "resolved -1003");
  EXPECT_EQ(names[2], "resolved -1004");
  EXPECT_EQ(names[3], "enumerator " + std::string(NSFileProviderWorkingSetContainerItemIdentifier));
  EXPECT_TRUE(channel.reported().empty());
}

TEST_F(ResolutionTest, OtherErrorsAndPlainSuccessesSignalNothing) {
  serveByOp();
  (void)fail("noSuchItem");
  (void)fail("whatever");
  ASSERT_TRUE(succeed().has_value());
  EXPECT_TRUE(managers.signals().empty());
  EXPECT_EQ(managers.managersMade(), 0);
}

TEST_F(ResolutionTest, CodesAreDroppedWithoutADomainOrAManager) {
  Channel fresh{{containers, sockets, applications, clock, managers}};
  serveByOp();
  (void)fresh.call(JsonObject{{"op", std::string("item")}, {"fail", std::string("insufficientQuota")}});
  ASSERT_TRUE(fresh.call(kAnchor).has_value());
  ASSERT_TRUE(fresh.call(kAnchor).has_value());
  EXPECT_TRUE(managers.signals().empty());
  EXPECT_TRUE(fresh.reported().empty());

  managers.giveNoManager = true;
  (void)fail("notAuthenticated");
  ASSERT_TRUE(succeed().has_value());
  EXPECT_TRUE(channel.reported().empty());
  EXPECT_TRUE(managers.signals().empty());
}

TEST_F(ResolutionTest, FailingSignalsAreIgnored) {
  serveByOp();
  managers.failure = fileProviderError(NSFileProviderErrorProviderNotFound);
  (void)fail("serverUnreachable");
  auto answer = succeed();
  EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(managers.signals().size(), 2u);
}

TEST_F(ResolutionTest, ConcurrentCallsSignalEachRecordedCodeAtMostOnce) {
  serveByOp();
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if ((t + r) % 2 == 0) {
          (void)fail(t % 3 == 0 ? "serverUnreachable" : "notAuthenticated");
          failures++;
        } else {
          (void)succeed();
        }
        channel.setDomain({"library", "Orvik", true});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(succeed().has_value());
  EXPECT_TRUE(channel.reported().empty());
  int resolvedSignals = 0;
  int enumeratorSignals = 0;
  for (const auto& s : managers.signals()) (s.kind == "resolved" ? resolvedSignals : enumeratorSignals)++;
  EXPECT_GE(resolvedSignals, 1);
  EXPECT_LE(resolvedSignals, failures.load());
  // Every batch of resolved signals ends with exactly one working-set signal,
  // and a batch holds each code at most once.
  EXPECT_GE(enumeratorSignals, 1);
  EXPECT_LE(resolvedSignals, 2 * enumeratorSignals);
}

}  // namespace
}  // namespace orvik
