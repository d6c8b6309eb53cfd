// Hosts that misbehave on purpose, on a real Unix socket: answers dripped a
// byte at a time, connections reset half-way, answers at and just past the
// 64 MiB limit, malformed JSON of every kind, and a host that never reads a
// large request. Each must end as the channel promises (mostly "not
// running", -1004, or the lenient default), with nothing left behind: no
// descriptor, no thread, and memory back where it was.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/channel/channel.h"
#include "extension/enumerator/enumerator.h"
#include "extension/item/item.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/queue_fakes.h"
#include "tests/support/recording_observers.h"
#include "tests/support/scripted_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_SANITIZED 1
#endif
#endif

namespace orvik {
namespace {

using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::HostConnection;
using testing::RecordingManagers;
using testing::ScriptedHost;
using testing::TempDir;

constexpr std::size_t kLimit = Channel::kMaxAnswer;  // 64 MiB

// Wraps the real sockets: records the send time-out the channel asks for and
// the last failed read and write, and applies a send time-out of one second
// instead, so that a host that never reads fails the write after one second
// rather than thirty. Everything else is the real kernel's behaviour.
class ObservedSockets final : public UnixSockets {
 public:
  explicit ObservedSockets(UnixSockets& real) : real_(real) {}
  [[nodiscard]] std::size_t maxPathLength() const override { return real_.maxPathLength(); }
  std::unique_ptr<UnixSocket> connect(std::string_view path) override;

  std::atomic<int> sendTimeoutAsked{-1};
  std::atomic<int> readError{0};
  std::atomic<int> writeError{0};

 private:
  class Socket;
  UnixSockets& real_;
};

class ObservedSockets::Socket final : public UnixSocket {
 public:
  static constexpr std::size_t kMaxWrite = 4096;
  Socket(std::unique_ptr<UnixSocket> real, ObservedSockets& owner) : real_(std::move(real)), owner_(owner) {}
  void setTimeouts(int receiveSeconds, int sendSeconds) override {
    owner_.sendTimeoutAsked = sendSeconds;
    real_->setTimeouts(receiveSeconds, 1);
  }
  IoResult write(std::span<const std::byte> data) override {
    // Small writes never block half-way: the kernel takes each one whole or,
    // once the buffer is full, waits the send time-out and takes none. So a
    // host that never reads costs one time-out, not two.
    if (data.size() > kMaxWrite) data = data.first(kMaxWrite);
    IoResult result = real_->write(data);
    if (result.failed()) owner_.writeError = result.error;
    return result;
  }
  IoResult read(std::span<std::byte> buffer) override {
    IoResult result = real_->read(buffer);
    if (result.failed()) owner_.readError = result.error;
    return result;
  }

 private:
  std::unique_ptr<UnixSocket> real_;
  ObservedSockets& owner_;
};

std::unique_ptr<UnixSocket> ObservedSockets::connect(std::string_view path) {
  auto real = real_.connect(path);
  if (!real) return nullptr;
  return std::make_unique<Socket>(std::move(real), *this);
}

// Waits up to `ms` for the client to close its end, without reading from
// the connection; true when it did.
bool peerClosedWithin(int fd, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    pollfd p{fd, 0, 0};  // only hang-up and errors are reported
    if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

// Waits up to five seconds until the client's request has arrived, unread.
void awaitRequest(int fd) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, 5000);
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Resident memory in bytes, after the allocator has given back what it
// keeps cached: what is left is memory still in use.
std::size_t residentBytes() {
  ::malloc_trim(0);
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// {"ok":true,"pad":"aaa..."} (plus tail) of exactly `total` bytes.
std::string paddedAnswer(std::size_t total, std::string_view tail) {
  const std::string head = R"({"ok":true,"pad":")";
  const std::string end = std::string("\"}") + std::string(tail);
  std::string text = head;
  text.append(total - head.size() - end.size(), 'a');
  text += end;
  return text;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char byte : bytes) {
    auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
    text += ' ';
  }
  return text;
}

// How a case must end.
enum class Outcome { kSuccess, kNotRunning, kHostError };

struct Case {
  std::string name{};
  ScriptedHost::Script script{};
  Outcome outcome = Outcome::kNotRunning;
  std::int64_t code = 0;                          // for kHostError
  std::optional<std::string> token{};             // the token held afterwards
  bool readRequest = true;                        // false: the host never reads the request itself
  JsonObject request{{"op", std::string("anchor")}};
  int readError = 0;                              // the errno the channel's last read saw, when set
  int writeError = 0;                             // the errno the channel's last write saw, when set
  std::shared_ptr<std::atomic<bool>> closedEarly{}; // set: the client must close while the host waits
};

// Sends text one byte per write, a millisecond apart; false when the client
// has gone.
bool sendDripped(HostConnection& c, std::string_view text) {
  for (char byte : text) {
    if (!c.send(std::string_view(&byte, 1))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ScriptedHost::Script drip(std::string text) {
  return [text = std::move(text)](HostConnection& c) { (void)sendDripped(c, text); };
}

// Sends first, then waits (up to eight seconds, inside the call's ten-second
// time-out) for the client to close before it sends rest: the client must
// have stopped reading after first.
ScriptedHost::Script stopsAfter(std::string first, std::string rest, std::shared_ptr<std::atomic<bool>> closed,
                                bool dripped = false) {
  return [first = std::move(first), rest = std::move(rest), closed, dripped](HostConnection& c) {
    if (!(dripped ? sendDripped(c, first) : c.send(first))) return;
    *closed = peerClosedWithin(c.fd(), 8000);
    (void)c.send(rest);
  };
}

// Sends text, then resets the connection: closing a Unix socket while the
// client's request is still unread in it makes the client's next read fail
// with ECONNRESET (SO_LINGER 0 is what does it for TCP; it is set too).
ScriptedHost::Script resetsAfter(std::string text) {
  return [text = std::move(text)](HostConnection& c) {
    awaitRequest(c.fd());
    (void)c.send(text);
    linger hard{1, 0};
    (void)::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.close();
  };
}

std::vector<Case> hostileCases() {
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  auto answer = [](std::string text) { return ScriptedHost::answer(std::move(text)); };

  // Dripped answers: every byte its own chunk.
  add({.name = "dripped, ended by close", .script = drip(R"({"ok":true,"auth":"drip"})"),
       .outcome = Outcome::kSuccess, .token = "drip"});
  {
    auto closed = flag();
    add({.name = "dripped, ended by a line feed, held open",
         .script = stopsAfter("{\"ok\":true,\"auth\":\"lf\"}\n", "", closed, true), .outcome = Outcome::kSuccess,
         .token = "lf", .closedEarly = closed});
  }
  {
    // A line feed between tokens ends a one-byte chunk: the answer is cut there.
    auto closed = flag();
    add({.name = "dripped with a line feed inside", .script = stopsAfter("{\"ok\":\n", "true}", closed, true),
         .closedEarly = closed});
  }

  // Resets.
  add({.name = "reset in the middle of an answer", .script = resetsAfter(R"({"ok":true,"items":[{"id":"a",)"),
       .readRequest = false, .readError = ECONNRESET});
  add({.name = "reset after a whole answer", .script = resetsAfter(R"({"ok":true,"auth":"whole"})"),
       .outcome = Outcome::kSuccess, .token = "whole", .readRequest = false, .readError = ECONNRESET});

  // The size limit: more than 64 MiB stops the reading, exactly 64 MiB does not.
  {
    auto closed = flag();
    add({.name = "exactly 64 MiB ending in a line feed, held open",
         .script = stopsAfter(paddedAnswer(kLimit, "\n"), "", closed), .outcome = Outcome::kSuccess,
         .closedEarly = closed});
  }
  {
    // The chunk that passes the limit holds the answer's last byte.
    auto closed = flag();
    add({.name = "64 MiB and one byte, whole, held open",
         .script = stopsAfter(paddedAnswer(kLimit + 1, ""), "", closed), .outcome = Outcome::kSuccess,
         .closedEarly = closed});
  }
  {
    auto closed = flag();
    std::string cut = paddedAnswer(kLimit + 3, "");
    cut.resize(kLimit + 1);  // inside the padding string
    add({.name = "64 MiB and one byte of an answer that goes on",
         .script = stopsAfter(std::move(cut), "aa\"}\n", closed), .closedEarly = closed});
  }

  // Text that is not UTF-8.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    add({.name = "invalid UTF-8 in a string: " + hex(bad),
         .script = answer(std::string(R"({"ok":true,"anchor":")") + bad + "\"}\n")});
  }
  add({.name = "invalid UTF-8 in a key", .script = answer("{\"ok\":true,\"\xfe\":1}\n")});

  // Nesting.
  add({.name = "arrays 100,000 deep", .script = answer(R"({"ok":true,"x":)" + nested(100000, "[", "]") + "}")});
  add({.name = "objects 100,000 deep", .script = answer("{\"ok\":true,\"x\":" + nested(100000, "{\"a\":", "}") + "}")});
  add({.name = "100,000 opening brackets", .script = answer(R"({"ok":true,"x":)" + std::string(100000, '['))});
  // The reader's limit is 1024 levels, the answer object included.
  add({.name = "1024 levels", .script = answer(R"({"ok":true,"x":)" + nested(1023, "[", "]") + "}"),
       .outcome = Outcome::kSuccess});
  add({.name = "1025 levels", .script = answer(R"({"ok":true,"x":)" + nested(1024, "[", "]") + "}")});

  // Duplicate keys: the first one counts, as for every key we read.
  add({.name = "duplicate ok, false first", .script = answer(R"({"ok":false,"ok":true})"),
       .outcome = Outcome::kHostError, .code = NSFileProviderErrorCannotSynchronize});
  add({.name = "duplicate ok, true first", .script = answer(R"({"ok":true,"ok":false})"),
       .outcome = Outcome::kSuccess});
  add({.name = "duplicate auth", .script = answer(R"({"ok":true,"auth":"first","auth":"second"})"),
       .outcome = Outcome::kSuccess, .token = "first"});
  add({.name = "duplicate error", .script = answer(R"({"error":"noSuchItem","error":"notAuthenticated","auth":"t"})"),
       .outcome = Outcome::kHostError, .code = NSFileProviderErrorNoSuchItem, .token = "t"});

  // Numbers that do not fit: read as the nearest double, never an error.
  add({.name = "integer beyond 64 bits", .script = answer(R"({"ok":true,"n":18446744073709551616})"),
       .outcome = Outcome::kSuccess});
  add({.name = "negative integer beyond 64 bits", .script = answer(R"({"ok":true,"n":-9223372036854775809})"),
       .outcome = Outcome::kSuccess});
  add({.name = "integer of 5000 digits", .script = answer(R"({"ok":true,"n":)" + std::string(5000, '9') + "}"),
       .outcome = Outcome::kSuccess});
  add({.name = "double beyond range", .script = answer(R"({"ok":true,"n":1e999,"m":-1e999,"s":1e-999})"),
       .outcome = Outcome::kSuccess});

  // Text that only looks like a number.
  for (const char* notNumber : {"NaN", "nan", "Infinity", "-Infinity", "inf", "0x1F", "01", ".5", "-", "1e", "+1"}) {
    add({.name = std::string("not a number: ") + notNumber,
         .script = answer(std::string(R"({"ok":true,"size":)") + notNumber + "}")});
  }

  // A host that accepts and never reads: a large request fills the socket's
  // buffer and the write times out.
  add({.name = "host that never reads a large request",
       .script = [](HostConnection& c) { (void)peerClosedWithin(c.fd(), 10000); }, .readRequest = false,
       .request = JsonObject{{"op", std::string("create")}, {"name", std::string(4u << 20, 'n')}},
       .writeError = EAGAIN});
  return cases;
}

class HostileHostTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return dir.path() + "/fp.sock"; }
  ChannelPlatform platform() { return {containers, sockets, applications, clock, managers}; }

  TempDir dir;
  FakeContainers containers{dir.path()};
  PosixUnixSockets realSockets;
  ObservedSockets sockets{realSockets};
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
};

// Reads the request up to its line feed, as the scripted host does.
void readRequestLine(int fd) {
  std::string request;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
    if (request.back() == '\n') return;
  }
}

// One host for the whole table, so that no case pays for starting and
// stopping a listener: each connection runs the script of the case under
// way, and the case waits until that script has finished before it checks.
class CaseHost {
 public:
  explicit CaseHost(const std::string& socketPath)
      : host_(socketPath, [this](HostConnection& c) { serve(c); }) {
    host_.readRequest = false;  // the cases that want the request read it here
    host_.start();
  }

  void begin(Case& c) {
    std::lock_guard guard(mutex_);
    script_ = std::move(c.script);
    readRequest_ = c.readRequest;
    finished_ = false;
  }
  // Waits (up to fifteen seconds) until the case's script has finished.
  bool finish() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(15), [this] { return finished_; });
  }
  void stop() { host_.stop(); }

 private:
  void serve(HostConnection& c) {
    ScriptedHost::Script script;
    bool readRequest;
    {
      std::lock_guard guard(mutex_);
      script = std::move(script_);
      readRequest = readRequest_;
    }
    if (readRequest) readRequestLine(c.fd());
    if (script) script(c);
    c.close();
    std::lock_guard guard(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  ScriptedHost::Script script_;  // guarded by mutex_
  bool readRequest_ = true;      // guarded by mutex_
  bool finished_ = false;        // guarded by mutex_
  ScriptedHost host_;
};

TEST_F(HostileHostTest, HostileAnswersEndAsTheChannelPromisesAndLeaveNothingBehind) {
  // Warm up what lives per thread (the receive buffer, the JSON reader) so
  // that the baseline includes it.
  {
    ScriptedHost host(socketPath(), ScriptedHost::answer(R"({"ok":true})"));
    host.start();
    Channel channel(platform());
    ASSERT_TRUE(channel.call({{"op", std::string("anchor")}}).has_value());
  }
  const int descriptors = testing::openDescriptorCount();
  const int threads = threadCount();
  const std::size_t resident = residentBytes();

  std::vector<Case> cases = hostileCases();
  CaseHost host(socketPath());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockets.readError = 0;
    sockets.writeError = 0;
    host.begin(c);
    Channel channel(platform());
    {
      auto result = channel.call(c.request, 10);
      switch (c.outcome) {
        case Outcome::kSuccess:
          EXPECT_TRUE(result.has_value()) << result.error().localizedDescription();
          break;
        case Outcome::kNotRunning:
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error(), Channel::notRunning());
          break;
        case Outcome::kHostError:
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error().domain, NSFileProviderErrorDomain);
          EXPECT_EQ(result.error().code, c.code);
          break;
      }
    }
    ASSERT_TRUE(host.finish());
    EXPECT_EQ(channel.token(), c.token);
    if (c.readError != 0) {
      EXPECT_EQ(sockets.readError.load(), c.readError);
    }
    if (c.writeError != 0) {
      EXPECT_EQ(sockets.writeError.load(), c.writeError);
      EXPECT_EQ(sockets.sendTimeoutAsked.load(), Channel::kSendTimeout);
    }
    if (c.closedEarly) {
      EXPECT_TRUE(c.closedEarly->load()) << "the channel kept reading";
    }
  }
  host.stop();
  cases.clear();
  EXPECT_TRUE(applications.launches().empty());  // the host was there all along

  // The host's connection threads are detached; the last one may still be
  // on its way out (closing its descriptor) once it has said it is done.
  EXPECT_TRUE(testing::waitFor([&] { return testing::openDescriptorCount() == descriptors; }, 20))
      << testing::openDescriptorCount() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(testing::waitFor([&] { return threadCount() <= threads; }, 20));
  EXPECT_EQ(threadCount(), threads);
#ifndef ORVIK_SANITIZED
  // Every answer of 64 MiB went through buffers several times its size; none
  // of them may stay. (Sanitizers keep freed memory on purpose, so only the
  // plain build measures this.)
  std::size_t after = residentBytes();
  EXPECT_LT(after, resident + (8u << 20)) << "resident memory grew from " << resident << " to " << after;
#else
  (void)resident;
#endif
}

// Runs body on a new thread with a stack of `bytes` and waits for it.
void runWithStack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  int created = pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST_F(HostileHostTest, DeepestAcceptedAnswerIsReadOnASecondaryThreadStack) {
  // The size the platform gives secondary threads. A record whose "x" is
  // nested to the reader's limit: answer, array and record make three levels.
  constexpr std::size_t kStack = 512 * 1024;
  auto answerAt = [](std::size_t depth) {
    std::string record = R"({"id":"deep","name":"d.txt","x":)" + nested(depth, "[", "]") + "}";
    return R"({"ok":true,"items":[)" + record + R"(],"next":2,"updated":[)" + record + R"(],"anchor":"z"})" + "\n";
  };

  for (std::size_t depth : {std::size_t{1021}, std::size_t{1022}}) {
    SCOPED_TRACE(depth);
    ScriptedHost host(socketPath(), ScriptedHost::answer(answerAt(depth)));
    host.start();
    Channel channel(platform());
    testing::InlineWorkQueue queue;  // the jobs run on the small-stack thread
    Enumerator enumerator("", channel, queue);
    auto listing = std::make_shared<testing::RecordingEnumerationObserver>();
    auto changes = std::make_shared<testing::RecordingChangeObserver>();
    testing::RecordingAnchorCompletion anchor;
    runWithStack(kStack, [&] {
      enumerator.enumerateItems(listing, FileProviderPage(NSFileProviderInitialPageSortedByName));
      enumerator.enumerateChanges(changes, FileProviderSyncAnchor("y"));
      enumerator.currentSyncAnchor(anchor.completion());
    });
    host.stop();

    auto listed = listing->calls();
    auto changed = changes->calls();
    if (depth == 1021) {
      ASSERT_EQ(listing->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
      ASSERT_EQ(listed[0].items.size(), 1u);
      EXPECT_EQ(listed[0].items[0]->filename(), "d.txt");
      EXPECT_EQ(listed[1].page, FileProviderPage("2"));
      ASSERT_EQ(changes->kinds(),
                (std::vector<std::string>{"didUpdateItems", "finishEnumeratingChangesUpToSyncAnchor"}));
      EXPECT_EQ(changed[0].items.size(), 1u);
      EXPECT_EQ(changed[1].anchor, FileProviderSyncAnchor("z"));
      EXPECT_EQ(anchor.anchors(), (std::vector<std::optional<FileProviderSyncAnchor>>{FileProviderSyncAnchor("z")}));
    } else {
      ASSERT_EQ(listing->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
      EXPECT_EQ(listed[0].error, Channel::notRunning());
      ASSERT_EQ(changes->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
      EXPECT_EQ(anchor.anchors(), (std::vector<std::optional<FileProviderSyncAnchor>>{std::nullopt}));
    }
  }
}

TEST_F(HostileHostTest, NumbersThatDoNotFitTakeTheLenientDefaults) {
  // What the enumerator makes of numbers beyond 64 bits and beyond a
  // double's range: clamped sizes, and a "next" that is no integer ends the
  // listing.
  struct Row {
    std::string size;
    std::int64_t expected;
  };
  const std::vector<Row> sizes = {
      {"9223372036854775807", INT64_MAX},     {"9223372036854775808", INT64_MAX},
      {"18446744073709551616", INT64_MAX},    {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},    {std::string(400, '9'), INT64_MAX},
      {"1e999", INT64_MAX},                   {"-1e999", INT64_MIN},
      {"1e-999", 0},                          {"-0", 0},
      {"2.9", 2},                             {"-2.9", -2},
  };
  struct Next {
    std::string next;
    std::optional<FileProviderPage> page;
  };
  const std::vector<Next> nexts = {
      {"9223372036854775807", FileProviderPage("9223372036854775807")},
      {"-9223372036854775808", FileProviderPage("-9223372036854775808")},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1e999", std::nullopt},
      {"4.0", std::nullopt},
  };
  std::string records;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i != 0) records += ',';
    records += R"({"id":")" + std::to_string(i) + R"(","name":"n","size":)" + sizes[i].size + "}";
  }
  for (const auto& n : nexts) {
    SCOPED_TRACE(n.next);
    std::string text = R"({"ok":true,"items":[)" + records + R"(],"next":)" + n.next + "}";
    ScriptedHost host(socketPath(), ScriptedHost::answer(std::move(text)));
    host.start();
    Channel channel(platform());
    testing::InlineWorkQueue queue;
    Enumerator enumerator("folder", channel, queue);
    auto observer = std::make_shared<testing::RecordingEnumerationObserver>();
    enumerator.enumerateItems(observer, FileProviderPage("0"));
    host.stop();
    auto calls = observer->calls();
    ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
    ASSERT_EQ(calls[0].items.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(calls[0].items[i]->documentSize(), sizes[i].expected) << sizes[i].size;
    }
    EXPECT_EQ(calls[1].page, n.page);
  }
}

}  // namespace
}  // namespace orvik
