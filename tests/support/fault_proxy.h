// A host that fails on command: a proxy on the extension's socket that
// passes each request to a real host behind it, unless a rule says to
// refuse it by name, to drop it as a host that is away would, or to pass
// it and lose the answer, as a host that dies after committing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_host.h"

namespace orvik::testing {

class FaultProxy {
 public:
  enum class Act {
    kRefuse,      // answer {"ok":false,"error":<error>} without passing it on
    kDrop,        // close without an answer, the host never seeing it
    kLoseAnswer,  // pass it on, then close without handing the answer back
    kPass,        // pass it on and hand the answer back, once `first` has run
  };
  struct Rule {
    std::string op;  // the request's "op"; empty: any
    Act act = Act::kRefuse;
    std::string error;  // kRefuse: the host's error name
    int count = 1;      // how many requests it takes; then it is done
    // Only requests that hold this text (a name, say); empty: any.
    std::string holding;
    // Runs, on the connection's thread, before the rule acts (to stop and
    // start the host behind, say, or to hold a request for a while).
    std::function<void()> first;
    // kRefuse: the host's message with the error, if any.
    std::string message = {};
  };

  // Listens on listenPath; passes requests to the host on upstreamPath.
  FaultProxy(std::string listenPath, std::string upstreamPath);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Thread-safe.
  void add(Rule rule);
  void clear();
  // Answers to requests of this op pass through rewrite on their way back.
  void rewriteAnswers(std::string op, std::function<std::string(std::string)> rewrite);
  // The ops of the requests received so far, in order.
  [[nodiscard]] std::vector<std::string> ops() const;
  // How many requests a rule acted on so far.
  [[nodiscard]] int acted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  ScriptedHost host_;
};

}  // namespace orvik::testing
