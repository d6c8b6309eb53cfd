// The engine's writes: files made, written and committed, folders made,
// items removed, renamed and taken in, each recorded in the replica and
// queued for the host.
#include "fpd/replica/sync_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fpd/replica/digest.h"
#include "fpd/replica/names.h"
#include "platform/file_provider_error_codes.h"
#include "platform/file_system.h"
#include "platform/posix/file_copy.h"
#include "json/utf8.h"

namespace orvik::replica {

void SyncEngine::beginWrite(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  ++replica_.writers[ino];
}

Status SyncEngine::noteWritten(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  if (replica_.written.contains(ino)) return {};
  if (auto s = replica_.store().markWritten(ino); !s) return s;
  replica_.written.insert(ino);
  return {};
}

void SyncEngine::endWrite(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  auto it = replica_.writers.find(ino);
  if (it != replica_.writers.end() && --it->second <= 0) replica_.writers.erase(it);
}

Result<ReplicaItem> SyncEngine::insertLocal(const ReplicaItem& parent, std::string_view name, bool folder) {
  auto& store = replica_.store();
  auto clash = store.child(parent.id, name);
  if (!clash) return std::unexpected(clash.error());
  if (*clash) return failure(EEXIST, "name taken");
  ReplicaItem item;
  item.id = "local-" + replica_.runtime().uniqueName();
  item.parent = parent.id;
  item.name = std::string(name);
  item.folder = folder;
  item.listed = folder;  // nothing in it that the host could list
  item.local = !folder;  // its contents are the cache file
  item.capabilities = kAllCapabilities;
  item.state = ItemState::kCreatedLocally;
  item.madeHere = true;
  auto ino = store.insert(item);
  if (!ino) return std::unexpected(ino.error());
  item.ino = *ino;
  return item;
}

Result<ReplicaItem> SyncEngine::createFile(std::int64_t parentIno, std::string_view name,
                                           Interruption* interruption) {
  if (auto listed = ensureListed(parentIno, interruption); !listed) return std::unexpected(listed.error());
  // The cache file is made before the lock is taken and renamed into place
  // under it: making an inode can take milliseconds on a busy disk, and
  // nothing else need wait for that.
  std::string fresh = cacheDirectory() + "/.new-" + std::to_string(fresh_.fetch_add(1));
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno, "create " + fresh);
  ::close(fd);
  std::lock_guard lock(replica_.mutex);
  auto parent = replica_.existing(parentIno);
  auto made = parent ? insertLocal(*parent, name, false) : Result<ReplicaItem>(std::unexpected(parent.error()));
  if (!made) {
    ::unlink(fresh.c_str());
    return made;
  }
  ReplicaItem item = std::move(*made);
  if (::rename(fresh.c_str(), cachePath(item.ino).c_str()) != 0) {
    int saved = errno;
    ::unlink(fresh.c_str());
    replica_.logIfFailed(replica_.store().remove(item.ino), "remove a file whose cache file could not be made");
    return failure(saved, "create " + cachePath(item.ino));
  }
  return item;
}

Status SyncEngine::commitContents(std::int64_t ino, Sending sending) {
  const bool wait = sending == Sending::kWaited;
  PendingChange change;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(replica_.mutex);
    auto& store = replica_.store();
    ReplicaStore::Batch batch(store);
    auto row = replica_.existing(ino);
    if (!row) return std::unexpected(row.error());
    // Once a change carries the contents, the mark of the writes is done
    // with, unless another writer still has the file open.
    auto clearMark = [&]() -> Status {
      auto writers = replica_.writers.find(ino);
      if (!replica_.written.contains(ino) || (writers != replica_.writers.end() && writers->second > 1)) return {};
      if (auto s = store.clearWritten(ino); !s) return s;
      replica_.written.erase(ino);
      return {};
    };
    struct stat st {};
    if (::stat(cachePath(ino).c_str(), &st) == 0 && st.st_size != row->size) {
      row->size = st.st_size;
      if (auto s = store.update(*row); !s) return s;
    }
    auto queued = store.pendingFor(ino);
    if (!queued) return std::unexpected(queued.error());
    // Rewritten after the host refused it for good: what was refused goes
    // again, with these contents.
    std::optional<std::int64_t> resent;
    for (auto& q : *queued) {
      if (!q.refused || outbox_.sending(q.seq)) continue;
      q.refused = false;
      if (auto s = store.updatePending(q); !s) return s;
      bool carries = q.kind == ChangeKind::kCreate || (q.fields & NSFileProviderItemContents) != 0;
      if (carries && !resent) resent = q.seq;
    }
    if (resent) {
      if (wait) outbox_.expect(*resent);
      seq = *resent;
    }
    bool created = false;
    for (const auto& q : *queued) {
      if (q.kind == ChangeKind::kCreate) created = true;
      // A change not yet sent that carries the contents sends them as they
      // are when it goes: one upload for any number of writes.
      bool carries = q.kind == ChangeKind::kCreate || (q.fields & NSFileProviderItemContents) != 0;
      if (!resent && carries && !outbox_.sending(q.seq)) {
        if (auto s = clearMark(); !s) return s;
        return batch.commit();
      }
    }
    if (auto s = clearMark(); !s) return s;
    if (!resent) {
      if (row->state == ItemState::kCreatedLocally && !created) {
        change.kind = ChangeKind::kCreate;
      } else {
        change.kind = ChangeKind::kModify;
        change.fields = NSFileProviderItemContents;
      }
      change.ino = ino;
      // Queued under the same lock as the decision: a release comes after
      // its close has returned, so the item may be removed or renamed
      // meanwhile, and a creation queued after its item was forgotten would
      // be kept as refused.
      auto added = wait ? queueLocked(change) : store.addPending(change);
      if (!added) return std::unexpected(added.error());
      seq = *added;
    }
    // On a full disk the commit is what fails: the close hears it.
    if (auto s = batch.commit(); !s) return s;
  }
  if (!wait) {
    kickSenders();
    return {};
  }
  return awaitSent(seq);
}

Result<ReplicaItem> SyncEngine::makeFolder(std::int64_t parentIno, std::string_view name, Sending sending,
                                           Interruption* interruption) {
  if (auto listed = ensureListed(parentIno, interruption); !listed) return std::unexpected(listed.error());
  PendingChange change;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(replica_.mutex);
    auto parent = replica_.existing(parentIno);
    if (!parent) return std::unexpected(parent.error());
    if (!parent->folder) return failure(ENOTDIR, "not a folder");
    auto made = insertLocal(*parent, name, true);
    if (!made) return made;
    change.kind = ChangeKind::kCreate;
    change.ino = made->ino;
    // Queued with its item, so that no listing in between finds a folder
    // made here with no creation on its way.
    if (sending == Sending::kBackground) {
      if (auto added = replica_.store().addPending(change); !added) return std::unexpected(added.error());
      kickSenders();
      return made;
    }
    auto added = queueLocked(change);
    if (!added) return std::unexpected(added.error());
    seq = *added;
  }
  if (auto s = awaitSent(seq); !s) return std::unexpected(s.error());
  return item(change.ino);
}

Result<std::optional<std::int64_t>> SyncEngine::removeLocked(ReplicaItem row, bool wait) {
  auto& store = replica_.store();
  if (row.ino == rootIno()) return failure(EBUSY, "the root");
  if (row.folder) {
    auto children = store.children(row.id);
    if (!children) return std::unexpected(children.error());
    if (!children->empty()) return failure(ENOTEMPTY, "folder not empty");
  }
  auto queued = store.pendingFor(row.ino);
  if (!queued) return std::unexpected(queued.error());
  bool sending = false;
  for (const auto& q : *queued) sending = sending || outbox_.sending(q.seq);
  bool maybeThere = replica_.creationMayBeThere(row);
  if (row.state == ItemState::kCreatedLocally && !sending && !maybeThere) {
    // The host never heard of it: it and what was queued for it go here
    // alone.
    ::unlink(cachePath(row.ino).c_str());
    if (auto s = store.remove(row.ino); !s) return std::unexpected(s.error());
    return std::optional<std::int64_t>();
  }
  // What was still to be sent of the item is moot once it is deleted: a
  // deletion never waits behind new contents held for room, which is how
  // a full store is freed through the folder. Its creation stays, to be
  // found on the host and deleted there.
  PendingChange change;
  // Written here and not sent, or not yet known to be taken: the cache no
  // longer holds the host's version of the item. Should the host refuse
  // the deletion, the item comes back as the host has it, and these bytes
  // must not pass for that version.
  bool unsent = replica_.written.contains(row.ino);
  for (const auto& q : *queued) {
    if (q.kind == ChangeKind::kModify && (q.fields & NSFileProviderItemContents) != 0) unsent = true;
    if (q.kind == ChangeKind::kModify && !outbox_.sending(q.seq)) {
      // What it sent may be on the host without its answer having come
      // back: the deletion knows it as the user's.
      change.sent = withDigests(change.sent, q.sent);
      change.sentAfter = firstSentAfter(change.sentAfter, q.sentAfter);
      if (auto s = store.removePending(q.seq); !s) return std::unexpected(s.error());
    }
  }
  if (unsent && !row.folder) row.localVersion.clear();
  row.state = ItemState::kDeletedLocally;
  if (auto s = store.update(row); !s) return std::unexpected(s.error());
  change.kind = ChangeKind::kDelete;
  change.ino = row.ino;
  // Queued with the new state, so that nothing settled in between sees a
  // deleted item with no deletion on its way.
  auto added = wait ? queueLocked(change) : store.addPending(change);
  if (!added) return std::unexpected(added.error());
  return std::optional<std::int64_t>(*added);
}

Status SyncEngine::remove(std::int64_t ino, Sending sending) {
  const bool wait = sending == Sending::kWaited;
  std::optional<std::int64_t> seq;
  {
    std::lock_guard lock(replica_.mutex);
    auto row = replica_.existing(ino);
    if (!row) return std::unexpected(row.error());
    ReplicaStore::Batch batch(replica_.store());
    auto removed = removeLocked(std::move(*row), wait);
    if (!removed) return std::unexpected(removed.error());
    seq = *removed;
    if (auto s = batch.commit(); !s) return s;
  }
  if (!seq) return {};
  if (!wait) {
    kickSenders();
    return {};
  }
  return awaitSent(*seq);
}

// A creation not sent yet goes with the new name and parent: a file's to
// the back of the queue, one refused for good again. Whether nothing more
// needs queueing for the rename (the creation carries it).
Result<bool> SyncEngine::renameCreation(const ReplicaItem& row, bool& queuedAny) {
  auto& store = replica_.store();
  bool resend = false;
  auto queued = store.pendingFor(row.ino);
  if (!queued) return std::unexpected(queued.error());
  bool requeued = false;
  bool carried = false;
  for (const auto& q : *queued) {
    if (q.kind != ChangeKind::kCreate || outbox_.sending(q.seq) || q.refused) continue;
    // A file's creation goes to the back of the queue, behind whatever
    // freed its new name (the deletion of the file a save replaces):
    // sent before that, it would find the name taken.
    if (!row.folder) {
      if (auto s = store.removePending(q.seq); !s) return std::unexpected(s.error());
      outbox_.release(q.seq);
      PendingChange again;
      again.kind = ChangeKind::kCreate;
      again.ino = row.ino;
      // An earlier attempt may have reached the host without its answer
      // coming back: the creation that goes instead knows what it sent
      // and where, so that it looks for that item there first rather
      // than make a second one under the new name.
      again.sent = q.sent;
      again.sentAfter = q.sentAfter;
      again.oldParent = q.oldParent;
      again.oldName = q.oldName;
      auto added = store.addPending(again);
      if (!added) return std::unexpected(added.error());
      if (replica_.uncertain.erase(q.seq) > 0) replica_.uncertain.insert(*added);
      requeued = true;
      break;
    }
    carried = true;
    break;
  }
  if (requeued) {
    queuedAny = true;
  } else if (!carried) {
    // A creation the host refused for good goes again under the new
    // name, which may be what it refused.
    for (auto q : *queued)
      if (q.kind == ChangeKind::kCreate && !outbox_.sending(q.seq) && q.refused) {
        q.refused = false;
        if (auto s = store.updatePending(q); !s) return std::unexpected(s.error());
        resend = true;
      }
  }
  // Carried by a creation not sent yet, or not even queued: a file
  // still being written is created on close.
  if (requeued || carried || queued->empty()) resend = true;
  return resend;
}

// Whether the folder is the item or lies below it: a folder cannot go
// into itself or below.
Result<bool> SyncEngine::within(const ReplicaItem& folder, std::int64_t ino) {
  auto& store = replica_.store();
  for (ReplicaItem at = folder; !isRoot(at.id);) {
    if (at.ino == ino) return true;
    auto up = store.byId(at.parent);
    if (!up) return std::unexpected(up.error());
    if (!*up) break;
    at = std::move(**up);
  }
  return false;
}

Status SyncEngine::rename(std::int64_t ino, std::int64_t newParentIno, std::string_view newName, Sending sending,
                          bool replace) {
  if (auto listed = ensureListed(newParentIno); !listed) return listed;
  const bool wait = sending == Sending::kWaited;
  PendingChange change;
  bool resend = false;
  bool queuedAny = false;
  std::optional<std::int64_t> seq;
  {
    std::lock_guard lock(replica_.mutex);
    auto& store = replica_.store();
    auto row = replica_.existing(ino);
    if (!row) return std::unexpected(row.error());
    if (row->ino == rootIno()) return failure(EBUSY, "the root");
    auto parent = replica_.existing(newParentIno);
    if (!parent) return std::unexpected(parent.error());
    if (!parent->folder) return failure(ENOTDIR, "not a folder");
    if (auto inside = within(*parent, ino); !inside) return std::unexpected(inside.error());
    else if (*inside) return failure(EINVAL, "into itself");
    auto clash = store.child(parent->id, newName);
    if (!clash) return std::unexpected(clash.error());
    change.kind = ChangeKind::kModify;
    change.ino = ino;
    change.oldParent = row->parent;
    change.oldName = row->name;
    if (row->name != newName) change.fields |= NSFileProviderItemFilename;
    if (row->parent != parent->id) change.fields |= NSFileProviderItemParentItemIdentifier;
    if (change.fields == 0) return {};
    ReplicaStore::Batch batch(store);
    if (*clash && (*clash)->ino != ino) {
      // rename(2) replaces what has the new name, in one step: the
      // source is looked at first, and nothing is removed when the
      // rename cannot be made.
      if (!replace) return failure(EEXIST, "name taken");
      if ((*clash)->folder && !row->folder) return failure(EISDIR, "a folder has that name");
      if (!(*clash)->folder && row->folder) return failure(ENOTDIR, "a file has that name");
      auto replaced = removeLocked(std::move(**clash), false);
      if (!replaced) return std::unexpected(replaced.error());
      queuedAny = replaced->has_value();
    }
    row->name = std::string(newName);
    row->parent = parent->id;
    if (auto s = store.update(*row); !s) return s;
    // What the host refused for good of the item goes again with the new
    // name, which may be what it refused.
    if (auto queued = store.pendingFor(ino); queued && row->state != ItemState::kCreatedLocally) {
      for (auto q : *queued)
        if (q.refused && !outbox_.sending(q.seq)) {
          q.refused = false;
          if (auto s = store.updatePending(q); !s) return s;
        }
    }
    if (row->state == ItemState::kCreatedLocally) {
      auto renamed = renameCreation(*row, queuedAny);
      if (!renamed) return std::unexpected(renamed.error());
      resend = *renamed;
    }
    if (!resend) {
      // Queued under the same lock as the new name: the answer to a
      // creation on its way, settled in between, would otherwise find no
      // later change and put the host's (old) name back.
      auto added = wait ? queueLocked(change) : store.addPending(change);
      if (!added) return std::unexpected(added.error());
      seq = *added;
    }
    // On a full disk the commit is what fails: the rename is not made.
    if (auto s = batch.commit(); !s) return s;
    queuedAny = queuedAny || resend || seq.has_value();
  }
  if (!seq && wait && queuedAny) {
    // A caller that waits sees what it set going go.
    (void)outbox_.run(std::nullopt, false);
    return {};
  }
  if (!seq || !wait) {
    if (queuedAny) kickSenders();
    return {};
  }
  return awaitSent(*seq);
}

Result<ReplicaItem> SyncEngine::takeIn(std::int64_t parentIno, std::string_view name,
                                      const std::optional<std::string>& contents) {
  std::lock_guard lock(replica_.mutex);
  auto& store = replica_.store();
  auto parent = replica_.existing(parentIno);
  if (!parent) return std::unexpected(parent.error());
  if (!parent->folder) return failure(ENOTDIR, "not a folder");
  std::string wanted = isValidUtf8(name) ? std::string(name) : decodeUtf8Lossy(name);
  auto clash = store.child(parent->id, wanted);
  if (!clash) return std::unexpected(clash.error());
  if (*clash && !contents && (*clash)->folder) return std::move(**clash);
  if (*clash) {
    auto siblings = store.children(parent->id);
    if (!siblings) return std::unexpected(siblings.error());
    wanted = freeName(wanted, [&](std::string_view candidate) {
      return std::any_of(siblings->begin(), siblings->end(), [&](const ReplicaItem& s) { return s.name == candidate; });
    });
  }
  auto made = insertLocal(*parent, wanted, !contents);
  if (!made) return made;
  if (contents) {
    std::string cache = cachePath(made->ino);
    if (::rename(contents->c_str(), cache.c_str()) != 0) {
      auto copied = copyFileContents(*contents, cache);
      if (!copied) {
        ::unlink(cache.c_str());
        replica_.logIfFailed(store.remove(made->ino), "remove a file whose contents could not be taken in");
        return std::unexpected(copied.error());
      }
      ::unlink(contents->c_str());
    }
    struct stat st {};
    if (::stat(cache.c_str(), &st) == 0) made->size = st.st_size;
    if (auto s = store.update(*made); !s) return std::unexpected(s.error());
  }
  PendingChange create;
  create.kind = ChangeKind::kCreate;
  create.ino = made->ino;
  if (auto added = store.addPending(create); !added) return std::unexpected(added.error());
  std::string shown = logName(replica_.pathOf(*made));
  replica_.log("sync: " + shown + " was written while the folder was not mounted and is sent now" +
               (wanted != name ? std::string(" (written as ") + logName(name) + ")" : std::string()));
  return made;
}

Status SyncEngine::syncReplica() {
  std::lock_guard lock(replica_.mutex);
  return replica_.store().syncToDisk();
}

}  // namespace orvik::replica
