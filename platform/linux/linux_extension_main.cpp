#include "platform/linux/linux_extension_main.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/linux_group_container.h"
#include "platform/linux/service_items.h"
#include "platform/linux/service_wire.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"

namespace orvik {
namespace {

// Jobs that have finished, told to whoever reports progress. The platform's
// global queue is one per process, and so is this: the routine below learns
// from it when a job has set its progress object to done.
class JobEvents {
 public:
  void finished() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Waits until more jobs have finished than `seen`; gives the new count.
  std::uint64_t waitPast(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > seen; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

JobEvents& jobEvents() {
  static JobEvents events;
  return events;
}

// The thread pool, telling jobEvents() after each job.
class ObservedQueue final : public WorkQueue {
 public:
  void submit(Job job) override {
    pool_.submit([job = std::move(job)]() mutable {
      job();
      jobEvents().finished();
    });
  }

 private:
  ThreadPool pool_;
};

// Writes messages to the service; from any thread. When the service has gone
// there is nobody left to serve: the process ends, as on macOS.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  void send(std::string message) {
    std::lock_guard lock(mutex_);
    if (!wire::writeMessage(fd_, message)) std::_Exit(0);
  }

 private:
  int fd_;
  std::mutex mutex_;
};

wire::Writer reply(std::int64_t call) {
  wire::Writer writer;
  writer.key("call").integer(call).field("done", true);
  return writer;
}

void putError(wire::Writer& writer, const std::optional<Error>& error) {
  if (!error) return;
  writer.key("error");
  wire::writeError(writer, *error);
}

void putItem(wire::Writer& writer, std::string_view key, const FileProviderItemRef& item) {
  if (!item) return;
  writer.key(key);
  wire::writeItem(writer, *item);
}

// Sends what an enumerator reports for one call to the service: a page of
// items or a batch of changes, then how the enumeration ended.
class ForwardingObserver final : public FileProviderEnumerationObserver, public FileProviderChangeObserver {
 public:
  ForwardingObserver(Sender& sender, std::int64_t call) : sender_(sender), call_(call) {}
  void didEnumerateItems(FileProviderItemList items) override { sendItems("items", items); }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    auto writer = reply(call_);
    writer.key("page");
    if (nextPage) {
      writer.string(*nextPage);
    } else {
      writer.null();
    }
    sender_.send(std::move(writer).finish());
  }
  void didUpdateItems(FileProviderItemList items) override { sendItems("updated", items); }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    wire::Writer writer;
    writer.key("call").integer(call_).field("event", "deleted").key("ids").beginArray();
    for (const auto& identifier : identifiers) writer.string(identifier);
    writer.endArray();
    sender_.send(std::move(writer).finish());
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) override {
    auto writer = reply(call_);
    writer.field("anchor", anchor).field("moreComing", moreComing);
    sender_.send(std::move(writer).finish());
  }
  void finishEnumeratingWithError(Error error) override {
    auto writer = reply(call_);
    putError(writer, error);
    sender_.send(std::move(writer).finish());
  }

 private:
  void sendItems(std::string_view event, const FileProviderItemList& items) {
    wire::Writer writer;
    writer.key("call").integer(call_).field("event", event).key("items");
    wire::writeItems(writer, items);
    sender_.send(std::move(writer).finish());
  }

  Sender& sender_;
  std::int64_t call_;
};

// Reports the progress objects of calls: once when the operation returned
// it, and after each finished job for those that changed, until done.
class ProgressReporter {
 public:
  explicit ProgressReporter(Sender& sender) : sender_(sender) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the process, which ends by _Exit
  }
  void track(std::int64_t call, const ProgressRef& progress) {
    // An operation that gave no progress object has nothing to wait for.
    if (!progress) return send(call, 0, 0);
    // Read and registered under the lock, so that a job that finishes in
    // between is seen by the next scan; sent under it, so that this first
    // report goes out before any later one.
    std::lock_guard lock(mutex_);
    std::int64_t completed = progress->completedUnitCount();
    send(call, progress->totalUnitCount(), completed);
    if (completed < progress->totalUnitCount()) tracked_[call] = Tracked{progress, completed};
  }

 private:
  struct Tracked {
    ProgressRef progress;
    std::int64_t sent = 0;
  };

  void send(std::int64_t call, std::int64_t total, std::int64_t completed) {
    wire::Writer writer;
    writer.key("call").integer(call).key("progress").beginObject();
    writer.key("total").integer(total).key("completed").integer(completed).endObject();
    sender_.send(std::move(writer).finish());
  }

  void run() {
    std::uint64_t seen = 0;
    for (;;) {
      seen = jobEvents().waitPast(seen);
      std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> changes;
      {
        std::lock_guard lock(mutex_);
        for (auto it = tracked_.begin(); it != tracked_.end();) {
          std::int64_t total = it->second.progress->totalUnitCount();
          std::int64_t completed = it->second.progress->completedUnitCount();
          if (completed != it->second.sent) {
            changes.emplace_back(it->first, total, completed);
            it->second.sent = completed;
          }
          it = completed >= total ? tracked_.erase(it) : std::next(it);
        }
      }
      for (auto [call, total, completed] : changes) send(call, total, completed);
    }
  }

  Sender& sender_;
  std::mutex mutex_;
  std::map<std::int64_t, Tracked> tracked_;  // guarded by mutex_
  std::thread thread_;
};

FileProviderItemVersion versionOr(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return {};
  return wire::readVersion(value).value_or(FileProviderItemVersion{});
}

FileProviderItemRef itemOf(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return nullptr;
  return wire::readItem(value);
}

std::uint64_t bits(simdjson::dom::object object, std::string_view key) {
  return static_cast<std::uint64_t>(wire::integer(object, key).value_or(0));
}

// Serves the service's calls on the routine's thread; each call returns at
// once and reports later from a worker thread.
class Dispatcher {
 public:
  Dispatcher(Sender& sender, PrincipalClass principalClass)
      : sender_(sender), progress_(sender), principalClass_(std::move(principalClass)) {}

  void handle(simdjson::dom::object message) {
    std::int64_t call = wire::integer(message, "call").value_or(0);
    std::string op = wire::bytes(message, "op").value_or("");
    const FileProviderRequest request{};

    if (op == "init") {
      FileProviderDomain domain;
      if (auto entry = wire::object(message, "domain")) {
        domain.identifier = wire::bytes(*entry, "identifier").value_or("");
        domain.displayName = wire::bytes(*entry, "displayName").value_or("");
        domain.userEnabled = wire::boolean(*entry, "userEnabled").value_or(true);
      }
      instances_.push_back(principalClass_(std::move(domain)));
      return sender_.send(std::move(reply(call)).finish());
    }
    ReplicatedExtension* principal = instances_.empty() ? nullptr : instances_.back().get();
    if (principal == nullptr) return fail(call, wire::protocolError("a call before init"));

    if (op == "invalidate") {
      principal->invalidate();
      return sender_.send(std::move(reply(call)).finish());
    }
    if (op == "item") {
      auto progress = principal->item(wire::bytes(message, "id").value_or(""), request,
                                      [this, call](FileProviderItemRef item, std::optional<Error> error) {
                                        auto writer = reply(call);
                                        putItem(writer, "item", item);
                                        putError(writer, error);
                                        sender_.send(std::move(writer).finish());
                                      });
      return progress_.track(call, progress);
    }
    if (op == "fetchContents") {
      std::optional<FileProviderItemVersion> version;
      simdjson::dom::element value;
      if (message["version"].get(value) == simdjson::SUCCESS) version = wire::readVersion(value);
      auto progress = principal->fetchContents(
          wire::bytes(message, "id").value_or(""), version, request,
          [this, call](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
            auto writer = reply(call);
            if (file) writer.field("file", *file);
            putItem(writer, "item", item);
            putError(writer, error);
            sender_.send(std::move(writer).finish());
          });
      return progress_.track(call, progress);
    }
    if (op == "createItem" || op == "modifyItem") {
      auto completion = [this, call](FileProviderItemRef item, FileProviderItemFields pending, bool refetch,
                                     std::optional<Error> error) {
        auto writer = reply(call);
        putItem(writer, "item", item);
        writer.key("stillPending").integer(static_cast<std::int64_t>(pending)).field("shouldFetchContent", refetch);
        putError(writer, error);
        sender_.send(std::move(writer).finish());
      };
      std::optional<std::string> contents = wire::bytes(message, "contents");
      FileProviderItemRef item = itemOf(message, op == "createItem" ? "template" : "item");
      if (!item) return fail(call, wire::protocolError("a call without its item"));
      ProgressRef progress;
      if (op == "createItem") {
        progress = principal->createItem(std::move(item), bits(message, "fields"), std::move(contents),
                                         bits(message, "options"), request, completion);
      } else {
        progress = principal->modifyItem(std::move(item), versionOr(message, "baseVersion"),
                                         bits(message, "changedFields"), std::move(contents),
                                         bits(message, "options"), request, completion);
      }
      return progress_.track(call, progress);
    }
    if (op == "deleteItem") {
      auto progress = principal->deleteItem(wire::bytes(message, "id").value_or(""), versionOr(message, "baseVersion"),
                                            bits(message, "options"), request,
                                            [this, call](std::optional<Error> error) {
                                              auto writer = reply(call);
                                              putError(writer, error);
                                              sender_.send(std::move(writer).finish());
                                            });
      return progress_.track(call, progress);
    }
    if (op == "enumerator") {
      auto made = principal->enumerator(wire::bytes(message, "container").value_or(""), request);
      if (!made) return fail(call, made.error());
      std::int64_t handle = ++lastHandle_;
      enumerators_[handle] = std::move(*made);
      auto writer = reply(call);
      writer.key("enumerator").integer(handle);
      return sender_.send(std::move(writer).finish());
    }

    std::int64_t handle = wire::integer(message, "enumerator").value_or(0);
    auto found = enumerators_.find(handle);
    if (found == enumerators_.end()) return fail(call, wire::protocolError("an unknown enumerator"));
    auto& enumerator = found->second;
    if (op == "enumerateItems") {
      return enumerator->enumerateItems(std::make_shared<ForwardingObserver>(sender_, call),
                                        wire::bytes(message, "page").value_or(""));
    }
    if (op == "enumerateChanges") {
      return enumerator->enumerateChanges(std::make_shared<ForwardingObserver>(sender_, call),
                                          wire::bytes(message, "anchor").value_or(""));
    }
    if (op == "currentSyncAnchor") {
      return enumerator->currentSyncAnchor([this, call](std::optional<FileProviderSyncAnchor> anchor) {
        auto writer = reply(call);
        writer.key("anchor");
        if (anchor) {
          writer.string(*anchor);
        } else {
          writer.null();
        }
        sender_.send(std::move(writer).finish());
      });
    }
    if (op == "invalidateEnumerator") {
      enumerator->invalidate();
      enumerators_.erase(found);
      return sender_.send(std::move(reply(call)).finish());
    }
    fail(call, wire::protocolError("an unknown operation"));
  }

 private:
  void fail(std::int64_t call, const Error& error) {
    auto writer = reply(call);
    putError(writer, error);
    sender_.send(std::move(writer).finish());
  }

  Sender& sender_;
  ProgressReporter progress_;
  PrincipalClass principalClass_;
  // Instances stay until the process ends: work they queued may still run.
  std::vector<std::unique_ptr<ReplicatedExtension>> instances_;
  std::map<std::int64_t, std::shared_ptr<FileProviderEnumerator>> enumerators_;
  std::int64_t lastHandle_ = 0;
};

bool isStreamSocket(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

}  // namespace

ExtensionPlatform makeExtensionPlatform() {
  ExtensionPlatform platform;
  platform.containers = std::make_unique<LinuxGroupContainers>();
  platform.sockets = std::make_unique<PosixUnixSockets>();
  platform.applications = std::make_unique<LinuxApplications>();
  platform.clock = std::make_unique<PosixClock>();
  platform.managers = std::make_unique<LinuxFileProviderManagers>();
  platform.queue = std::make_unique<ObservedQueue>();
  return platform;
}

int NSExtensionMain(int, char** argv, PrincipalClass principalClass) {
  const int fd = kExtensionChannelDescriptor;
  if (!isStreamSocket(fd)) {
    std::fprintf(stderr, "%s: this is a file-provider extension; the file-provider service starts it\n",
                 argv != nullptr && argv[0] != nullptr ? argv[0] : "extension");
    return 64;
  }
  Sender sender(fd);
  Dispatcher dispatcher(sender, std::move(principalClass));
  for (;;) {
    auto message = wire::readMessage(fd);
    // The service closed the channel (or broke it): the process is let go.
    if (!message || !*message) std::_Exit(0);
    auto parsed = wire::parseMessage(**message);
    if (!parsed) std::_Exit(1);
    dispatcher.handle(parsed->object());
  }
}

}  // namespace orvik
