// A client of the same user that floods a Unix socket with connections, for
// the tests of the servers that must keep serving real requests meanwhile:
// bounded in the connections it holds and in time, on this machine's own
// socket only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace orvik::testing {

class Flood {
 public:
  enum class Kind {
    // Keeps maxOpen connections open, sending nothing, and connects again
    // at once for each one the server drops.
    kIdle,
    // The same, sending one byte of a request on each new connection and
    // one more on every open one every 50 ms, never the last.
    kDripping,
    // Connects as fast as it can, closing its oldest connection for each
    // new one once maxOpen are open.
    kChurning,
  };

  // Starts flooding at once, on a thread of its own, until stop() or for
  // at most maxTime.
  Flood(std::string socketPath, Kind kind, std::size_t maxOpen, std::chrono::seconds maxTime);
  // Stops.
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Stops, closes every connection and waits for the thread. Idempotent.
  void stop();

  // Connections made so far, attempts refused (a full listen queue), and
  // connections the server dropped.
  [[nodiscard]] std::size_t made() const { return made_.load(); }
  [[nodiscard]] std::size_t refused() const { return refused_.load(); }
  [[nodiscard]] std::size_t dropped() const { return dropped_.load(); }

 private:
  void run();

  const std::string socketPath_;
  const Kind kind_;
  const std::size_t maxOpen_;
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> made_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

}  // namespace orvik::testing
