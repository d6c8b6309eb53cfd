// What the reference host answers: one request line in, one answer line out,
// with the token check in front of the store.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "host/store/store.h"
#include "base/error.h"

namespace orvik {
class JsonWriter;
}

namespace orvik::host {

struct Request;

// Serves the op catalogue on a store for one group container.
//
// A request is decoded first; a malformed one gets an error answer and never
// reaches the store. Then the token: a known "auth" is served; an unknown one
// gets "notAuthenticated"; a request without one is served only when the
// connection's peer passes the peer check, and its answer carries a fresh
// random token under "auth". Tokens live in memory only (a restarted host
// knows none, and the extension then asks again without one); the newest
// kMaxTokens are kept.
//
// A request's "file" must resolve, after symbolic links, to a regular file
// inside the container's "up" directory that has no other hard link; the
// store then takes it over.
// Fetched contents are written to the container's "down" directory, where
// the host removes its own copies once they are an hour old.
//
// Thread-safe: any number of connections may call handle() at once.
class RequestHandler {
 public:
  static constexpr std::size_t kMaxTokens = 4096;
  static constexpr std::chrono::minutes kDownloadLifetime{60};
  // A "changes" answer larger than this asks for a new listing instead.
  static constexpr std::size_t kMaxChangesAnswer = 48u << 20;

  RequestHandler(Store& store, std::string container);

  // Answers one request: the line without its line feed. peerPasses is
  // called at most once, and only for a request without a token.
  [[nodiscard]] std::string handle(std::string_view line, const std::function<bool()>& peerPasses);

  [[nodiscard]] std::string upDirectory() const { return container_ + "/up"; }
  [[nodiscard]] std::string downDirectory() const { return container_ + "/down"; }

 private:
  std::string issueToken();
  bool knownToken(std::string_view token);
  Result<std::string> resolveStaged(std::string_view path) const;
  void sweepDownloads();
  // Writes what the request's op answers into `out` (an object begun, "ok"
  // written); the error of an op that fails, for an answer of its own.
  Status answer(const Request& request, const std::optional<std::string>& staged, JsonWriter& out);

  Store& store_;
  std::string container_;
  std::mutex mutex_;
  std::deque<std::string> tokenOrder_;               // guarded by mutex_
  std::unordered_set<std::string> tokens_;           // guarded by mutex_
  std::chrono::steady_clock::time_point lastSweep_;  // guarded by mutex_
};

}  // namespace orvik::host
