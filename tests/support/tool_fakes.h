// Recording implementations of the platform seams that the control tool uses:
// a scriptable domain registry, code signing, child processes and semaphores.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/file_provider_manager.h"
#include "platform/process.h"
#include "platform/semaphore.h"

namespace orvik::testing {

// A domain registry whose answers each test scripts, recording every call in
// order as one line of text:
//   "getDomains", "addDomain library Orvik", "removeDomain library 2",
//   "managerForDomain library", "getUserVisibleURL <identifier>",
//   "signalEnumerator <identifier>",
//   "signalErrorResolved <domain> <code> userInfo <entries>".
// Completions come at once on the caller's thread, on a thread of their own,
// or never (they are then held until completeHeld), chosen per call name.
// Set the script before the first call; the destructor joins every thread.
class ScriptedManagers final : public FileProviderManagers {
 public:
  enum class Delivery { kAtOnce, kOtherThread, kNever };

  ScriptedManagers() = default;
  ~ScriptedManagers() override;
  ScriptedManagers(const ScriptedManagers&) = delete;
  ScriptedManagers& operator=(const ScriptedManagers&) = delete;

  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) override;
  void getDomains(DomainsCompletion completion) override;
  void addDomain(const FileProviderDomain& domain, ErrorCompletion completion) override;
  void removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) override;

  // The script.
  std::vector<FileProviderDomain> domains;
  std::optional<Error> listingError;
  std::optional<Error> addError;
  std::optional<std::string> preservedPath;
  std::optional<Error> removeError;
  bool giveNoManager = false;
  std::optional<std::string> userVisiblePath;
  std::optional<Error> userVisibleError;
  std::optional<Error> enumeratorError;
  // One entry per signalErrorResolved call, in order; once they are used up
  // the calls succeed.
  std::deque<std::optional<Error>> resolvedErrors;
  Delivery delivery = Delivery::kAtOnce;
  std::map<std::string, Delivery, std::less<>> deliveryOf;  // by call name, over `delivery`
  // Runs inside every asynchronous call, before it returns (to advance a
  // fake clock, say).
  std::function<void()> onCall;

  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::size_t heldCount() const;
  // Runs the held completions on the calling thread, in the order held.
  void completeHeld();

  // For the managers made here.
  void record(std::string call);
  void deliver(std::string_view name, std::function<void()> completion);
  std::optional<Error> nextResolvedError();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
};

// Code signing whose steps each test makes fail or pass; records what it was
// asked.
class FakeCodeSigning final : public CodeSigning {
 public:
  std::unique_ptr<PeerToken> peerToken(int descriptor) override;
  std::unique_ptr<Code> guestWithToken(const PeerToken& token) override;
  std::unique_ptr<Requirement> requirementWithString(std::string_view text) override;
  bool checkValidity(const Code& code, const Requirement& requirement) override;

  bool giveToken = true;
  bool giveCode = true;
  bool compiles = true;
  bool valid = true;

  std::vector<int> descriptors;
  std::vector<std::string> requirements;
  int guests = 0;
  int checks = 0;
};

// Child processes that are not started: every run is recorded and answered
// with `printed`, or fails to start when `startFails`.
class RecordingProcesses final : public Processes {
 public:
  struct Run {
    std::string executable;
    std::vector<std::string> arguments;
    ChildOutput output;
  };
  Result<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                          ChildOutput output) override;

  std::string printed;
  bool startFails = false;
  std::vector<Run> runs;
};

// Semaphores for a virtual clock: every wait records its deadline, and one
// that finds the count at 0 does not block but reports that the deadline
// passed. Only for calls that complete before the wait starts, or never.
class FakeSemaphores final : public Semaphores {
 public:
  std::shared_ptr<Semaphore> create() override;
  [[nodiscard]] std::vector<Clock::TimePoint> deadlines() const;
  void recordDeadline(Clock::TimePoint deadline);

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::TimePoint> deadlines_;
};

}  // namespace orvik::testing
