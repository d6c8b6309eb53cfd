/*
 * Serves the extension's side of a channel to the service. One thread reads messages and passes
 * each to the principal object or to an enumerator it made; completions, often on worker threads,
 * write the answers back through one locked sender. Outgoing messages carry the number of their
 * call, which is how answers, enumeration events and progress reports of concurrent calls are told
 * apart. An init call has to come first, and an enumerator must be made before its handle is used.
 * The read loop does not return: the process exits when the channel ends or a message cannot be
 * parsed.
 */
#include "fpd/wire/extension_end.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "fpd/wire/extension_ops.h"
#include "fpd/wire/framing.h"
#include "fpd/wire/item_codec.h"
#include "fpd/wire/message.h"
#include "platform/posix/thread_pool.h"

namespace orvik::wire {
namespace {

using Object = simdjson::dom::object;

// Jobs that have finished, told to whoever reports progress. The platform's
// global queue is one per process, and so is this: the routine below learns
// from it when a job has set its progress object to done.
class JobEvents {
 public:
  // The count changes under the lock, so a waiter cannot miss it between testing the count and
  // going to sleep. Notifying after the lock is released spares the woken thread a wait for the
  // mutex.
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
    // A count, unlike a flag, remembers jobs that finished while nobody waited: with `seen` at 3
    // and the count at 5 this returns 5 at once, and a single scan then covers both jobs.
    changed_.wait(lock, [&] { return count_ > seen; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

JobEvents& jobEvents() {
  // Made on first use, which the language guarantees to happen once even with several threads, so
  // the queue and the reporter share it whichever is made first.
  static JobEvents events;
  return events;
}

// The thread pool, telling jobEvents() after each job.
class ObservedQueue final : public WorkQueue {
 public:
  void submit(Job job) override {
    pool_.submit([job = std::move(job)]() mutable {
      job();
      // Told only after the job has returned, so progress the job set is already there to be read
      // by the scan this wakes.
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
    // Held for the whole write, so that messages from two threads cannot mix their bytes. While
    // one write waits for the service, other senders wait too.
    std::lock_guard lock(mutex_);
    // _Exit runs no destructors or exit handlers, so threads still at work do not meet destroyed
    // objects on the way out.
    if (!writeMessage(fd_, message)) std::_Exit(0);
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// Begins the closing answer of a call; the caller adds its fields and finishes the writer. The
// done mark separates it from events, though a progress report of the same call may still follow
// it.
Writer reply(std::int64_t call) {
  Writer writer;
  writer.key(extension_keys::kCall).integer(call).field(extension_keys::kDone, true);
  return writer;
}

// Writes no key at all without an error, so success shows as the absence of "error".
void putError(Writer& writer, const std::optional<Error>& error) {
  if (!error) return;
  writer.key("error");
  writeError(writer, *error);
}

void putItem(Writer& writer, std::string_view key, const FileProviderItemRef& item) {
  if (!item) return;
  writer.key(key);
  writeItem(writer, *item);
}

// Sends what an enumerator reports for one call to the service: a page of
// items or a batch of changes, then how the enumeration ended.
class ForwardingObserver final : public FileProviderEnumerationObserver, public FileProviderChangeObserver {
 public:
  // Made for one call and shared with the extension, whose jobs may use it after the enumerator
  // has been dropped. The sender must outlive it.
  ForwardingObserver(Sender& sender, std::int64_t call) : sender_(sender), call_(call) {}
  void didEnumerateItems(FileProviderItemList items) override { sendItems(extension_keys::kItemsEvent, items); }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    auto writer = reply(call_);
    writer.key("page");
    if (nextPage) {
      writer.string(*nextPage);
    } else {
      // The last page is an explicit null, which keeps it apart from a failed enumeration, whose
      // answer has no "page" key.
      writer.null();
    }
    sender_.send(std::move(writer).finish());
  }
  void didUpdateItems(FileProviderItemList items) override { sendItems(extension_keys::kUpdatedEvent, items); }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    // An event has no done mark, so the call stays open for more batches until one of the finish
    // methods sends the reply.
    Writer writer;
    writer.key(extension_keys::kCall).integer(call_).field(extension_keys::kEvent, extension_keys::kDeletedEvent);
    writer.key("ids").beginArray();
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
    Writer writer;
    writer.key(extension_keys::kCall).integer(call_).field(extension_keys::kEvent, event).key("items");
    writeItems(writer, items);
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
    // Started in the constructor's body, when the mutex and the map that run() uses already exist.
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
    // With 0 of 1 done the call is kept for the scans; with 1 of 1 the report just sent was the
    // last. The count stored is the one sent, so the next scan reports only what differs from it.
    if (completed < progress->totalUnitCount()) tracked_[call] = Tracked{progress, completed};
  }

 private:
  struct Tracked {
    ProgressRef progress;
    std::int64_t sent = 0;
  };

  // Does not take mutex_ itself: track() calls it with the lock held, run() without.
  void send(std::int64_t call, std::int64_t total, std::int64_t completed) {
    Writer writer;
    writer.key(extension_keys::kCall).integer(call).key(extension_keys::kProgress).beginObject();
    writer.key("total").integer(total).key("completed").integer(completed).endObject();
    sender_.send(std::move(writer).finish());
  }

  // Wakes on finished jobs only, so progress that moves in the middle of a job is reported when
  // that job or another one ends.
  void run() {
    std::uint64_t seen = 0;
    for (;;) {
      seen = jobEvents().waitPast(seen);
      // Changes are collected under the lock and sent after it is released, so a slow write here
      // does not keep track(), and with it the channel's thread, waiting for the map.
      std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> changes;
      {
        std::lock_guard lock(mutex_);
        for (auto it = tracked_.begin(); it != tracked_.end();) {
          std::int64_t total = it->second.progress->totalUnitCount();
          std::int64_t completed = it->second.progress->completedUnitCount();
          // Only the completed count is compared. A total that changes alone is not reported until
          // the count moves as well.
          if (completed != it->second.sent) {
            changes.emplace_back(it->first, total, completed);
            it->second.sent = completed;
          }
          // Erased after its change was collected, so the final report still goes out. erase()
          // gives the next entry, as the iterator to the erased one is no longer valid.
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

// A missing key and an unreadable version both become an empty version, so the operation still
// runs and the extension sees the empty one.
FileProviderItemVersion versionOr(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return {};
  return readVersion(value).value_or(FileProviderItemVersion{});
}

FileProviderItemRef itemOf(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return nullptr;
  return readItem(value);
}

// The wire carries signed integers; the cast keeps the bit pattern, so -1 becomes a mask with all
// 64 bits set. A missing field means no bits.
std::uint64_t bits(simdjson::dom::object object, std::string_view key) {
  return static_cast<std::uint64_t>(integer(object, key).value_or(0));
}

// Serves the service's calls on the channel's thread; each call returns at
// once and reports later from a worker thread.
class Dispatcher {
 public:
  Dispatcher(Sender& sender, PrincipalClass principalClass)
      : sender_(sender), progress_(sender), principalClass_(std::move(principalClass)) {}

  // Serves one message of the service.
  void handle(Object message);

 private:
  // Valid only while handle() runs: the message refers to the parsed document, and the enumerator
  // pointer to an entry of the map. Completions that run later therefore capture the id by value,
  // not the call.
  struct Call {
    std::int64_t id;
    Object message;
    ReplicatedExtension* principal;                    // kPrincipal and kEnumerator
    std::shared_ptr<FileProviderEnumerator>* enumerator;  // kEnumerator
  };
  // What a call is addressed to: the platform itself, the principal
  // object, or an enumerator the principal made (by its "enumerator").
  enum class Needs { kNothing, kPrincipal, kEnumerator };
  struct Operation {
    std::string_view op;
    Needs needs;
    void (Dispatcher::*serve)(const Call& call);
  };
  // The calls in the order they are matched, each with what serves it.
  static const Operation kOperations[];


  void init(const Call& call) {
    FileProviderDomain domain;
    if (auto entry = object(call.message, "domain")) {
      domain.identifier = bytes(*entry, "identifier").value_or("");
      domain.displayName = bytes(*entry, "displayName").value_or("");
      // Enabled unless the service says otherwise.
      domain.userEnabled = boolean(*entry, "userEnabled").value_or(true);
    }
    // A second init adds another instance, which then receives the principal calls. Enumerators
    // made by an earlier one can still be reached by their handles.
    instances_.push_back(principalClass_(std::move(domain)));
    sender_.send(std::move(reply(call.id)).finish());
  }

  // The object stays in instances_ and remains the newest, so calls that follow still reach it
  // until another init.
  void invalidate(const Call& call) {
    call.principal->invalidate();
    sender_.send(std::move(reply(call.id)).finish());
  }

  void item(const Call& call) {
    // The completion may run on a worker before this call returns, so the answer and the first
    // progress report can go out in either order.
    auto progress = call.principal->item(bytes(call.message, "id").value_or(""), kRequest,
                                         [this, id = call.id](FileProviderItemRef item, std::optional<Error> error) {
                                           auto writer = reply(id);
                                           putItem(writer, "item", item);
                                           putError(writer, error);
                                           sender_.send(std::move(writer).finish());
                                         });
    progress_.track(call.id, progress);
  }

  void fetchContents(const Call& call) {
    std::optional<FileProviderItemVersion> version;
    simdjson::dom::element value;
    // No version reaches the extension as an empty optional, where versionOr() would give an empty
    // version instead.
    if (call.message["version"].get(value) == simdjson::SUCCESS) version = readVersion(value);
    auto progress = call.principal->fetchContents(
        bytes(call.message, "id").value_or(""), version, kRequest,
        [this, id = call.id](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
          auto writer = reply(id);
          if (file) writer.field("file", *file);
          putItem(writer, "item", item);
          putError(writer, error);
          sender_.send(std::move(writer).finish());
        });
    progress_.track(call.id, progress);
  }

  // Shared by createItem() and modifyItem(), whose completions have the same arguments and give
  // the same answer.
  ReplicatedExtension::ItemChangeCompletion changeCompletion(std::int64_t id) {
    return [this, id](FileProviderItemRef item, FileProviderItemFields pending, bool refetch,
                      std::optional<Error> error) {
      auto writer = reply(id);
      putItem(writer, "item", item);
      writer.key("stillPending").integer(static_cast<std::int64_t>(pending)).field("shouldFetchContent", refetch);
      putError(writer, error);
      sender_.send(std::move(writer).finish());
    };
  }

  void createItem(const Call& call) {
    FileProviderItemRef item = itemOf(call.message, "template");
    // The extension is not called without an item; the error closes the call and no progress is
    // reported for it.
    if (!item) return fail(call.id, protocolError("a call without its item"));
    auto progress = call.principal->createItem(std::move(item), bits(call.message, "fields"),
                                               bytes(call.message, "contents"), bits(call.message, "options"),
                                               kRequest, changeCompletion(call.id));
    progress_.track(call.id, progress);
  }

  void modifyItem(const Call& call) {
    FileProviderItemRef item = itemOf(call.message, "item");
    if (!item) return fail(call.id, protocolError("a call without its item"));
    auto progress = call.principal->modifyItem(std::move(item), versionOr(call.message, "baseVersion"),
                                               bits(call.message, "changedFields"), bytes(call.message, "contents"),
                                               bits(call.message, "options"), kRequest, changeCompletion(call.id));
    progress_.track(call.id, progress);
  }

  void deleteItem(const Call& call) {
    auto progress = call.principal->deleteItem(bytes(call.message, "id").value_or(""),
                                               versionOr(call.message, "baseVersion"), bits(call.message, "options"),
                                               kRequest, [this, id = call.id](std::optional<Error> error) {
                                                 auto writer = reply(id);
                                                 putError(writer, error);
                                                 sender_.send(std::move(writer).finish());
                                               });
    progress_.track(call.id, progress);
  }

  void enumerator(const Call& call) {
    auto made = call.principal->enumerator(bytes(call.message, "container").value_or(""), kRequest);
    if (!made) return fail(call.id, made.error());
    // Handles count up from 1 and are not used again: after 2 is invalidated the next is 3, so a
    // stale handle cannot reach a newer enumerator. A missing handle reads as 0, which matches
    // none.
    std::int64_t handle = ++lastHandle_;
    enumerators_[handle] = std::move(*made);
    auto writer = reply(call.id);
    writer.key("enumerator").integer(handle);
    sender_.send(std::move(writer).finish());
  }

  // The observer sends the events and the closing answer. Enumerations give no progress object, so
  // nothing is tracked here.
  void enumerateItems(const Call& call) {
    (*call.enumerator)
        ->enumerateItems(std::make_shared<ForwardingObserver>(sender_, call.id), bytes(call.message, "page").value_or(""));
  }

  void enumerateChanges(const Call& call) {
    (*call.enumerator)
        ->enumerateChanges(std::make_shared<ForwardingObserver>(sender_, call.id),
                           bytes(call.message, "anchor").value_or(""));
  }

  void currentSyncAnchor(const Call& call) {
    (*call.enumerator)->currentSyncAnchor([this, id = call.id](std::optional<FileProviderSyncAnchor> anchor) {
      auto writer = reply(id);
      writer.key("anchor");
      if (anchor) {
        writer.string(*anchor);
      } else {
        writer.null();
      }
      sender_.send(std::move(writer).finish());
    });
  }

  void invalidateEnumerator(const Call& call) {
    (*call.enumerator)->invalidate();
    // The enumerator pointer in the call refers to this entry, so the erase has to come after its
    // last use. Work that holds its own observer can still send.
    enumerators_.erase(integer(call.message, "enumerator").value_or(0));
    sender_.send(std::move(reply(call.id)).finish());
  }

  void fail(std::int64_t id, const Error& error) {
    auto writer = reply(id);
    putError(writer, error);
    sender_.send(std::move(writer).finish());
  }

  // The platform's request arguments are ignored by the extension.
  static inline const FileProviderRequest kRequest{};

  Sender& sender_;
  // Its detached thread keeps using this member, so the dispatcher must neither move nor be
  // destroyed while the process runs.
  ProgressReporter progress_;
  PrincipalClass principalClass_;
  // Instances stay until the process ends: work they queued may still run.
  std::vector<std::unique_ptr<ReplicatedExtension>> instances_;
  // Used on the channel's thread alone, like lastHandle_ and instances_, and so without a lock;
  // completions must not touch them.
  std::map<std::int64_t, std::shared_ptr<FileProviderEnumerator>> enumerators_;
  std::int64_t lastHandle_ = 0;
};

const Dispatcher::Operation Dispatcher::kOperations[] = {
    {extension_ops::kInit, Needs::kNothing, &Dispatcher::init},
    {extension_ops::kInvalidate, Needs::kPrincipal, &Dispatcher::invalidate},
    {extension_ops::kItem, Needs::kPrincipal, &Dispatcher::item},
    {extension_ops::kFetchContents, Needs::kPrincipal, &Dispatcher::fetchContents},
    {extension_ops::kCreateItem, Needs::kPrincipal, &Dispatcher::createItem},
    {extension_ops::kModifyItem, Needs::kPrincipal, &Dispatcher::modifyItem},
    {extension_ops::kDeleteItem, Needs::kPrincipal, &Dispatcher::deleteItem},
    {extension_ops::kEnumerator, Needs::kPrincipal, &Dispatcher::enumerator},
    {extension_ops::kEnumerateItems, Needs::kEnumerator, &Dispatcher::enumerateItems},
    {extension_ops::kEnumerateChanges, Needs::kEnumerator, &Dispatcher::enumerateChanges},
    {extension_ops::kCurrentSyncAnchor, Needs::kEnumerator, &Dispatcher::currentSyncAnchor},
    {extension_ops::kInvalidateEnumerator, Needs::kEnumerator, &Dispatcher::invalidateEnumerator},
};

// The order of the checks decides which error a bad call gets. An unknown operation is "a call
// before init" without a principal, "an unknown enumerator" without a valid handle, and "an
// unknown operation" only when both are there.
void Dispatcher::handle(Object message) {
  Call call{integer(message, extension_keys::kCall).value_or(0), message, nullptr, nullptr};
  std::string op = bytes(message, extension_keys::kOp).value_or("");
  const Operation* operation = nullptr;
  for (const Operation& candidate : kOperations) {
    if (candidate.op != op) continue;
    operation = &candidate;
    break;
  }
  if (operation != nullptr && operation->needs == Needs::kNothing) return (this->*operation->serve)(call);
  // Everything else goes to the newest principal object.
  call.principal = instances_.empty() ? nullptr : instances_.back().get();
  if (call.principal == nullptr) return fail(call.id, protocolError("a call before init"));
  if (operation != nullptr && operation->needs == Needs::kPrincipal) return (this->*operation->serve)(call);
  auto found = enumerators_.find(integer(message, "enumerator").value_or(0));
  if (found == enumerators_.end()) return fail(call.id, protocolError("an unknown enumerator"));
  if (operation == nullptr) return fail(call.id, protocolError("an unknown operation"));
  call.enumerator = &found->second;
  (this->*operation->serve)(call);
}

}  // namespace

// Progress after the first report depends on the extension's jobs running on this queue: on
// another one jobEvents() would not count them and the reporter would not wake.
std::unique_ptr<WorkQueue> makeReportingQueue() { return std::make_unique<ObservedQueue>(); }

// The sender is declared first because the dispatcher refers to it. Neither is destroyed, as each
// way out of the loop ends the process, and the reporter's thread relies on that.
void serveExtensionChannel(int fd, PrincipalClass principalClass) {
  Sender sender(fd);
  Dispatcher dispatcher(sender, std::move(principalClass));
  for (;;) {
    auto message = readMessage(fd);
    // The service closed the channel (or broke it): the process is let go.
    if (!message || !*message) std::_Exit(0);
    auto parsed = parseMessage(**message);
    // Status 1 marks a message that could not be parsed, while a channel that ended gives 0.
    if (!parsed) std::_Exit(1);
    dispatcher.handle(parsed->object());
  }
}

}  // namespace orvik::wire
