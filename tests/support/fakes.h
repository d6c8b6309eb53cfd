// Small recording implementations of the platform seams, for tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/file_provider_manager.h"
#include "platform/group_container.h"
#include "platform/runtime.h"
#include "platform/unix_socket.h"

namespace orvik::testing {

// A container lookup that gives a fixed directory, or nothing.
class FakeContainers final : public GroupContainers {
 public:
  explicit FakeContainers(std::optional<std::string> path) : path_(std::move(path)) {}
  std::optional<std::string> containerPath(std::string_view group) override;
  std::vector<std::string> groupsAsked() const;

 private:
  std::optional<std::string> path_;
  mutable std::mutex mutex_;
  std::vector<std::string> groups_;
};

// Records launches instead of starting anything; onOpen runs on each.
class FakeApplications final : public Applications {
 public:
  struct Launch {
    std::string path;
    std::vector<std::string> arguments;
  };
  explicit FakeApplications(std::optional<std::string> bundle =
                                std::string("/Applications/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex"))
      : bundle_(std::move(bundle)) {}
  std::optional<std::string> mainBundlePath() override { return bundle_; }
  std::optional<std::string> mainBundleIdentifier() override { return bundleIdentifier; }
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override;
  std::vector<Launch> launches() const;
  std::function<void()> onOpen;
  // What mainBundleIdentifier gives; the bundle declares none by default.
  std::optional<std::string> bundleIdentifier;

 private:
  std::optional<std::string> bundle_;
  mutable std::mutex mutex_;
  std::vector<Launch> launches_;
};

// A virtual clock: sleeping advances it at once and is recorded. onSleep gets
// the number of sleeps so far (1 for the first).
class FakeClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepFor(Duration duration) override;
  std::vector<Duration> sleeps() const;
  std::function<void(int)> onSleep;

 private:
  mutable std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

// The real runtime with a clock the test moves on: threads, locks and
// waits are the operating system's, and the clock reads the real one plus
// whatever the test added (waits until a deadline are shifted alike).
class ShiftedRuntime final : public Runtime {
 public:
  TimePoint now() override { return realRuntime().now() + Duration(shift_.load()); }
  void sleepFor(Duration duration) override { realRuntime().sleepFor(duration); }
  std::unique_ptr<Lock> newLock() override { return realRuntime().newLock(); }
  std::unique_ptr<Signal> newSignal() override;
  std::unique_ptr<Thread> startThread(std::string_view name, std::function<void()> body) override {
    return realRuntime().startThread(name, std::move(body));
  }
  std::string uniqueName() override { return realRuntime().uniqueName(); }
  // Moves the clock on.
  void advance(Duration by) { shift_ += by.count(); }

 private:
  std::atomic<Duration::rep> shift_{0};
};

// Records every signal that reaches a manager. Completions run at once, on
// the caller's thread, with `failure` when it is set.
class RecordingManagers final : public FileProviderManagers {
 public:
  struct Signal {
    std::string kind;  // "resolved" or "enumerator"
    std::string domain;
    std::int64_t code = 0;      // for "resolved"
    std::string container;      // for "enumerator"
    std::size_t userInfoSize = 0;
  };

  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) override;
  void getDomains(DomainsCompletion completion) override { completion({}, failure); }
  void addDomain(const FileProviderDomain&, ErrorCompletion completion) override { completion(failure); }
  void removeDomain(const FileProviderDomain&, int, PathCompletion completion) override {
    completion(std::nullopt, failure);
  }

  std::vector<Signal> signals() const;
  int managersMade() const { return managersMade_.load(); }
  void record(Signal signal);

  bool giveNoManager = false;
  std::optional<Error> failure;

 private:
  mutable std::mutex mutex_;
  std::vector<Signal> signals_;
  std::atomic<int> managersMade_{0};
};

// Wraps real sockets to inject faults and to count closes.
class FaultySockets final : public UnixSockets {
 public:
  explicit FaultySockets(UnixSockets& real) : real_(real) {}
  std::size_t maxPathLength() const override { return real_.maxPathLength(); }
  std::unique_ptr<UnixSocket> connect(std::string_view path) override;

  // Faults, applied to every socket made from now on.
  bool writeReturnsZero = false;
  int writeFailsWith = 0;
  std::size_t maxWriteBytes = 0;  // 0: no limit
  std::size_t maxReadBytes = 0;   // 0: no limit

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> lastReceiveTimeout{-1};
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};

 private:
  UnixSockets& real_;
};

}  // namespace orvik::testing
