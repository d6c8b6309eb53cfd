#include "linux/replica/change_courier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "linux/replica/errors.h"
#include "linux/replica/extension_calls.h"
#include "linux/replica/transfer_log.h"
#include "platform/linux/service_items.h"

namespace orvik::replica {
namespace {

using Outcome = Outbox::Outcome;

// What pack() takes out of the replica for one change, so that it can be
// sent without the lock.
struct Sent final : Outbox::Parcel {
  ReplicaItem item;
  std::shared_ptr<wire::WireItem> request;  // template or changed item
  std::optional<std::string> contents;
  FileProviderItemFields fields = 0;
  std::string what;  // "upload of ..." for the log, with contents
  // Filled in by the send (with Parcel::error).
  FileProviderItemRef answer;
};

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

ChangeCourier::ChangeCourier(SharedReplica& replica, Reconciler& reconciler)
    : replica_(replica), reconciler_(reconciler) {}

Result<std::optional<PendingChange>> ChangeCourier::next() { return replica_.store().firstPending(); }

Result<std::unique_ptr<Outbox::Parcel>> ChangeCourier::pack(const PendingChange& change) {
  auto row = replica_.store().byIno(change.ino);
  if (!row) return std::unexpected(row.error());
  if (!*row) return failure(ENOENT, "the item of a pending change is gone");
  auto sent = std::make_unique<Sent>();
  sent->item = std::move(**row);
  sent->fields = change.fields;
  if (sent->item.parent.starts_with("local-") && change.kind != ChangeKind::kDelete)
    return failure(ENOENT, "its folder was never created");
  auto request = std::make_shared<wire::WireItem>();
  request->identifier = sent->item.id;
  request->parent = sent->item.parent;
  request->name = sent->item.name;
  request->type = sent->item.folder ? UTType::folder() : UTType::data();
  request->version = sent->item.version;
  sent->request = std::move(request);
  bool withContents = !sent->item.folder && (change.kind == ChangeKind::kCreate ||
                                             (change.fields & NSFileProviderItemContents) != 0);
  if (withContents) {
    sent->contents = replica_.cachePath(change.ino);
    sent->what = "upload of " + logName(replica_.pathOf(sent->item));
  }
  return std::unique_ptr<Outbox::Parcel>(std::move(sent));
}

Status ChangeCourier::setAside(PendingChange change, const Error& why) {
  change.parked = true;
  change.lastError = why.localizedDescription();
  if (auto s = replica_.store().updatePending(change); !s) return s;
  if (auto row = replica_.store().byIno(change.ino); row && *row)
    replica_.log("sync: " + logName(replica_.pathOf(**row)) + " was not accepted and is kept here: " +
                 change.lastError);
  return {};
}

void ChangeCourier::send(const PendingChange& change, Outbox::Parcel& parcel) {
  auto& sent = static_cast<Sent&>(parcel);
  auto ext = replica_.extension();
  std::optional<TransferReport> report;
  std::int64_t bytes = 0;
  extension_calls::Watch watch;
  if (sent.contents) {
    bytes = fileSize(*sent.contents);
    report.emplace(replica_.feedback(), sent.what, bytes);
    watch = report->watch();
  }
  Result<FileProviderItemRef> answer = nullptr;
  switch (change.kind) {
    case ChangeKind::kCreate:
      answer = extension_calls::create(*ext, sent.request, sent.contents, watch);
      break;
    case ChangeKind::kModify:
      answer = extension_calls::modify(*ext, sent.request, sent.item.version, sent.fields, sent.contents, watch);
      break;
    case ChangeKind::kDelete:
      if (auto removed = extension_calls::remove(*ext, sent.item.id, sent.item.version); !removed)
        answer = std::unexpected(removed.error());
      break;
  }
  if (answer)
    sent.answer = std::move(*answer);
  else
    sent.error = answer.error();
  if (report) report->end(sent.error, bytes);
}

Outcome ChangeCourier::settle(const PendingChange& pending, Outbox::Parcel& parcel, bool waited) {
  auto& sent = static_cast<Sent&>(parcel);
  auto& store = replica_.store();
  PendingChange change = pending;
  ReplicaItem item = sent.item;
  // The replica as it is now: the item may have been renamed meanwhile.
  if (auto now = store.byIno(change.ino); now && *now) item = std::move(**now);
  if (!sent.error) {
    (void)store.removePending(change.seq);
    if (sent.contents) {
      // Contents the host refused for good before are overtaken by these.
      if (auto older = store.pendingFor(change.ino))
        for (const auto& q : *older)
          if (q.parked && q.seq < change.seq && (q.fields & NSFileProviderItemContents) != 0)
            (void)store.removePending(q.seq);
    }
    auto later = store.pendingFor(change.ino);
    bool more = !later || !later->empty();
    if (change.kind == ChangeKind::kDelete) {
      (void)reconciler_.removeTree(item);
      return Outcome::kAccepted;
    }
    if (!sent.answer) return Outcome::kAccepted;
    ItemIdentifier oldId = item.id;
    ReplicaItem remote = item;
    takeRemote(remote, *sent.answer);
    if (remote.id != oldId) {
      // The host's identifier replaces the local one; a row that a change
      // listing already made for it is the same item.
      if (auto twin = store.byId(remote.id); twin && *twin && (*twin)->ino != item.ino) {
        ::unlink(replica_.cachePath((*twin)->ino).c_str());
        (void)store.remove((*twin)->ino);
      }
      (void)store.reparent(oldId, remote.id);
    }
    ReplicaItem shown = item;
    item.id = remote.id;
    item.version = remote.version;
    item.size = item.folder ? 0 : remote.size;
    item.mtime = remote.mtime;
    item.capabilities = remote.capabilities;
    if (!more) {
      item.name = remote.name;
      item.parent = remote.parent;
    }
    if (change.kind == ChangeKind::kCreate) item.state = ItemState::kSynced;
    if (sent.contents) item.localVersion = remote.version.contentVersion;
    if (sent.contents && !more) {
      // What was uploaded is what the cache holds, unless written since.
      item.local = true;
    }
    (void)store.update(item);
    if (change.kind == ChangeKind::kCreate && item.folder) {
      // Creations refused because this folder was not on the host go now.
      if (auto children = store.allChildren(item.id))
        for (const auto& child : *children)
          if (auto queued = store.pendingFor(child.ino))
            for (auto q : *queued)
              if (q.parked && q.kind == ChangeKind::kCreate) {
                q.parked = false;
                (void)store.updatePending(q);
              }
    }
    // The host put it under another name (a collision it resolved).
    if (item.name != shown.name || item.parent != shown.parent) {
      replica_.tell(shown);
      replica_.tell(item);
    }
    return Outcome::kAccepted;
  }
  const Error& error = *sent.error;
  change.attempts += 1;
  change.lastError = error.localizedDescription();
  bool resolvable = isFileProvider(error, -1000) || isFileProvider(error, -1003);
  if (hostUnreachable(error) || (!waited && resolvable)) {
    (void)store.updatePending(change);
    return Outcome::kKept;
  }
  if (change.kind == ChangeKind::kDelete) {
    // Already gone on the host: the deletion has happened.
    if (isFileProvider(error, -1005)) {
      (void)store.removePending(change.seq);
      (void)reconciler_.removeTree(item);
      return Outcome::kAccepted;
    }
    (void)store.removePending(change.seq);
    item.state = ItemState::kSynced;
    (void)store.update(item);
    replica_.tell(item);
    return Outcome::kRefused;
  }
  // The host lost the item, or the folder it goes into, while the change
  // was on its way (another client deleted it). What was made or written
  // here is not undone: the host's deletion, when it arrives, brings the
  // item back as a creation (Reconciler::dropRemote).
  if (isFileProvider(error, -1005) && (change.kind == ChangeKind::kCreate || item.folder || item.local)) {
    auto parent = store.byId(item.parent);
    bool parentLocal = parent && *parent && (*parent)->state == ItemState::kCreatedLocally;
    if (item.state == ItemState::kCreatedLocally && (parentLocal || change.kind == ChangeKind::kModify)) {
      (void)store.removePending(change.seq);
      // Brought back meanwhile: a creation that carries this change is
      // queued already, or this one goes again behind its folder's.
      if (change.kind == ChangeKind::kCreate) {
        PendingChange again;
        again.kind = ChangeKind::kCreate;
        again.ino = change.ino;
        (void)store.addPending(again);
      }
      return Outcome::kAccepted;
    }
    change.parked = true;
    (void)store.updatePending(change);
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " was not accepted by the host and is kept here: " +
                 change.lastError);
    return waited ? Outcome::kAccepted : Outcome::kRefused;
  }
  if (!waited) {
    change.parked = true;
    (void)store.updatePending(change);
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " was not accepted by the host and is kept here: " +
                 change.lastError);
    return Outcome::kRefused;
  }
  // The caller hears of the refusal, so the change is undone as a local
  // file system would never have made it.
  (void)store.removePending(change.seq);
  if (change.kind == ChangeKind::kCreate) {
    // The failed mkdir or close tells the caller that nothing was made.
    replica_.tell(item);
    ::unlink(replica_.cachePath(item.ino).c_str());
    (void)store.remove(item.ino);
    return Outcome::kRefused;
  }
  if ((change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0) {
    item.name = change.oldName;
    item.parent = change.oldParent;
  }
  // Refused contents: the host's own come back on the next open.
  if ((change.fields & NSFileProviderItemContents) != 0) {
    item.local = false;
    item.localVersion.clear();
  }
  (void)store.update(item);
  replica_.tell(item);
  return Outcome::kRefused;
}

}  // namespace orvik::replica
