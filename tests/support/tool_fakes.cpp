#include "tests/support/tool_fakes.h"

namespace orvik::testing {
namespace {

class ScriptedManager final : public FileProviderManager {
 public:
  explicit ScriptedManager(ScriptedManagers& owner) : owner_(owner) {}

  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    owner_.record("signalErrorResolved " + error.domain + " " + std::to_string(error.code) + " userInfo " +
                  std::to_string(error.userInfo.size()));
    auto result = owner_.nextResolvedError();
    owner_.deliver("signalErrorResolved", [completion, result] { completion(result); });
  }

  void signalEnumerator(std::string_view containerIdentifier, ErrorCompletion completion) override {
    owner_.record("signalEnumerator " + std::string(containerIdentifier));
    auto result = owner_.enumeratorError;
    owner_.deliver("signalEnumerator", [completion, result] { completion(result); });
  }

  void getUserVisibleURL(std::string_view itemIdentifier, PathCompletion completion) override {
    owner_.record("getUserVisibleURL " + std::string(itemIdentifier));
    auto path = owner_.userVisiblePath;
    auto error = owner_.userVisibleError;
    owner_.deliver("getUserVisibleURL", [completion, path, error] { completion(path, error); });
  }

 private:
  ScriptedManagers& owner_;
};

class FakeToken final : public CodeSigning::PeerToken {};
class FakeCode final : public CodeSigning::Code {};
class FakeRequirement final : public CodeSigning::Requirement {};

class FakeSemaphore final : public Semaphore {
 public:
  explicit FakeSemaphore(FakeSemaphores& owner) : owner_(owner) {}
  void signal() override {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  bool waitUntil(Clock::TimePoint deadline) override {
    owner_.recordDeadline(deadline);
    std::lock_guard guard(mutex_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }

 private:
  FakeSemaphores& owner_;
  std::mutex mutex_;
  int count_ = 0;
};

}  // namespace

ScriptedManagers::~ScriptedManagers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::shared_ptr<FileProviderManager> ScriptedManagers::managerForDomain(const FileProviderDomain& domain) {
  record("managerForDomain " + domain.identifier);
  if (giveNoManager) return nullptr;
  return std::make_shared<ScriptedManager>(*this);
}

void ScriptedManagers::getDomains(DomainsCompletion completion) {
  record("getDomains");
  auto listed = domains;
  auto error = listingError;
  deliver("getDomains", [completion, listed, error] { completion(listed, error); });
}

void ScriptedManagers::addDomain(const FileProviderDomain& domain, ErrorCompletion completion) {
  record("addDomain " + domain.identifier + " " + domain.displayName);
  auto error = addError;
  deliver("addDomain", [completion, error] { completion(error); });
}

void ScriptedManagers::removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) {
  record("removeDomain " + domain.identifier + " " + std::to_string(mode));
  auto path = preservedPath;
  auto error = removeError;
  deliver("removeDomain", [completion, path, error] { completion(path, error); });
}

std::vector<std::string> ScriptedManagers::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::size_t ScriptedManagers::heldCount() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

void ScriptedManagers::completeHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard guard(mutex_);
    held.swap(held_);
  }
  for (auto& completion : held) completion();
}

void ScriptedManagers::record(std::string call) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
}

void ScriptedManagers::deliver(std::string_view name, std::function<void()> completion) {
  Delivery how = delivery;
  if (auto it = deliveryOf.find(name); it != deliveryOf.end()) how = it->second;
  switch (how) {
    case Delivery::kAtOnce:
      completion();
      break;
    case Delivery::kOtherThread: {
      std::lock_guard guard(mutex_);
      threads_.emplace_back(std::move(completion));
      break;
    }
    case Delivery::kNever: {
      std::lock_guard guard(mutex_);
      held_.push_back(std::move(completion));
      break;
    }
  }
  if (onCall) onCall();
}

std::optional<Error> ScriptedManagers::nextResolvedError() {
  std::lock_guard guard(mutex_);
  if (resolvedErrors.empty()) return std::nullopt;
  auto next = resolvedErrors.front();
  resolvedErrors.pop_front();
  return next;
}

std::unique_ptr<CodeSigning::PeerToken> FakeCodeSigning::peerToken(int descriptor) {
  descriptors.push_back(descriptor);
  if (!giveToken) return nullptr;
  return std::make_unique<FakeToken>();
}

std::unique_ptr<CodeSigning::Code> FakeCodeSigning::guestWithToken(const PeerToken&) {
  ++guests;
  if (!giveCode) return nullptr;
  return std::make_unique<FakeCode>();
}

std::unique_ptr<CodeSigning::Requirement> FakeCodeSigning::requirementWithString(std::string_view text) {
  requirements.emplace_back(text);
  if (!compiles) return nullptr;
  return std::make_unique<FakeRequirement>();
}

bool FakeCodeSigning::checkValidity(const Code&, const Requirement&) {
  ++checks;
  return valid;
}

Result<std::string> RecordingProcesses::run(const std::string& executable, const std::vector<std::string>& arguments,
                                            ChildOutput output) {
  runs.push_back({executable, arguments, output});
  if (startFails) return std::unexpected(posixError(ENOENT, "posix_spawn " + executable));
  if (output == ChildOutput::kNullDevice) return std::string();
  return printed;
}

std::shared_ptr<Semaphore> FakeSemaphores::create() { return std::make_shared<FakeSemaphore>(*this); }

std::vector<Clock::TimePoint> FakeSemaphores::deadlines() const {
  std::lock_guard guard(mutex_);
  return deadlines_;
}

void FakeSemaphores::recordDeadline(Clock::TimePoint deadline) {
  std::lock_guard guard(mutex_);
  deadlines_.push_back(deadline);
}

}  // namespace orvik::testing
