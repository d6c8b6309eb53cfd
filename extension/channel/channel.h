// The extension's only road to the host application: one JSON request per
// connection over fp.sock, the authentication token, the start of the host
// when nobody answers, host errors as file-provider errors, and the signal
// that earlier errors are resolved.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "platform/clock.h"
#include "base/error.h"
#include "platform/file_provider_manager.h"
#include "platform/file_system.h"
#include "platform/group_container.h"
#include "platform/launch_marker.h"
#include "platform/unix_socket.h"
#include "json/json.h"

namespace orvik {

// The platform services the channel uses. The extension's entry point hands
// in the real ones; tests hand in fakes. All must outlive the channel.
struct ChannelPlatform {
  GroupContainers& containers;
  UnixSockets& sockets;
  Applications& applications;
  Clock& clock;
  FileProviderManagers& managers;
  // Staging copies with the real file system unless a test hands in another.
  FileSystem& files = platformFileSystem();
  // The marker left for a host the channel starts, in the container.
  LaunchMarkers& launchMarkers = platformLaunchMarkers();
};

// An answer of the host: a decoded JSON object, owned by whoever holds it.
using Answer = JsonDocument;

// The process-wide channel state and its operations. The extension process
// makes exactly one Channel at its entry and hands it to every object that
// talks to the host; tests make a fresh one per test, so that no state leaks
// from one test into the next.
//
// Thread-safe: call() is entered from many worker threads at once. One
// mutex guards the token, the reported codes and the domain, and it is never
// held across socket I/O, sleeps, the launch or platform calls.
class Channel {
 public:
  // Time-outs in whole seconds.
  static constexpr int kDefaultTimeout = 120;
  // `long`: the time-out for transfers ("fetch", "create", "modify").
  static constexpr int kLong = 1200;
  static constexpr int kSendTimeout = 30;
  // After a launch: 40 attempts half a second apart, about 20 seconds.
  static constexpr int kRetryAttempts = 40;
  static constexpr std::chrono::microseconds kRetryInterval{500000};
  // The answer is read in chunks of 64 KiB and cut off past 64 MiB.
  static constexpr std::size_t kReadChunk = 65536;
  static constexpr std::size_t kMaxAnswer = 67108864;
  static constexpr std::string_view kSocketName = "fp.sock";

  explicit Channel(ChannelPlatform platform);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The application group shared with the host: teamID + ".com.zolvane.orvik".
  static const std::string& group();

  // The group container's directory, looked up at each use; nothing when the
  // platform has no container for the group.
  [[nodiscard]] std::optional<std::string> container() const;

  // Sends one request and returns the host's answer when its "ok" is true.
  // Otherwise fails with a file-provider error (see error() and notRunning()),
  // or with the JSON writer's error when the request cannot be encoded; that
  // one comes at once, before any connection, launch or bookkeeping.
  // Blocks the calling thread: up to `timeout` seconds per read of the
  // answer, 30 seconds per write, and about 20 seconds while the host starts.
  // With records, the answer's array under records->key() goes to records
  // while the answer is read (decodeJsonObject); use what records made of it
  // only when the call succeeds.
  [[nodiscard]] Result<Answer> call(const JsonObject& request, int timeout = kDefaultTimeout,
                                    JsonArrayReader* records = nullptr);

  // The file-provider error for a host error name and message, either absent.
  [[nodiscard]] static Error error(std::optional<std::string_view> name, std::optional<std::string_view> message);
  // The error for a host application that cannot be reached:
  // NSFileProviderErrorServerUnreachable, "Orvik没在运行".
  [[nodiscard]] static Error notRunning();

  // Copies the file or folder at sourcePath into the container's "up"
  // directory (made on demand) under a new random name that keeps the
  // source's path extension, and returns the copy's path. Fails with
  // notRunning() without a container, and with the file system's own error
  // when the directory cannot be made or the source cannot be copied. The
  // copy is never deleted by the extension; the host takes it over.
  [[nodiscard]] Result<std::string> stage(std::string_view sourcePath);

  // The domain this process serves: the newest extension instance's, never
  // cleared once set.
  void setDomain(FileProviderDomain domain);
  [[nodiscard]] std::optional<FileProviderDomain> domain() const;

  // What the channel holds, for tests and diagnostics.
  [[nodiscard]] std::optional<std::string> token() const;
  [[nodiscard]] std::vector<std::int64_t> reported() const;

 private:
  Result<Answer> exchange(const JsonObject& request, int timeout, JsonArrayReader* records);
  std::unique_ptr<UnixSocket> connect(const std::string& container, const std::string& socketPath);
  void launchApp(const std::string& container);
  void recordFailure(const Error& error);
  void resolved();

  ChannelPlatform platform_;
  mutable std::mutex lock_;
  std::optional<std::string> token_;          // guarded by lock_
  std::set<std::int64_t> reported_;           // guarded by lock_
  std::optional<FileProviderDomain> domain_;  // guarded by lock_
};

}  // namespace orvik
