// A host on a real Unix socket whose answers each test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::testing {

// A temporary directory under /tmp (short, so socket paths fit), removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One accepted connection, handed to the script on a thread of its own.
class HostConnection {
 public:
  explicit HostConnection(int fd) : fd_(fd) {}
  // The request line as received, line feed included (or what came before
  // the client closed).
  [[nodiscard]] const std::string& request() const { return request_; }
  // Writes all of text; false when the client has gone.
  bool send(std::string_view text);
  // Closes the connection now (it is closed after the script anyway).
  void close();
  // Waits until the client closes its side (or `seconds` pass).
  void waitForClose(int seconds);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  friend class ScriptedHost;
  int fd_;
  std::string request_;
};

// Listens on socketPath and serves each connection on its own thread: reads
// the request up to its line feed (unless readRequest is false), records it,
// then runs the script. stop(), or the destructor, closes the listener and
// joins every connection thread.
class ScriptedHost {
 public:
  using Script = std::function<void(HostConnection&)>;

  ScriptedHost(std::string socketPath, Script script);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Binds and listens; may be called from another thread (for example from a
  // launch hook) to make a host that comes up late.
  void start();
  void stop();

  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }
  // Waits up to five seconds until at least n connections were accepted.
  bool waitForConnections(int n) const;
  // Set before start(): hand connections to the script without reading.
  bool readRequest = true;
  // Tells scripts that wait to give up: set by stop().
  [[nodiscard]] bool stopping() const { return stopping_.load(); }

  // Scripts for the common cases.
  static Script answer(std::string text);            // send text, then close
  static Script answerAndHold(std::string text);     // send text, keep open until the client closes

 private:
  void acceptLoop();

  std::string socketPath_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  std::vector<std::string> requests_;
};

// The number of open descriptors of this process.
int openDescriptorCount();

// The whole contents of a file; empty when it cannot be read.
// Writes text as the whole of the file at path (made when missing).
void writeFile(const std::string& path, std::string_view text);

// Writes a shell script with the body at path, executable; gives the path.
std::string writeScript(const std::string& path, std::string_view body);

std::string readFile(const std::string& path);
// The same, but "<missing>" for a file that cannot be opened, so that a
// missing file never passes for an empty one.
std::string readFileOrMissing(const std::string& path);

// The names of the entries of a folder, sorted, without `leaveOut`; none
// when it cannot be read.
std::vector<std::string> namesIn(const std::string& folder, std::string_view leaveOut = {});

// Whether something accepts connections on the Unix socket at path.
bool canConnect(const std::string& path);

// Waits for a condition, checking every 10 ms, for at most `seconds`.
bool waitFor(const std::function<bool()>& condition, int seconds = 20);

}  // namespace orvik::testing
