// orvik-host-demo: the extension's operations against the reference host on
// the embedded default store, with every request and answer shown as it
// crosses fp.sock. When no host is listening, the first call starts
// Orvik.app hidden, as the extension does.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "extension/calls/extension_calls.h"
#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "platform/file_provider_manager.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_group_container.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"

namespace orvik {
namespace {

std::mutex printMutex;

// The token is a secret between host and extension: shown cut short.
std::string redacted(std::string_view bytes) {
  std::string text(bytes);
  constexpr std::string_view kAuth = "\"auth\":\"";
  for (auto at = text.find(kAuth); at != std::string::npos; at = text.find(kAuth, at + 1)) {
    auto start = at + kAuth.size();
    auto end = text.find('"', start);
    if (end == std::string::npos || end - start <= 6) continue;
    text.replace(start + 6, end - start - 6, "…");
  }
  return text;
}

void show(std::string_view arrow, std::string_view raw) {
  std::string text = redacted(raw);
  std::string_view bytes = text;
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  std::lock_guard lock(printMutex);
  if (bytes.size() > 400) {
    std::printf("  %.*s %.*s… (%zu bytes)\n", static_cast<int>(arrow.size()), arrow.data(), 400, bytes.data(),
                bytes.size());
  } else {
    std::printf("  %.*s %.*s\n", static_cast<int>(arrow.size()), arrow.data(), static_cast<int>(bytes.size()),
                bytes.data());
  }
}

// A socket that shows what crosses it: the request when it is written, the
// answer when the connection closes.
class ShownSocket final : public UnixSocket {
 public:
  explicit ShownSocket(std::unique_ptr<UnixSocket> real) : real_(std::move(real)) {}
  ~ShownSocket() override { show("←", answer_); }
  void setTimeouts(int receiveSeconds, int sendSeconds) override { real_->setTimeouts(receiveSeconds, sendSeconds); }
  IoResult write(std::span<const std::byte> data) override {
    auto result = real_->write(data);
    if (result.bytes > 0) show("→", std::string_view(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(result.bytes)));
    return result;
  }
  IoResult read(std::span<std::byte> buffer) override {
    auto result = real_->read(buffer);
    if (result.bytes > 0) answer_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(result.bytes));
    return result;
  }

 private:
  std::unique_ptr<UnixSocket> real_;
  std::string answer_;
};

class ShownSockets final : public UnixSockets {
 public:
  std::size_t maxPathLength() const override { return real_.maxPathLength(); }
  std::unique_ptr<UnixSocket> connect(std::string_view path) override {
    auto socket = real_.connect(path);
    if (!socket) return nullptr;
    return std::make_unique<ShownSocket>(std::move(socket));
  }

 private:
  PosixUnixSockets real_;
};

// The extension as it lies in the bundle the build assembled.
class BundledApplications final : public Applications {
 public:
  std::optional<std::string> mainBundlePath() override {
    return std::string(ORVIK_APP_DIR) + "/Contents/PlugIns/OrvikFileProvider.appex";
  }
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override {
    launched = true;
    std::printf("  (nothing listens: the channel starts %.*s hidden)\n", static_cast<int>(appPath.size()), appPath.data());
    // This demo is the extension's code in a program of its own, not the
    // signed extension, so the host it starts admits any program of this
    // user instead of checking the signature.
    std::vector<std::string> withCheck = arguments;
    withCheck.insert(withCheck.end(), {"--peer-check", "same-user"});
    real_.openHidden(appPath, withCheck);
  }
  std::atomic<bool> launched{false};

 private:
  LinuxApplications real_;
};

// Nothing to signal on Linux yet; the demo only needs the channel to run.
class NoManagers final : public FileProviderManagers {
 public:
  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain&) override { return nullptr; }
  void getDomains(DomainsCompletion completion) override { completion({}, std::nullopt); }
  void addDomain(const FileProviderDomain&, ErrorCompletion completion) override { completion(std::nullopt); }
  void removeDomain(const FileProviderDomain&, int, PathCompletion completion) override {
    completion(std::nullopt, std::nullopt);
  }
};

class Template final : public FileProviderItem {
 public:
  Template(ItemIdentifier id, ItemIdentifier parent, std::string name)
      : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)) {}
  ItemIdentifier itemIdentifier() const override { return id_; }
  ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  std::optional<UTType> contentType() const override { return UTType::data(); }

 private:
  ItemIdentifier id_, parent_;
  std::string name_;
};

void step(const char* title) {
  std::lock_guard lock(printMutex);
  std::printf("\n%s\n", title);
}

std::string describe(const std::optional<Error>& error) {
  return error ? "error " + std::to_string(error->code) + " " + error->localizedDescription() : "ok";
}

int run(bool keep) {
  LinuxGroupContainers containers;
  ShownSockets sockets;
  BundledApplications applications;
  PosixClock clock;
  NoManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  ThreadPool queue;
  FileProviderExtension extension{{"library", "Orvik", true}, channel, queue};
  const ItemIdentifier root(NSFileProviderRootContainerItemIdentifier);

  auto container = channel.container();
  std::printf("group container: %s\n", container ? container->c_str() : "(none)");

  step("enumerator(root).enumerateItems, page by page");
  auto listed = extension_calls::listAll(realRuntime(), extension, root);
  if (!listed) {
    std::printf("  listing failed: %s\n", describe(listed.error()).c_str());
    return 1;
  }
  for (const auto& item : *listed) std::printf("  = %s\n", item->filename().c_str());

  step("currentSyncAnchor");
  auto anchor = extension_calls::currentAnchor(realRuntime(), extension).value_or("");

  step("createItem: a file, its contents staged in the container's \"up\" directory");
  std::string source = "/tmp/orvik-demo-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(source) << "Hello from the extension, " << std::time(nullptr) << "\n";
  std::string name = "demo-" + std::to_string(std::time(nullptr)) + ".txt";
  auto created = extension_calls::create(realRuntime(), extension, std::make_shared<Template>("new", root, name), source);
  ::unlink(source.c_str());
  if (!created) std::printf("  create: %s\n", describe(created.error()).c_str());
  if (!created || !*created) return 1;
  auto item = *created;

  step("fetchContents: the host hands over a file in the container's \"down\" directory");
  std::string contents;
  if (auto fetched = extension_calls::fetch(realRuntime(), extension, item->itemIdentifier(), *item->itemVersion())) {
    std::ifstream in(fetched->file);
    std::ostringstream text;
    text << in.rdbuf();
    contents = text.str();
  } else {
    contents = describe(fetched.error());
  }
  std::printf("  contents: %s", contents.c_str());

  step("modifyItem: rename");
  auto renamed =
      extension_calls::modify(realRuntime(), extension, std::make_shared<Template>(item->itemIdentifier(), root, "renamed-" + name),
                              *item->itemVersion(), NSFileProviderItemFilename, std::nullopt);
  if (!renamed) std::printf("  modify: %s\n", describe(renamed.error()).c_str());
  if (!renamed || !*renamed) return 1;
  auto current = *renamed;

  step("deleteItem");
  auto deleted = extension_calls::remove(realRuntime(), extension, current->itemIdentifier(), *current->itemVersion());
  std::printf("  delete: %s\n", describe(deleted ? std::nullopt : std::optional<Error>(deleted.error())).c_str());

  step("enumerateChanges since the anchor taken before the creation");
  auto changes = extension_calls::changesSince(realRuntime(), extension, anchor);
  std::printf("  %zu updated, %zu deleted%s\n", changes ? changes->updated.size() : 0u,
              changes ? changes->deleted.size() : 0u, changes ? "" : (" — " + describe(changes.error())).c_str());

  if (applications.launched && !keep && container) {
    // The demo started the host; stop it again. The lock file names it.
    std::ifstream lock(*container + "/fp.lock");
    pid_t pid = 0;
    lock >> pid;
    if (pid > 1) ::kill(pid, SIGTERM);
    std::printf("\nstopped the host it started (pid %d); run with --keep to leave it serving\n", pid);
  }
  return changes ? 0 : 1;
}

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool keep = argc > 1 && std::string_view(argv[1]) == "--keep";
  return orvik::run(keep);
}
