#include "tests/support/fakes.h"

namespace orvik::testing {

std::optional<std::string> FakeContainers::containerPath(std::string_view group) {
  std::lock_guard guard(mutex_);
  groups_.emplace_back(group);
  return path_;
}

std::vector<std::string> FakeContainers::groupsAsked() const {
  std::lock_guard guard(mutex_);
  return groups_;
}

void FakeApplications::openHidden(std::string_view appPath, const std::vector<std::string>& arguments) {
  {
    std::lock_guard guard(mutex_);
    launches_.push_back({std::string(appPath), arguments});
  }
  if (onOpen) onOpen();
}

std::vector<FakeApplications::Launch> FakeApplications::launches() const {
  std::lock_guard guard(mutex_);
  return launches_;
}

namespace {

// A real signal whose deadlines are read on the shifted clock.
class ShiftedSignal final : public Runtime::Signal {
 public:
  ShiftedSignal(ShiftedRuntime& runtime, std::unique_ptr<Runtime::Signal> real)
      : runtime_(runtime), real_(std::move(real)) {}
  void wait(Runtime::Lock& held) override { real_->wait(held); }
  bool waitUntil(Runtime::Lock& held, Clock::TimePoint deadline) override {
    return real_->waitUntil(held, deadline - (runtime_.now() - realRuntime().now()));
  }
  void notifyOne() override { real_->notifyOne(); }
  void notifyAll() override { real_->notifyAll(); }

 private:
  ShiftedRuntime& runtime_;
  std::unique_ptr<Runtime::Signal> real_;
};

}  // namespace

std::unique_ptr<Runtime::Signal> ShiftedRuntime::newSignal() {
  return std::make_unique<ShiftedSignal>(*this, realRuntime().newSignal());
}

Clock::TimePoint FakeClock::now() {
  std::lock_guard guard(mutex_);
  return TimePoint{} + elapsed_;
}

void FakeClock::sleepFor(Duration duration) {
  int count;
  {
    std::lock_guard guard(mutex_);
    elapsed_ += duration;
    sleeps_.push_back(duration);
    count = static_cast<int>(sleeps_.size());
  }
  if (onSleep) onSleep(count);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard guard(mutex_);
  return sleeps_;
}

namespace {

class RecordingManager final : public FileProviderManager {
 public:
  RecordingManager(RecordingManagers& owner, std::string domain) : owner_(owner), domain_(std::move(domain)) {}
  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    owner_.record({"resolved", domain_, error.code, "", error.userInfo.size()});
    completion(owner_.failure);
  }
  void signalEnumerator(std::string_view container, ErrorCompletion completion) override {
    owner_.record({"enumerator", domain_, 0, std::string(container), 0});
    completion(owner_.failure);
  }
  void getUserVisibleURL(std::string_view, PathCompletion completion) override {
    completion(std::nullopt, owner_.failure);
  }

 private:
  RecordingManagers& owner_;
  std::string domain_;
};

class CountingSocket final : public UnixSocket {
 public:
  CountingSocket(std::unique_ptr<UnixSocket> real, FaultySockets& owner) : real_(std::move(real)), owner_(owner) {}
  ~CountingSocket() override { owner_.closed++; }
  void setTimeouts(int receiveSeconds, int sendSeconds) override {
    owner_.lastReceiveTimeout = receiveSeconds;
    real_->setTimeouts(receiveSeconds, sendSeconds);
  }
  IoResult write(std::span<const std::byte> data) override {
    owner_.writes++;
    if (owner_.writeReturnsZero) return {0, 0};
    if (owner_.writeFailsWith != 0) return {0, owner_.writeFailsWith};
    if (owner_.maxWriteBytes != 0 && data.size() > owner_.maxWriteBytes) data = data.first(owner_.maxWriteBytes);
    return real_->write(data);
  }
  IoResult read(std::span<std::byte> buffer) override {
    owner_.reads++;
    if (owner_.maxReadBytes != 0 && buffer.size() > owner_.maxReadBytes) buffer = buffer.first(owner_.maxReadBytes);
    return real_->read(buffer);
  }

 private:
  std::unique_ptr<UnixSocket> real_;
  FaultySockets& owner_;
};

}  // namespace

std::shared_ptr<FileProviderManager> RecordingManagers::managerForDomain(const FileProviderDomain& domain) {
  if (giveNoManager) return nullptr;
  managersMade_++;
  return std::make_shared<RecordingManager>(*this, domain.identifier);
}

void RecordingManagers::record(Signal signal) {
  std::lock_guard guard(mutex_);
  signals_.push_back(std::move(signal));
}

std::vector<RecordingManagers::Signal> RecordingManagers::signals() const {
  std::lock_guard guard(mutex_);
  return signals_;
}

std::unique_ptr<UnixSocket> FaultySockets::connect(std::string_view path) {
  auto real = real_.connect(path);
  if (!real) return nullptr;
  opened++;
  return std::make_unique<CountingSocket>(std::move(real), *this);
}

}  // namespace orvik::testing
