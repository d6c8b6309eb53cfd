#include "tests/support/flood.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/posix/descriptor.h"
#include "platform/posix/unix_address.h"

namespace orvik::testing {
namespace {

constexpr std::string_view kRequest = "{\"op\":\"anchor\"}";
constexpr auto kDripInterval = std::chrono::milliseconds(50);

bool sendByte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

}  // namespace

Flood::Flood(std::string socketPath, Kind kind, std::size_t maxOpen, std::chrono::seconds maxTime)
    : socketPath_(std::move(socketPath)), kind_(kind), maxOpen_(std::max<std::size_t>(1, maxOpen)),
      until_(std::chrono::steady_clock::now() + maxTime) {
  thread_ = std::thread([this] { run(); });
}

Flood::~Flood() { stop(); }

void Flood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Flood::run() {
  struct Open {
    Descriptor fd;
    std::size_t sent = 0;
  };
  std::vector<Open> open(maxOpen_);
  // A connection that never waits: a full queue refuses it at once.
  auto connect = [&](Open& slot) {
    slot.fd.reset(connectUnixSocket(socketPath_));
    slot.sent = 0;
    if (!slot.fd.valid()) {
      ++refused_;
      return false;
    }
    ++made_;
    if (kind_ == Kind::kDripping && sendByte(slot.fd.get(), kRequest[0])) slot.sent = 1;
    return true;
  };
  std::vector<pollfd> fds;
  std::size_t next = 0;
  auto lastDrip = std::chrono::steady_clock::now();
  while (!stopping_.load() && std::chrono::steady_clock::now() < until_) {
    if (kind_ == Kind::kChurning) {
      if (!connect(open[next])) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      next = (next + 1) % maxOpen_;
      continue;
    }
    // Every slot the server emptied (or that was never filled) is filled
    // again at once.
    bool refusedNow = false;
    for (auto& slot : open) {
      if (!slot.fd.valid() && !refusedNow) refusedNow = !connect(slot);
    }
    if (kind_ == Kind::kDripping && std::chrono::steady_clock::now() - lastDrip >= kDripInterval) {
      lastDrip = std::chrono::steady_clock::now();
      for (auto& slot : open) {
        if (!slot.fd.valid() || slot.sent + 1 >= kRequest.size()) continue;
        if (sendByte(slot.fd.get(), kRequest[slot.sent])) ++slot.sent;
      }
    }
    // Which ones did the server drop? A closed connection reads as ended.
    fds.clear();
    for (auto& slot : open) fds.push_back({slot.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), refusedNow ? 1 : 0) <= 0) continue;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char byte = 0;
      if (::recv(open[i].fd.get(), &byte, 1, MSG_DONTWAIT) <= 0) {
        open[i].fd.reset();
        ++dropped_;
      }
    }
  }
}

}  // namespace orvik::testing
