#include "tests/support/fault_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "platform/posix/descriptor_io.h"

namespace orvik::testing {
namespace {

// The value of "op" in a request line, as the extension writes it.
std::string opOf(const std::string& request) {
  auto at = request.find("\"op\":\"");
  if (at == std::string::npos) return {};
  at += 6;
  auto end = request.find('"', at);
  return end == std::string::npos ? std::string() : request.substr(at, end - at);
}

// One exchange with the host behind: the request out, its answer line back,
// or nothing when the host is not there or says nothing within a minute.
std::optional<std::string> passOn(const std::string& path, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closes {
    int fd;
    ~Closes() { ::close(fd); }
  } closes{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  if (writeAll(fd, request) != 0) return std::nullopt;
  std::string answer;
  char chunk[65536];
  while (answer.empty() || answer.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (pollFor(std::span(&p, 1), 60000) <= 0) return std::nullopt;
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace

struct FaultProxy::State {
  std::string upstream;
  mutable std::mutex mutex;
  std::vector<Rule> rules;                                              // guarded by mutex
  std::map<std::string, std::function<std::string(std::string)>> rewrites;  // guarded by mutex
  std::vector<std::string> ops;                                         // guarded by mutex
  int acted = 0;                                                        // guarded by mutex

  // The rule for a request, taken from the list once used up.
  std::optional<Rule> ruleFor(const std::string& op, const std::string& request) {
    std::lock_guard lock(mutex);
    ops.push_back(op);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (!it->op.empty() && it->op != op) continue;
      if (!it->holding.empty() && request.find(it->holding) == std::string::npos) continue;
      Rule rule = *it;
      if (--it->count <= 0) rules.erase(it);
      ++acted;
      return rule;
    }
    return std::nullopt;
  }
  std::function<std::string(std::string)> rewriteFor(const std::string& op) {
    std::lock_guard lock(mutex);
    auto it = rewrites.find(op);
    return it == rewrites.end() ? nullptr : it->second;
  }
};

FaultProxy::FaultProxy(std::string listenPath, std::string upstreamPath)
    : state_(std::make_shared<State>()),
      host_(std::move(listenPath), [state = state_](HostConnection& connection) {
        const std::string& request = connection.request();
        std::string op = opOf(request);
        auto rule = state->ruleFor(op, request);
        if (rule && rule->first) rule->first();
        if (rule && rule->act == Act::kRefuse) {
          std::string message = rule->message.empty() ? "" : ",\"message\":\"" + rule->message + "\"";
          connection.send("{\"ok\":false,\"error\":\"" + rule->error + "\"" + message + "}\n");
          return;
        }
        if (rule && rule->act == Act::kDrop) return;
        auto answer = passOn(state->upstream, request);
        if (!answer || (rule && rule->act == Act::kLoseAnswer)) return;
        if (auto rewrite = state->rewriteFor(op)) *answer = rewrite(*answer);
        connection.send(*answer);
      }) {
  state_->upstream = std::move(upstreamPath);
  host_.start();
}

FaultProxy::~FaultProxy() { host_.stop(); }

void FaultProxy::add(Rule rule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(std::move(rule));
}

void FaultProxy::clear() {
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
}

void FaultProxy::rewriteAnswers(std::string op, std::function<std::string(std::string)> rewrite) {
  std::lock_guard lock(state_->mutex);
  state_->rewrites[std::move(op)] = std::move(rewrite);
}

std::vector<std::string> FaultProxy::ops() const {
  std::lock_guard lock(state_->mutex);
  return state_->ops;
}

int FaultProxy::acted() const {
  std::lock_guard lock(state_->mutex);
  return state_->acted;
}

}  // namespace orvik::testing
