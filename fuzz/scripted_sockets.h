// Sockets without a peer for the fuzz targets: every connection accepts the
// whole request and then reads back one fixed answer, so the channel's whole
// exchange (read loop, decoding, envelope) runs on given bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/unix_socket.h"

namespace orvik::fuzz {

// Hands out one ScriptedSocket per connect. The answer must outlive the
// sockets made from it.
class ScriptedSockets final : public UnixSockets {
 public:
  explicit ScriptedSockets(std::string_view answer) : answer_(answer) {}

  [[nodiscard]] std::size_t maxPathLength() const override { return 107; }
  std::unique_ptr<UnixSocket> connect(std::string_view) override;

  // At most this many bytes per read from now on (0: as many as fit), as a
  // host that drips its answer would deliver it.
  void setMaxRead(std::size_t bytes) { maxRead_ = bytes; }

  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] int open() const { return open_; }
  // The request bytes of the last connection.
  [[nodiscard]] const std::string& lastRequest() const { return lastRequest_; }

 private:
  friend class ScriptedSocket;
  std::string_view answer_;
  std::size_t maxRead_ = 0;
  int connections_ = 0;
  int open_ = 0;
  std::string lastRequest_;
};

// Reads give the answer as a socket would: as much as fits the buffer of
// each read (or the owner's maxRead), then the end of the stream.
class ScriptedSocket final : public UnixSocket {
 public:
  explicit ScriptedSocket(ScriptedSockets& owner) : owner_(owner), rest_(owner.answer_) {
    ++owner_.open_;
    owner_.lastRequest_.clear();
  }
  ~ScriptedSocket() override { --owner_.open_; }
  ScriptedSocket(const ScriptedSocket&) = delete;
  ScriptedSocket& operator=(const ScriptedSocket&) = delete;

  void setTimeouts(int, int) override {}
  IoResult write(std::span<const std::byte> data) override {
    owner_.lastRequest_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {static_cast<std::ptrdiff_t>(data.size()), 0};
  }
  IoResult read(std::span<std::byte> buffer) override {
    std::size_t n = std::min(buffer.size(), rest_.size());
    if (owner_.maxRead_ != 0) n = std::min(n, owner_.maxRead_);
    if (n != 0) std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return {static_cast<std::ptrdiff_t>(n), 0};
  }

 private:
  ScriptedSockets& owner_;
  std::string_view rest_;
};

inline std::unique_ptr<UnixSocket> ScriptedSockets::connect(std::string_view) {
  ++connections_;
  return std::make_unique<ScriptedSocket>(*this);
}

}  // namespace orvik::fuzz
