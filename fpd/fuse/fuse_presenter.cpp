/*
 * Keeps one entry per shown domain, pairing a sync engine over the domain's replica directory with
 * a FUSE mount on its folder, and answers requests about items by path. present() opens the
 * engine, mounts the folder over it and starts the engine last; takeDown() undoes this from the
 * mount inwards. states(), evict() and keep() share one route: lock, let find() turn the user's
 * path into an item, then call the engine with that item's inode number. The public methods take
 * mutex_ themselves and it is not recursive, so find() and takeDown() must not lock, and refused()
 * leaves the locking to refusedChanges().
 */
#include "fpd/fuse/fuse_presenter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <utility>

#include "fpd/fuse/item_paths.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/unsent_export.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::fuse {

FusePresenter::FusePresenter(std::string replicas, replica::SyncEngine::Settings settings,
                             std::function<void(const std::string&)> log, std::string preserved)
    : replicas_(std::move(replicas)), settings_(settings), log_(std::move(log)), preserved_(std::move(preserved)) {}

FusePresenter::~FusePresenter() {
  std::lock_guard lock(mutex_);
  for (auto& [domain, shown] : shown_) takeDown(shown);
  shown_.clear();
}

// "%" is not a plain byte, so it is escaped too and two identifiers cannot share a name: "a/b"
// gives "a%2Fb", while "a%2Fb" gives "a%252Fb". The result holds no "/" and no leading dot, so it
// stays one visible folder directly inside replicas_.
std::string FusePresenter::replicaName(std::string_view domain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    // Without the cast a byte such as 0xC3 could be negative, and c >> 4 would then index outside
    // kHex.
    auto c = static_cast<unsigned char>(domain[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  // An escape has two hex digits after its "%", so a lone "%" cannot clash with another
  // identifier. An empty name would make the replica directory replicas_ itself, which discard()
  // would delete with every domain in it.
  return name.empty() ? "%" : name;
}

// The mount was built on a reference to the engine, so the engine has to outlive it. The map entry
// stays, emptied of both; the caller drops it while still holding mutex_.
void FusePresenter::takeDown(Shown& shown) {
  // No more calls from the folder, then no more work of the engine.
  if (shown.mount) shown.mount->unmount();
  shown.mount.reset();
  if (shown.engine) shown.engine->stop();
  shown.engine.reset();
}

// Failures are only logged, so a caller learns the outcome from shown(). A domain that moves to
// another folder and then fails to open or mount ends up not shown, since its old mount is already
// gone.
void FusePresenter::present(const FileProviderDomain& domain, const std::string& folder,
                            std::shared_ptr<ReplicatedExtension> extension) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(domain.identifier);
  if (it != shown_.end()) {
    // A record that changed in other ways keeps its mount.
    if (it->second.folder == folder) {
      if (it->second.extension != extension) {
        // The extension's process was started again: the mount, the open
        // files and the queue stay, and the engine talks to the new one.
        it->second.engine->setExtension(extension);
        it->second.extension = std::move(extension);
        log_("fuse: domain " + domain.identifier + " goes on with a new extension process");
      }
      return;
    }
    // The folder differs, so the mount must be made anew. The old engine is stopped before the
    // same replica directory is opened again below.
    takeDown(it->second);
    shown_.erase(it);
  }
  std::string directory = replicas_ + "/" + replicaName(domain.identifier);
  replica::SyncEngine::Feedback feedback;
  // The callback holds copies because the engine keeps it after present() has returned, when
  // `domain` may no longer exist.
  feedback.log = [log = log_, name = domain.identifier](const std::string& line) { log(name + ": " + line); };
  auto engine = replica::SyncEngine::open(extension, directory, std::move(feedback));
  if (!engine) {
    log_("fuse: no replica for domain " + domain.identifier + ": " + engine.error().localizedDescription());
    return;
  }
  std::string strays;
  // The time in seconds gives separate mounts separate folders, in the form
  // "library-unmounted-1700000000". With no preserved_ the path stays empty.
  if (!preserved_.empty())
    strays = preserved_ + "/" + replicaName(domain.identifier) + "-unmounted-" + std::to_string(std::time(nullptr));
  auto mounted = FuseFolder::mount(**engine, folder, strays);
  // On failure the engine, not yet started, is destroyed on return and no entry is made.
  if (!mounted) {
    log_("fuse: cannot mount domain " + domain.identifier + " on " + folder + ": " +
         mounted.error().localizedDescription());
    return;
  }
  (*engine)->start(settings_);
  log_("fuse: domain " + domain.identifier + " mounted on " + folder);
  // Moving the unique_ptr does not move the engine itself, so the reference the mount was given
  // stays valid.
  shown_.emplace(domain.identifier, Shown{folder, std::move(extension), std::move(*engine), std::move(*mounted)});
}

// Leaves the replica directory on disk, so a later present() picks up where this one ended;
// discard() is what deletes it. An unknown domain is ignored.
void FusePresenter::withdraw(std::string_view domain) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(domain);
  if (it == shown_.end()) return;
  takeDown(it->second);
  log_("fuse: domain " + std::string(domain) + " unmounted from " + it->second.folder);
  shown_.erase(it);
}

void FusePresenter::workingSetChanged(std::string_view domain) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(domain);
  if (it != shown_.end()) it->second.engine->workingSetChanged();
}

Result<std::vector<replica::SyncEngine::RefusedChange>> FusePresenter::refusedChanges(std::string_view domain) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(domain);
  if (it == shown_.end()) return std::unexpected(fileProviderError(NSFileProviderErrorNoSuchItem));
  return it->second.engine->refusedChanges();
}

bool FusePresenter::shown(std::string_view domain) {
  std::lock_guard lock(mutex_);
  return shown_.contains(domain);
}

// Also works for a domain that is not shown, from its directory alone. Taking the domain down
// first keeps the engine from changing the replica while it is exported and deleted. If the export
// fails, the domain remains unmounted but its replica is kept.
Status FusePresenter::discard(std::string_view domain, const std::optional<std::string>& keepUnsentIn) {
  std::lock_guard lock(mutex_);
  if (auto it = shown_.find(domain); it != shown_.end()) {
    takeDown(it->second);
    shown_.erase(it);
  }
  std::string name(domain);
  std::string directory = replicas_ + "/" + replicaName(domain);
  if (keepUnsentIn) {
    // The domain's folder is left unwritable while nothing is mounted on
    // it; what is kept goes into it now.
    struct stat st {};
    if (::stat(keepUnsentIn->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      (void)::chmod(keepUnsentIn->c_str(), 0700);
    // Must come before remove_all(): until this succeeds, the replica may hold the only copy of
    // the unsent changes.
    auto written = replica::exportUnsent(directory, *keepUnsentIn);
    if (!written) {
      // The replica stays where it is rather than lose what it holds.
      log_("fuse: could not keep the unsent changes of domain " + name + " in " + *keepUnsentIn + ": " +
           written.error().localizedDescription() + "; its replica stays in " + directory);
      return std::unexpected(written.error());
    }
    if (*written > 0) {
      log_("fuse: kept " + std::to_string(*written) + " unsent item(s) of domain " + name + " in " + *keepUnsentIn);
    }
  }
  // This overload reports filesystem errors through its argument instead of throwing, and a
  // directory that does not exist counts as nothing to remove.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return {};
}

// Gives an empty list both when nothing was refused and when the changes cannot be read, as for a
// domain not shown; refusedChanges() tells these apart.
std::vector<fpd::DomainPresenter::Refused> FusePresenter::refused(std::string_view domain) {
  auto changes = refusedChanges(domain);
  if (!changes) return {};
  std::vector<Refused> shown;
  for (const auto& change : *changes) {
    std::string kind = change.kind == replica::ChangeKind::kCreate   ? "create"
                       : change.kind == replica::ChangeKind::kDelete ? "delete"
                                                                     : "modify";
    shown.push_back({change.path, std::move(kind), change.reason});
  }
  return shown;
}

// The caller must hold mutex_ for as long as it uses the result: Found carries a plain pointer to
// the engine, which withdraw() or discard() would destroy.
Result<FusePresenter::Found> FusePresenter::find(std::string_view domain, const ItemPath& path) {
  auto it = shown_.find(domain);
  if (it == shown_.end()) return std::unexpected(notShown(domain));
  replica::SyncEngine& engine = *it->second.engine;
  const bool relative = !path.path.starts_with('/');
  if (relative && path.cwd.empty()) {
    // Taken from the root instead, it would name another item.
    Error error = fileProviderError(NSFileProviderErrorNoSuchItem);
    error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                           "The working folder could not be read, so \"" + path.path +
                               "\" names no item; give its path from the folder's root.");
    return std::unexpected(std::move(error));
  }
  auto names = domainNames(path.path, path.cwd, it->second.folder);
  std::string shown;
  // {"Docs", "a.txt"} becomes "/Docs/a.txt". The root has no names and leaves this empty, which is
  // why "/" is put in its place further down.
  for (const auto& name : names) shown += "/" + name;
  auto item = engine.find(names);
  if (!item) {
    // ENOTDIR means the path runs through a file, as in "/a.txt/b", so it also counts as no such
    // item. Other errors reach the caller unchanged.
    if (replica::errnoFor(item.error()) != ENOENT && replica::errnoFor(item.error()) != ENOTDIR)
      return std::unexpected(item.error());
    // Why: the deepest folder on the way that the replica has may not have
    // been listed yet, which is not the same as the item not being there.
    std::string why;
    // Tries ever shorter prefixes and stops at the first that exists. For "/A/B/c", depth runs 2,
    // 1, 0: "/A/B", then "/A", then the root.
    for (auto depth = names.size(); depth-- > 0;) {
      auto above = engine.find(std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth)));
      if (!above) continue;
      if (above->folder && !above->listed) why = " (a folder nobody has opened is not listed for this)";
      break;
    }
    // The path as it was resolved, so that a relative one taken from
    // another folder than meant shows where it led.
    std::string where = shown.empty() ? "/" : shown;
    Error error = fileProviderError(NSFileProviderErrorNoSuchItem);
    error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                           "The folder of \"" + std::string(domain) + "\" has no item at " + where + why + ".");
    return std::unexpected(std::move(error));
  }
  return Found{&engine, std::move(*item), shown.empty() ? "/" : shown};
}

Result<fpd::DomainPresenter::States> FusePresenter::states(std::string_view domain, const ItemPath& path) {
  std::lock_guard lock(mutex_);
  auto found = find(domain, path);
  if (!found) return std::unexpected(found.error());
  auto read = found->engine->statusWithChildren(found->item.ino);
  if (!read) return std::unexpected(read.error());
  States states;
  for (const auto& status : *read) {
    ItemState shown;
    shown.path = status.path;
    shown.state = std::string(replica::stateName(status.state));
    shown.reason = status.reason;
    shown.folder = status.item.folder;
    shown.size = status.item.size;
    shown.kept = status.kept;
    // A file has no children to list, so it reports true; only a folder whose contents were not
    // fetched yet reports false.
    shown.listed = !status.item.folder || status.item.listed;
    states.items.push_back(std::move(shown));
  }
  // Comparing inode numbers rather than text covers each spelling of the root, such as "", "/" or
  // "Docs/..".
  if (found->item.ino == found->engine->rootIno()) {
    auto summary = found->engine->summary();
    if (!summary) return std::unexpected(summary.error());
    Summary shown;
    // Relies on the state values running from 0 to kSyncStates - 1. States with a count of zero
    // are sent too.
    for (int state = 0; state < replica::kSyncStates; ++state)
      shown.counts.emplace_back(std::string(replica::stateName(static_cast<replica::SyncState>(state))),
                                summary->counts[static_cast<std::size_t>(state)]);
    shown.bytesWaiting = summary->bytesWaiting;
    states.summary = std::move(shown);
  }
  return states;
}

Result<fpd::DomainPresenter::Evicted> FusePresenter::evict(std::string_view domain, const ItemPath& path) {
  std::lock_guard lock(mutex_);
  auto found = find(domain, path);
  if (!found) return std::unexpected(found.error());
  auto evicted = found->engine->evict(found->item.ino);
  if (!evicted) return std::unexpected(evicted.error());
  // Items that could not be evicted do not make the call fail; they are returned with their paths
  // and reasons beside the totals.
  Evicted shown{evicted->files, evicted->bytes, {}};
  for (auto& skipped : evicted->skipped) shown.notEvicted.push_back({std::move(skipped.path), std::move(skipped.reason)});
  return shown;
}

Result<fpd::DomainPresenter::Kept> FusePresenter::keep(std::string_view domain, const ItemPath& path) {
  std::lock_guard lock(mutex_);
  auto found = find(domain, path);
  if (!found) return std::unexpected(found.error());
  auto kept = found->engine->keep(found->item.ino);
  if (!kept) return std::unexpected(kept.error());
  // The answer carries the resolved path, so a relative one shows which item was meant.
  return Kept{found->path, kept->toDownload};
}

}  // namespace orvik::fuse
