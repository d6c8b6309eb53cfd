// An open file descriptor that has exactly one owner.
//
// The owner closes it once, when the object goes or is given another
// descriptor. close is never repeated after EINTR: on Linux the descriptor
// is gone even then, and a second close could hit a descriptor that another
// thread has opened meanwhile. A Descriptor may be moved, never copied; a
// moved-from one holds nothing (-1). Not thread-safe: one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace orvik {

class Descriptor {
 public:
  // Takes fd over (a negative value: nothing is held).
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Closes what is held and takes fd over instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace orvik
