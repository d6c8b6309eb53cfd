// The reference host's socket: silent and slow clients, requests in
// parallel, one host per container, a stale socket, the peer check.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/testing/host_fixture.h"
#include "platform/posix/posix_clock.h"
#include "tests/support/flood.h"

namespace orvik::host {
namespace {

namespace fs = std::filesystem;
using orvik::testing::readFile;
using orvik::testing::writeFile;

TEST_F(HostTest, SilentClientsAreDroppedAndOthersServedMeanwhile) {
  stopHost();
  ServerOptions options = sameUser();
  options.idleSeconds = 1;
  startHost(4, 100000, options);
  IdleConnection silent(socketPath());
  IdleConnection halfway(socketPath());
  ASSERT_TRUE(silent.connected() && halfway.connected());
  ASSERT_TRUE(halfway.send("{\"op\":\"anch"));
  // Served while the silent ones hold their connections.
  EXPECT_FALSE(anchor().empty());
  // Dropped without an answer: nothing, not even an error, for a request
  // that never ended.
  EXPECT_TRUE(silent.closedWithin(10));
  EXPECT_TRUE(halfway.closedWithin(10));
}

TEST_F(HostTest, IdleAndDrippingClientsNeitherStarveRealRequestsNorStay) {
  stopHost();
  ServerOptions options = sameUser();
  options.firstByteSeconds = 1;
  options.idleSeconds = 3;
  startHost(4, 100000, options);
  // More silent connections than the host has places for them and than
  // the listen queue holds, and a few that drip a byte at a time.
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<IdleConnection>(socketPath()));
  std::vector<std::unique_ptr<IdleConnection>> drippers;
  for (int i = 0; i < 16; ++i) drippers.push_back(std::make_unique<IdleConnection>(socketPath()));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string request = "{\"op\":\"anchor\"}";
    for (std::size_t n = 0; n < 150 && dripping; ++n) {
      for (auto& dripper : drippers) (void)dripper->send(request.substr(n % request.size(), 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Real requests are served meanwhile, each well within the time a client
  // would wait (a silent client used to hold a place for 30 s).
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto answer = channel.call(req({{"op", s("anchor")}}), 10);
    EXPECT_TRUE(answer.has_value()) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << i;
  }
  // The silent ones go after their first-byte deadline, the dripping ones
  // when their request is not whole in time, although bytes keep coming.
  for (auto* sample : {idle.front().get(), idle[150].get(), idle.back().get()}) EXPECT_TRUE(sample->closedWithin(15));
  for (auto& dripper : drippers) EXPECT_TRUE(dripper->closedWithin(15));
  dripping = false;
  drip.join();
  EXPECT_FALSE(anchor().empty());
}

// A client of the user's that keeps reconnecting, silent or dripping its
// request a byte at a time, while the extension makes real requests. Each
// real request is taken in, served and answered, not counted as a host that
// is not there; the channel's own schedule (a retry half a second after a
// refused connection, on the real clock) is what a momentarily full queue
// would cost it.
TEST_F(HostTest, FloodsOfReconnectingClientsNeverKeepARealRequestOut) {
  using orvik::testing::Flood;
  const struct {
    std::string name;
    Flood::Kind kind;
  } floods[] = {
      {"silent, connecting again for each one dropped", Flood::Kind::kIdle},
      {"dripping, connecting again for each one dropped", Flood::Kind::kDripping},
      {"connecting as fast as it can", Flood::Kind::kChurning},
  };
  PosixClock realClock;
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    // More open at once than the host keeps waiting (256) and its listen
    // queue holds (128) together, for at most 30 s.
    Flood flood(socketPath(), f.kind, 500, std::chrono::seconds(30));
    ASSERT_TRUE(orvik::testing::waitFor([&] { return flood.made() >= 500; }, 10)) << flood.made();
    Channel real{{containers, sockets, applications, realClock, managers}};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      auto answer = real.call(req({{"op", s("anchor")}}), 10);
      EXPECT_TRUE(answer.has_value()) << i << ": " << answer.error().localizedDescription();
    }
    // Each takes a few milliseconds, or half a second more the rare time
    // the flood fills the queue just then; a host that lets the flood keep
    // its queue full takes seconds for each (it took 11 s for these five).
    // The bound leaves room for a sanitizer build on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    flood.stop();
  }
}

TEST_F(HostTest, FiftyOperationsInParallel) {
  auto folder = createFolder("", "P");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "p" + std::to_string(i);
      Result<Answer> answer = std::unexpected(Error{});
      switch (i % 3) {
        case 0:
          answer = call(req({{"op", s("create")}, {"parent", s(folder.id)}, {"name", s(name)}, {"folder", false},
                             {"file", s(stage(name, name))}}));
          break;
        case 1:
          answer = call(req({{"op", s("create")}, {"parent", s(folder.id)}, {"name", s(name)}, {"folder", true}}));
          break;
        default:
          answer = call(req({{"op", s("list")}, {"id", s(folder.id)}, {"page", std::int64_t{0}}}));
      }
      if (!answer) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listAll(folder.id).size(), 34u);
  EXPECT_TRUE(store->verify().empty());
}

// Whether a second host, on a store in storeDirectory, starts serving the
// fixture's container.
bool anotherHostServes(const std::string& storeDirectory, const std::string& container) {
  StoreOptions storeOptions;
  storeOptions.directory = storeDirectory;
  auto store = Store::open(storeOptions);
  EXPECT_TRUE(store.has_value());
  if (!store) return false;
  RequestHandler handler(**store, container);
  ServerOptions options;
  options.container = container;
  return Server::start(handler, options).has_value();
}

TEST_F(HostTest, OneHostPerContainerAndTheSocketIsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second host on the same container (with its own store) refuses.
  EXPECT_FALSE(anotherHostServes(dir.path() + "/other", container));
  // A second host on the same store refuses too.
  StoreOptions same;
  same.directory = storeDir;
  EXPECT_FALSE(Store::open(same).has_value());
  EXPECT_FALSE(anchor().empty());
}

TEST_F(HostTest, AStaleSocketIsReplacedALiveOneIsNot) {
  stopHost();
  // A live listener that is not ours, without the lock: left alone.
  {
    orvik::testing::ScriptedHost other(socketPath(), orvik::testing::ScriptedHost::answer("{}"));
    other.start();
    EXPECT_FALSE(anotherHostServes(storeDir, container));
    EXPECT_TRUE(rawExchange(socketPath(), "{}\n", 5).connected) << "the live socket was left alone";
  }
  // A socket file nobody listens on: replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath().c_str());
  ::unlink(socketPath().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  startHost();
  EXPECT_FALSE(anchor().empty());
}

TEST_F(HostTest, StopLeavesNoDescriptorsBehind) {
  stopHost();
  int before = orvik::testing::openDescriptorCount();
  startHost();
  EXPECT_FALSE(anchor().empty());
  createFile("", "d", "x");
  EXPECT_EQ(fetch("1"), "x");
  stopHost();
  EXPECT_EQ(orvik::testing::openDescriptorCount(), before);
  startHost();
}

TEST_F(HostTest, PeerCheckByTheTool) {
  stopHost();
  // A stand-in for orvik-files: says yes only when descriptor 3 is a socket.
  std::string tool = dir.path() + "/orvik-files";
  writeFile(tool,
            "#!/bin/sh\n[ \"$1\" = peer ] && [ -S /dev/fd/3 ] && { echo '{\"ok\":true}'; exit 0; }\n"
            "echo '{\"error\":\"not our extension\"}'; exit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  ServerOptions options;
  options.peerCheck = PeerCheck::kTool;
  options.toolPath = tool;
  startHost(4, 100000, options);
  EXPECT_TRUE(call(req({{"op", s("anchor")}})).has_value());
  EXPECT_TRUE(channel.token().has_value());

  // A tool that says no: no token, and nothing served.
  stopHost();
  writeFile(tool, "#!/bin/sh\necho '{\"error\":\"not our extension\"}'\nexit 1\n");
  startHost(4, 100000, options);
  auto answer = raw("{\"op\":\"anchor\"}\n");
  EXPECT_EQ(answer, "{\"error\":\"notAuthenticated\",\"message\":\"the peer is not the extension\"}\n");
  // A tool that claims yes but exits 1, or prints something else, is a no.
  stopHost();
  writeFile(tool, "#!/bin/sh\necho '{\"ok\":true}'\nexit 1\n");
  startHost(4, 100000, options);
  EXPECT_NE(raw("{\"op\":\"anchor\"}\n").find("notAuthenticated"), std::string::npos);
  EXPECT_FALSE(runPeerTool(dir.path() + "/missing-tool", 0, 5));
}

}  // namespace
}  // namespace orvik::host
