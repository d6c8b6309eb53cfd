// What the parts of one domain's sync engine share: the replica's store and
// cache behind one mutex, the domain's extension, the items open for
// writing or being downloaded, and whom to tell when the engine changes the
// replica by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fpd/replica/replica_store.h"
#include "fpd/replica/transfer_log.h"
#include "base/error.h"
#include "platform/replicated_extension.h"
#include "platform/runtime.h"

namespace orvik::replica {

// A change the engine made to the replica by itself (what the host changed,
// listings, downloads, changes refused after the fact), for the caches of
// whoever shows the replica.
struct ReplicaChange {
  enum class Kind {
    kEntry,     // the item's name in its folder, the folder's listing and the item's attributes
    kContents,  // the item's contents and attributes only (a download)
    kListing,   // the folder's listing as a whole
  };
  Kind kind = Kind::kEntry;
  std::int64_t parentIno = 0;  // kEntry, kListing
  std::int64_t ino = 0;        // kEntry, kContents
  std::string name;            // kEntry: the item's name in the folder
};
// Called with the engine's lock held: it must not call back into the engine
// or wait.
using ChangeListener = std::function<void(const ReplicaChange& change)>;

// The shared part of one engine. The members marked "under mutex" may only
// be used with `mutex` held; the rest is thread-safe. The mutex is never
// held while waiting for the extension or copying contents. Threads, locks,
// waits and time come from the runtime.
class SharedReplica {
 public:
  SharedReplica(Runtime& runtime, std::shared_ptr<ReplicatedExtension> extension, std::unique_ptr<ReplicaStore> store,
                std::string directory, std::int64_t rootIno, Feedback feedback);

  [[nodiscard]] Runtime& runtime() const { return runtime_; }

  // The domain's extension; replaced when its process was started anew
  // (calls under way finish with the old one).
  [[nodiscard]] std::shared_ptr<ReplicatedExtension> extension();
  void setExtension(std::shared_ptr<ReplicatedExtension> extension);

  [[nodiscard]] std::int64_t rootIno() const { return rootIno_; }
  [[nodiscard]] const Feedback& feedback() const { return feedback_; }
  // The item's cache file: directory/cache/<ino>.
  [[nodiscard]] std::string cachePath(std::int64_t ino) const;
  [[nodiscard]] std::string cacheDirectory() const { return directory_ + "/cache"; }
  void log(const std::string& line) const { logLine(feedback_, line); }
  // A write of the replica whose failure its caller can only tell of:
  // what it did not record is found again by a later look (a listing, the
  // next changes) or stays as it was.
  void logIfFailed(const Status& write, std::string_view what) const {
    if (!write) log("sync: could not " + std::string(what) + ": " + write.error().localizedDescription());
  }

  Mutex mutex;
  // Notified when the queue or a download moved on.
  Condition changed;

  // Under mutex.
  [[nodiscard]] ReplicaStore& store() { return *store_; }
  // The item, unless it is missing or deleted here (ENOENT).
  [[nodiscard]] Result<ReplicaItem> existing(std::int64_t ino);
  // Whether the item has a change of its own that the host has not taken,
  // is open for writing or being downloaded: then what the host says of it
  // waits.
  [[nodiscard]] bool busy(const ReplicaItem& item);
  // Tells the listener that the item's entry (or its contents) changed, or
  // a folder's listing as a whole.
  void tell(const ReplicaItem& item);
  void tellContents(const ReplicaItem& item);
  void tellListing(std::int64_t folderIno);
  // "/"-separated from the root, for the log and the list of refusals.
  [[nodiscard]] std::string pathOf(const ReplicaItem& item);
  // Contents of a version the host has replaced are never served again (the
  // next open fetches the new one), so they go, and until then the file
  // shows the host's size rather than the old contents' size.
  void dropStaleContents(ReplicaItem& item);

  // Local changes the host took count as they are settled, so that what
  // the host reported before it took one (a listing or change set asked
  // for earlier, answered later) is not taken for newer than the replica:
  // a report is begun with the count of now, and an item settled since
  // then is left as it is. Under mutex.
  [[nodiscard]] std::uint64_t beginReport();
  void endReport(std::uint64_t mark);
  void settled(const ItemIdentifier& id);
  [[nodiscard]] bool settledSince(const ItemIdentifier& id, std::uint64_t mark) const;

  // Queued changes that may have reached the host already: sent without
  // an answer coming back, or queued when the replica was opened (it may
  // have been on its way when the service stopped). Under mutex.
  std::set<std::int64_t> uncertain;
  // Whether the item has a creation queued that may have reached the host.
  [[nodiscard]] bool creationMayBeThere(const ReplicaItem& item);

  // Where each creation sent to the host went (its folder and name), by
  // its change, until its answer is in. The host's changes may name the new
  // item before that answer does, and by then the item may be renamed
  // here: an item the replica does not know at that place is the one made
  // here, which the answer settles. Kept while the answer is uncertain.
  // Under mutex.
  void creationSent(std::int64_t seq, const ItemIdentifier& parent, const std::string& name);
  void creationSettled(std::int64_t seq);
  // Whether a creation other than `except`, sent and still queued, went to
  // that name in that folder: the host's item there may be its answer, not
  // yet come back.
  [[nodiscard]] bool anotherCreationSentTo(const ItemIdentifier& parent, std::string_view name, std::int64_t except);
  // Whether a creation sent to this place is on its way; the host's item
  // `hostItem` that a report names there is then left out (passOver).
  // A creation no longer queued (sent again under another change, or gone
  // with its item) has no answer to come and counts no more.
  [[nodiscard]] bool creationOnItsWay(const ItemIdentifier& parent, std::string_view name,
                                      const ItemIdentifier& hostItem);
  // A report left the host's item out for the sake of an item made here of
  // that name, whose creation may be the same item (creationOnItsWay,
  // Reconciler::makeRoomFor). The creation's answer may name another item,
  // or none (the user deleted it, or moved it elsewhere, first); and the
  // report's anchor is passed, so no later change set names the host's
  // item again. Once that creation is no longer queued, the host's item is
  // asked for again (takeLookAgain), unless the replica knows it by then.
  // Noted in the store (ReplicaStore::addLeftOut), so that a stop of the
  // service in between loses none.
  void passOver(const ItemIdentifier& parent, std::string_view name, const ItemIdentifier& hostItem);
  // The replica gave up the host's identifier of an item though the host
  // may still have it: asked for again at the next look.
  void lookAgainLater(const ItemIdentifier& hostItem);
  // A report of the host's item passed over it only because it was being
  // downloaded: the download's own record may be older, or none comes (the
  // download failed), and the report's anchor is passed. Asked for again
  // once the download is over.
  static constexpr std::int64_t kAfterDownload = -1;  // the note's seq (ReplicaStore::addLeftOut)
  void passedWhileDownloading(const ReplicaItem& item);
  // The host refused a change of an item it has, and reports of the item
  // may have been passed over while that change was on its way (a local
  // change wins until the host took it), with no record of the host's
  // coming with the refusal: the item is asked for at the next look, as
  // after a download (once none is on its way).
  void askAgain(const ItemIdentifier& hostItem) { noteLeftOut(kAfterDownload, hostItem); }
  // The host items whose look is due; each stays noted until lookedAgain
  // says the host told of it.
  [[nodiscard]] std::vector<ItemIdentifier> takeLookAgain();
  void lookedAgain(const ItemIdentifier& hostItem);
  // Whether a report named the host's item, and left it out, before the
  // replica knew it: it was on the host before a creation's answer named it.
  [[nodiscard]] bool leftOutBefore(const ItemIdentifier& hostItem);

  std::map<std::int64_t, int> writers;  // open writers by ino; under mutex
  std::set<std::int64_t> written;       // marked written in the store (ReplicaStore::markWritten); under mutex
  std::set<std::int64_t> downloading;   // under mutex
  ChangeListener listener;              // under mutex
  // Bumped whenever changes from the host were applied, so that a listing
  // that ran meanwhile (and may be older) is taken again. Under mutex.
  std::uint64_t changesApplied = 0;
  bool frontierStale = true;  // folders may await the crawl; under mutex

 private:
  // Notes a host item left out (ReplicaStore::addLeftOut); one that cannot
  // be written is kept here and looked at at the next look instead.
  void noteLeftOut(std::int64_t seq, const ItemIdentifier& hostItem);
  void forgetLeftOut(std::int64_t seq, const ItemIdentifier& hostItem);

  Runtime& runtime_;
  const std::string directory_;
  std::set<ItemIdentifier> unnoted_;  // left out, their note not written; under mutex
  const std::int64_t rootIno_;
  const Feedback feedback_;
  std::unique_ptr<ReplicaStore> store_;
  std::uint64_t settles_ = 0;                     // under mutex
  std::map<ItemIdentifier, std::uint64_t> settledAt_;  // the host's id to its last settle; under mutex
  std::multiset<std::uint64_t> reports_;          // marks of reports being fetched; under mutex
  std::map<std::int64_t, std::pair<ItemIdentifier, std::string>> creationsSent_;  // under mutex

  Mutex extensionMutex_;
  std::shared_ptr<ReplicatedExtension> extension_;  // guarded by extensionMutex_
};

// Ends a report begun with SharedReplica::beginReport when it goes; made
// and destroyed with the replica's mutex held.
class EndsReport {
 public:
  EndsReport(SharedReplica& replica, std::uint64_t mark) : replica_(replica), mark_(mark) {}
  ~EndsReport() { replica_.endReport(mark_); }
  EndsReport(const EndsReport&) = delete;
  EndsReport& operator=(const EndsReport&) = delete;

 private:
  SharedReplica& replica_;
  std::uint64_t mark_;
};

// Whether the identifier is the platform's root container.
[[nodiscard]] bool isRoot(const ItemIdentifier& id);

}  // namespace orvik::replica
