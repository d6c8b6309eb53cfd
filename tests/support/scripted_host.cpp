#include "tests/support/scripted_host.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/unix_address.h"

namespace orvik::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/orvik-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool HostConnection::send(std::string_view text) { return writeAll(fd_, text) == 0; }

void HostConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HostConnection::waitForClose(int seconds) {
  char byte;
  for (int i = 0; i < seconds * 10 && fd_ >= 0; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (pollFor(std::span(&p, 1), 100) > 0) {
      ssize_t n = readSome(fd_, &byte, 1);
      if (n <= 0) return;
    }
  }
}

ScriptedHost::ScriptedHost(std::string socketPath, Script script)
    : socketPath_(std::move(socketPath)), script_(std::move(script)) {}

ScriptedHost::~ScriptedHost() { stop(); }

void ScriptedHost::start() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ::unlink(socketPath_.c_str());
  if (bindUnixSocket(fd, socketPath_) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed: " + std::string(std::strerror(errno)));
  }
  listener_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ScriptedHost::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (pollFor(std::span(&p, 1), 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    {
      std::lock_guard guard(mutex_);
      ++active_;
    }
    // Detached, so that a thousand connections do not keep a thousand
    // finished threads; stop() waits for the count to drop to zero.
    std::thread([this, fd] {
      HostConnection connection(fd);
      if (readRequest) {
        char chunk[65536];
        for (;;) {
          pollfd q{fd, POLLIN, 0};
          if (pollFor(std::span(&q, 1), 5000) <= 0) break;
          ssize_t n = readSome(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          connection.request_.append(chunk, static_cast<std::size_t>(n));
          if (connection.request_.back() == '\n') break;
        }
        std::lock_guard inner(mutex_);
        requests_.push_back(connection.request_);
      }
      script_(connection);
      connection.close();
      std::lock_guard guard(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

void ScriptedHost::stop() {
  if (listener_ < 0) return;
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listener_);
  listener_ = -1;
  ::unlink(socketPath_.c_str());
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [this] { return active_ == 0; });
}

bool ScriptedHost::waitForConnections(int n) const {
  for (int i = 0; i < 500 && connections_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return connections_.load() >= n;
}

std::vector<std::string> ScriptedHost::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

ScriptedHost::Script ScriptedHost::answer(std::string text) {
  return [text = std::move(text)](HostConnection& connection) { connection.send(text); };
}

ScriptedHost::Script ScriptedHost::answerAndHold(std::string text) {
  return [text = std::move(text)](HostConnection& connection) {
    connection.send(text);
    connection.waitForClose(10);
  };
}

void writeFile(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string writeScript(const std::string& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readFileOrMissing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> namesIn(const std::string& folder, std::string_view leaveOut) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && (leaveOut.empty() || name != leaveOut)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool canConnect(const std::string& path) {
  int fd = connectUnixSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace orvik::testing
