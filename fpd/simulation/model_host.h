// The host a simulated sync engine talks to: a model of the reference
// host's store (ids, versions, the change journal and its anchors, name
// collisions, conflict copies, refused deletions), served through a
// replicated extension whose answers come when the schedule says, with the
// faults a real host and a real extension process have.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fpd/simulation/scheduler.h"
#include "base/error.h"
#include "platform/item.h"
#include "platform/replicated_extension.h"

namespace orvik::replica::simulation {

// The reference host's store in memory, answering as the host does: a
// version changes with the contents (not with a move or a rename), every
// change takes the next journal number, a creation under a taken name is
// the same creation again when kind and bytes agree and a collision
// otherwise, new contents on an old base version go to a conflict copy
// beside the item, and a deletion on an old base version is refused.
//
// Errors are the file-provider errors the extension makes of the host's
// answers. Used by the thread that holds the scheduler's turn.
class ModelStore {
 public:
  static constexpr std::int64_t kRoot = 0;

  struct Node {
    std::int64_t row = 0;
    std::int64_t parent = kRoot;
    std::string name;
    bool folder = false;
    std::string bytes;
    std::int64_t version = 0;  // changes with the contents
    std::int64_t seq = 0;      // the journal number of its last change
  };
  struct Page {
    std::vector<Node> nodes;
    std::optional<std::int64_t> next;  // the row to go on after
  };
  struct Changes {
    std::vector<Node> updated;
    std::vector<std::int64_t> deleted;
    std::string anchor;
  };

  ModelStore();

  // What the extension asks for.
  [[nodiscard]] Result<Node> create(std::int64_t parent, const std::string& name, bool folder,
                                    const std::optional<std::string>& bytes);
  [[nodiscard]] Result<Node> modify(std::int64_t row, std::int64_t baseVersion, const std::optional<std::string>& name,
                                    const std::optional<std::int64_t>& parent, const std::optional<std::string>& bytes);
  [[nodiscard]] Status remove(std::int64_t row, std::int64_t baseVersion);
  [[nodiscard]] Result<Node> item(std::int64_t row) const;
  [[nodiscard]] Result<Page> list(std::int64_t folder, std::int64_t after, std::size_t pageSize) const;
  [[nodiscard]] std::string anchor() const;
  [[nodiscard]] Result<Changes> changes(const std::string& anchor) const;

  // Another client of the host (a program writing the store's folder):
  // no base version, no conflict copy. Each returns false when there was
  // nothing to do (the item is gone, the name is taken).
  bool otherCreate(std::int64_t parent, const std::string& name, bool folder, const std::string& bytes);
  bool otherWrite(std::int64_t row, const std::string& bytes);
  bool otherRename(std::int64_t row, std::int64_t parent, const std::string& name);
  bool otherRemove(std::int64_t row);
  // Every anchor handed out so far expires (the journal was trimmed).
  void expireAnchors();

  // Reading the store for the checks.
  [[nodiscard]] const Node* find(std::int64_t row) const;
  [[nodiscard]] std::vector<const Node*> children(std::int64_t folder) const;
  [[nodiscard]] std::string pathOf(std::int64_t row) const;
  // Every contents the item ever held.
  [[nodiscard]] bool held(std::int64_t row, const std::string& bytes) const;
  // The items that ever held these bytes, each with the journal number at
  // which they first did.
  [[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> holders(const std::string& bytes) const;
  // Whether another client changed, moved or deleted the item (or a folder
  // above it) after the journal number `since`.
  [[nodiscard]] bool otherTouched(std::int64_t row, std::int64_t since) const;
  // Whether another client made or moved an item into the folder, or
  // changed one below it, after the journal number `since`: the host
  // deletes a folder with what it holds, so such a folder must stay.
  [[nodiscard]] bool otherChangedWithin(std::int64_t folder, std::int64_t since) const;
  [[nodiscard]] std::int64_t seq() const { return seq_; }
  // The journal number at which the item was made, if it was.
  [[nodiscard]] std::optional<std::int64_t> madeAt(std::int64_t row) const;
  // Whether a conflict copy was ever made of the item.
  [[nodiscard]] bool conflicted(std::int64_t row) const { return conflicted_.contains(row); }

 private:
  Node& insert(std::int64_t parent, const std::string& name, bool folder, const std::string& bytes);
  void bump(Node& node, bool contents);
  void drop(std::int64_t row);
  [[nodiscard]] const Node* childNamed(std::int64_t folder, const std::string& name) const;
  [[nodiscard]] bool within(std::int64_t row, std::int64_t folder) const;

  std::map<std::int64_t, Node> nodes_;
  std::map<std::int64_t, std::int64_t> tombstones_;  // row: the journal number of its deletion
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> history_;  // row: (seq, bytes)
  std::map<std::int64_t, std::int64_t> touchedAt_;  // row: the other client's last change
  std::map<std::int64_t, std::int64_t> filledAt_;   // folder: the other client's last item put in it
  std::map<std::int64_t, std::int64_t> madeAt_;     // row: the journal number of its creation
  std::set<std::int64_t> conflicted_;
  std::int64_t seq_ = 0;
  std::int64_t nextRow_ = 1;
  std::int64_t floor_ = 0;  // anchors before this have expired
};

// How the host and the extension's process misbehave; the driver changes
// these while the schedule runs and clears them before it settles.
struct Faults {
  bool hostDown = false;            // nothing listens: calls fail after the launch schedule
  double dropRequest = 0;           // a request is lost before the host sees it
  double loseAnswer = 0;            // the host commits and the answer is lost
  double neverAnswer = 0;           // the host commits and the call waits out its bound
  // A refusal every matching call gets while it lasts (no commit).
  struct Refusal {
    Error error;
    bool creations = false;   // create
    bool renames = false;     // modify with a new name or parent
    bool contents = false;    // create of a file, modify with contents
    bool deletions = false;   // delete
    bool reads = false;       // list, changes, anchor, item, fetch
  };
  std::optional<Refusal> refusal;
};

class ModelExtension;

// The host's server: calls arrive from the extension's processes, wait in
// a queue, and are taken by the host's workers in the seed's order, each
// after a delay of the seed's choosing; the answer may be delayed again
// after the commit, so that the journal shows a change before its answer
// comes back.
class ModelHost {
 public:
  ModelHost(Scheduler& scheduler, std::string scratch, bool lazy);
  ~ModelHost();

  // The host's workers run on the scheduler from start() until stop().
  void start(int workers);
  void stop();

  ModelStore& store() { return store_; }
  Faults& faults() { return faults_; }
  Scheduler& scheduler() { return scheduler_; }
  [[nodiscard]] bool lazy() const { return lazy_; }
  // The host process restarts: it forgets every token handed out, and what
  // was queued is lost, before or after its commit.
  void restart();
  // The extension's process ended: what it sent and the host had not
  // served yet (queued, or taken by a worker that waits before it serves)
  // is taken in at once, or never.
  void abandon(const ModelExtension& from);
  // A new extension process for the engine.
  std::shared_ptr<ModelExtension> newExtension();
  // Calls queued or being answered.
  [[nodiscard]] std::size_t busy() const { return queue_.size() + working_; }
  // Deletions sent for an identifier this host never handed out (an item
  // whose creation never reached it, which is to be deleted here alone).
  std::vector<std::string> strayDeletions;
  [[nodiscard]] const std::string& scratch() const { return scratch_; }

  struct Call;
  // From an extension process.
  void submit(std::shared_ptr<Call> call);

 private:
  void work();
  void serve(const std::shared_ptr<Call>& call);
  [[nodiscard]] std::optional<Error> refusalFor(const Call& call) const;

  Scheduler& scheduler_;
  const std::string scratch_;
  const bool lazy_;
  ModelStore store_;
  Faults faults_;
  std::int64_t tokenEpoch_ = 1;
  std::uint64_t files_ = 0;
  Mutex mutex_;
  Condition arrived_;
  std::vector<std::shared_ptr<Call>> queue_;  // guarded by mutex_
  std::size_t working_ = 0;                   // guarded by mutex_
  std::vector<std::shared_ptr<Call>> inHand_;  // taken by workers, not served yet; guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::vector<RuntimeThread> workers_;
  std::vector<RuntimeThread> timers_;  // answers that come only at the channel's bound; guarded by mutex_
};

// One process of the extension, as the engine sees it: every call goes to
// the host and its completion comes from a host worker. A crash fails what
// is under way at once (as the service does when the process ends) and
// every later call with it; the host may still commit what it was sent.
class ModelExtension final : public ReplicatedExtension, public std::enable_shared_from_this<ModelExtension> {
 public:
  explicit ModelExtension(ModelHost& host) : host_(host) {}

  void crash();
  [[nodiscard]] bool crashed() const { return crashed_; }
  // Calls sent and not answered (nor failed) yet.
  [[nodiscard]] std::size_t underWay() const;

  // What the host worker does with a call's answer: the completion, unless
  // the process crashed meanwhile.
  void answer(const std::shared_ptr<ModelHost::Call>& call);
  std::int64_t tokenEpoch = 0;  // the host's token this process holds

  void invalidate() override {}
  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override;
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override;
  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override;
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override;
  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override;
  [[nodiscard]] Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                                           const FileProviderRequest& request) override;

  void send(std::shared_ptr<ModelHost::Call> call);

 private:
  ModelHost& host_;
  bool crashed_ = false;
  std::vector<std::weak_ptr<ModelHost::Call>> calls_;
};

// A file's bytes, or none when it cannot be read.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace orvik::replica::simulation
