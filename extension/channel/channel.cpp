#include "extension/channel/channel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orvik/build_config.h"
#include "platform/content_type.h"
#include "protocol/host_error_names.h"
#include "platform/item_identifier.h"
#include "platform/uuid.h"
#include "protocol/ops.h"

namespace orvik {
namespace {

// The answer's bytes, read straight into one malloc'd block that grows by
// doubling (realloc moves large blocks by remapping, not copying) and keeps
// the padding the JSON reader needs. One per thread, reused from call to
// call; a block that grew past kKeep is given back after the answer.
class ReceiveBuffer {
 public:
  static constexpr std::size_t kKeep = 1u << 20;

  ReceiveBuffer() = default;
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer() { std::free(data_); }

  // Room for `more` bytes after the current ones, plus the padding.
  bool reserve(std::size_t more) {
    std::size_t needed = size_ + more + kJsonPadding;
    if (needed <= capacity_) return true;
    std::size_t capacity = std::max(needed, capacity_ * 2);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }
  std::span<std::byte> tail(std::size_t length) {
    return {reinterpret_cast<std::byte*>(data_ + size_), length};
  }
  void commit(std::size_t length) { size_ += length; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] char last() const { return data_[size_ - 1]; }
  [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }

  void reset() {
    size_ = 0;
    if (capacity_ > kKeep) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

thread_local ReceiveBuffer tlsReceiveBuffer;

// Resets the thread's buffer on every way out of the exchange.
struct ReceiveBufferLease {
  ReceiveBuffer& buffer = tlsReceiveBuffer;
  ReceiveBufferLease() { buffer.reset(); }
  ~ReceiveBufferLease() { buffer.reset(); }
};

// NSURL URLByDeletingLastPathComponent, for paths.
std::string deletingLastPathComponent(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  path.resize(slash);
  return path;
}

Error withUserInfo(std::int64_t code, std::string_view key, std::string_view value) {
  Error error = fileProviderError(code);
  error.userInfo.emplace(std::string(key), std::string(value));
  return error;
}

}  // namespace

Channel::Channel(ChannelPlatform platform) : platform_(platform) {}

const std::string& Channel::group() {
  static const std::string value = std::string(kTeamID) + ".com.zolvane.orvik";
  return value;
}

std::optional<std::string> Channel::container() const { return platform_.containers.containerPath(group()); }

Error Channel::notRunning() {
  return withUserInfo(NSFileProviderErrorServerUnreachable, NSLocalizedDescriptionKey, "Orvik没在运行");
}

Error Channel::error(std::optional<std::string_view> name, std::optional<std::string_view> message) {
  if (const HostErrorName* named = name ? hostErrorNamed(*name) : nullptr) {
    // A named error drops the host's message; only "serverUnreachable"
    // carries a text, the platform's own for it.
    if (named->code == NSFileProviderErrorServerUnreachable) {
      return withUserInfo(NSFileProviderErrorServerUnreachable, NSLocalizedDescriptionKey, "暂时连不上Orvik盒子");
    }
    return fileProviderError(named->code);
  }
  if (message) return withUserInfo(NSFileProviderErrorCannotSynchronize, NSLocalizedFailureReasonErrorKey, *message);
  return fileProviderError(NSFileProviderErrorCannotSynchronize);
}

void Channel::setDomain(FileProviderDomain domain) {
  std::lock_guard guard(lock_);
  domain_ = std::move(domain);
}

std::optional<FileProviderDomain> Channel::domain() const {
  std::lock_guard guard(lock_);
  return domain_;
}

std::optional<std::string> Channel::token() const {
  std::lock_guard guard(lock_);
  return token_;
}

std::vector<std::int64_t> Channel::reported() const {
  std::lock_guard guard(lock_);
  return {reported_.begin(), reported_.end()};
}

Result<std::string> Channel::stage(std::string_view sourcePath) {
  auto directory = container();
  if (!directory) return std::unexpected(notRunning());
  std::string up = *directory + "/up";
  if (auto made = platform_.files.createDirectories(up); !made) return std::unexpected(made.error());
  std::string destination = up + "/" + makeUuidString();
  if (auto extension = pathExtension(sourcePath); !extension.empty()) {
    destination += '.';
    destination += extension;
  }
  if (auto copied = platform_.files.copyItem(std::string(sourcePath), destination); !copied) {
    return std::unexpected(copied.error());
  }
  return destination;
}

Result<Answer> Channel::call(const JsonObject& request, int timeout, JsonArrayReader* records) {
  auto answer = exchange(request, timeout, records);
  if (!answer) {
    recordFailure(answer.error());
    return answer;
  }
  resolved();
  return answer;
}

void Channel::recordFailure(const Error& error) {
  if (error.domain != NSFileProviderErrorDomain) return;
  if (!isResolvableCode(error.code)) return;
  std::lock_guard guard(lock_);
  reported_.insert(error.code);
}

void Channel::resolved() {
  std::set<std::int64_t> taken;
  std::optional<FileProviderDomain> domain;
  {
    std::lock_guard guard(lock_);
    if (reported_.empty()) return;
    taken.swap(reported_);
    domain = domain_;
  }
  // The codes are dropped when there is nobody to tell.
  if (!domain) return;
  auto manager = platform_.managers.managerForDomain(*domain);
  if (!manager) return;
  for (std::int64_t code : taken) {
    manager->signalErrorResolved(fileProviderError(code), [](std::optional<Error>) {});
  }
  manager->signalEnumerator(NSFileProviderWorkingSetContainerItemIdentifier, [](std::optional<Error>) {});
}

std::unique_ptr<UnixSocket> Channel::connect(const std::string& container, const std::string& socketPath) {
  // A path that does not fit the address never connects; it still costs the
  // whole retry schedule, as a host that is not there would.
  if (auto socket = platform_.sockets.connect(socketPath)) return socket;
  launchApp(container);
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    platform_.clock.sleepFor(kRetryInterval);
    if (auto socket = platform_.sockets.connect(socketPath)) return socket;
  }
  return nullptr;
}

void Channel::launchApp(const std::string& container) {
  auto bundle = platform_.applications.mainBundlePath();
  if (!bundle) return;
  // The extension lies in Orvik.app/Contents/PlugIns.
  std::string app = deletingLastPathComponent(deletingLastPathComponent(deletingLastPathComponent(*bundle)));
  // The platform drops the arguments of a launch from a sandbox, as the
  // extension's is, so the host learns that it was started hidden from a
  // marker in the container, left just before. Without one the host merely
  // shows itself: the launch goes ahead either way.
  (void)platform_.launchMarkers.leave(container);
  platform_.applications.openHidden(app, {"--hidden"});
}

Result<Answer> Channel::exchange(const JsonObject& request, int timeout, JsonArrayReader* records) {
  auto directory = container();
  if (!directory) return std::unexpected(notRunning());
  std::string socketPath = *directory + "/" + std::string(kSocketName);

  // The request is encoded before anything else happens: one that cannot be
  // (a name that is not UTF-8) fails at once with the writer's error, and no
  // connection is made, no host is launched and nothing is recorded for it.
  // Encoding after connecting would spend the launch schedule on it when no
  // host listens and make it look like a host that is away.
  std::string bytes;
  {
    std::optional<std::string> token;
    {
      std::lock_guard guard(lock_);
      token = token_;
    }
    if (token) {
      JsonObject withToken = request;
      withToken.set(protocol::kAuth, std::move(*token));
      if (auto status = encodeJson(withToken, bytes); !status) return std::unexpected(status.error());
    } else if (auto status = encodeJson(request, bytes); !status) {
      return std::unexpected(status.error());
    }
  }
  bytes.push_back('\n');

  std::unique_ptr<UnixSocket> socket = connect(*directory, socketPath);
  if (!socket) return std::unexpected(notRunning());
  // From here on every way out closes the socket once, by destroying it.
  socket->setTimeouts(timeout, kSendTimeout);

  std::span<const std::byte> pending = std::as_bytes(std::span(bytes));
  while (!pending.empty()) {
    IoResult written = socket->write(pending);
    if (written.failed() || written.bytes == 0) return std::unexpected(notRunning());
    pending = pending.subspan(static_cast<std::size_t>(written.bytes));
  }

  // Read until the host closes, a chunk ends in a line feed, a read fails
  // (the receive time-out included) or the answer passes 64 MiB. Only the
  // last byte of each chunk is looked at.
  ReceiveBufferLease lease;
  ReceiveBuffer& buffer = lease.buffer;
  for (;;) {
    if (!buffer.reserve(kReadChunk)) break;
    IoResult read = socket->read(buffer.tail(kReadChunk));
    if (read.failed() || read.bytes == 0) break;
    buffer.commit(static_cast<std::size_t>(read.bytes));
    if (buffer.last() == '\n' || buffer.size() > kMaxAnswer) break;
  }

  auto decoded = records ? decodeJsonObject(buffer.bytes(), buffer.capacity(), *records)
                         : decodeJsonObject(buffer.bytes(), buffer.capacity());
  if (!decoded) return std::unexpected(notRunning());
  Answer answer = std::move(*decoded);
  simdjson::dom::object object = answer.object();

  if (auto auth = json::string(object, protocol::kAuth)) {
    std::lock_guard guard(lock_);
    token_ = std::string(*auth);
  }
  if (json::boolean(object, protocol::kOk) == true) return answer;

  auto name = json::string(object, protocol::kError);
  if (name == protocol::kNotAuthenticated) {
    std::lock_guard guard(lock_);
    token_.reset();
  }
  return std::unexpected(error(name, json::string(object, protocol::kMessage)));
}

}  // namespace orvik
