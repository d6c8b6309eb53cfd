// A bare client of a host socket, for the conformance check and the tests:
// sends bytes exactly as given and reads the answer as the extension does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::host {

// What came back on one connection.
struct RawAnswer {
  bool connected = false;
  std::string bytes;   // up to and including the first line feed, or all until close
  bool closed = false; // the host closed the connection (a read gave 0 or failed)
};

// Connects to socketPath, writes request (nothing is added), and reads until
// a line feed ends a read, the host closes, or timeoutSeconds pass without
// data. holdOpen keeps the sending side open (as the extension does);
// otherwise it is shut down after the request.
[[nodiscard]] RawAnswer rawExchange(const std::string& socketPath, std::string_view request, int timeoutSeconds,
                                    bool holdOpen = true);

// A connected socket that sends nothing: for checks of silent clients and of
// concurrent connections. Closed when it goes.
class IdleConnection {
 public:
  explicit IdleConnection(const std::string& socketPath);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Whether the host closed it within seconds without sending anything
  // (the read gives 0 or an error).
  [[nodiscard]] bool closedWithin(int seconds);
  // Sends text and reads nothing.
  bool send(std::string_view text);
  // Sends text and reads the answer as rawExchange does.
  [[nodiscard]] std::string exchange(std::string_view text, int timeoutSeconds);

 private:
  int fd_ = -1;
};

}  // namespace orvik::host
