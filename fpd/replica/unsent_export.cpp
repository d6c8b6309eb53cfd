#include "fpd/replica/unsent_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "fpd/replica/replica_store.h"
#include "platform/file_system.h"
#include "platform/item_identifier.h"

namespace orvik::replica {
namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The names from the root down to the item, or nothing when a parent is
// missing (the item hangs below a folder the replica no longer has).
Result<std::optional<std::vector<std::string>>> namesOf(ReplicaStore& store, const ReplicaItem& item) {
  std::vector<std::string> names{item.name};
  ItemIdentifier parent = item.parent;
  // A cycle cannot come from the engine, but a damaged database must not
  // hang the removal of its domain.
  for (int depth = 0; depth < 4096; ++depth) {
    if (parent == ItemIdentifier(NSFileProviderRootContainerItemIdentifier)) {
      return std::optional<std::vector<std::string>>(std::vector<std::string>(names.rbegin(), names.rend()));
    }
    auto folder = store.byId(parent);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::optional<std::vector<std::string>>();
    names.push_back((*folder)->name);
    parent = (*folder)->parent;
  }
  return std::optional<std::vector<std::string>>();
}

// A name in folder that nothing holds yet.
std::string freeName(const std::string& folder, const std::string& name) {
  if (!exists(folder + "/" + name)) return name;
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string candidate = stem + (n == 1 ? " (unsent)" : " (unsent " + std::to_string(n) + ")") + extension;
    if (!exists(folder + "/" + candidate)) return candidate;
  }
}

}  // namespace

Result<std::size_t> exportUnsent(const std::string& replicaDirectory, const std::string& target) {
  const std::string database = replicaDirectory + "/replica.db";
  if (!exists(database)) return std::size_t{0};
  auto store = ReplicaStore::open(database);
  if (!store) return std::unexpected(store.error());
  auto pending = (*store)->allPending();
  if (!pending) return std::unexpected(pending.error());

  std::set<std::int64_t> kept;
  for (const auto& change : *pending) {
    if (change.kind == ChangeKind::kDelete) continue;
    // A modification of names or place only has nothing the host lacks.
    if (change.kind == ChangeKind::kModify && (change.fields & NSFileProviderItemContents) == 0) continue;
    kept.insert(change.ino);
  }

  // Parents before their children, so that a folder written out is where
  // its children go, also when it had to take another name.
  struct Kept {
    ReplicaItem item;
    std::vector<std::string> names;  // from the root; the name alone when its folders are gone
  };
  std::vector<Kept> items;
  for (std::int64_t ino : kept) {
    auto item = (*store)->byIno(ino);
    if (!item) return std::unexpected(item.error());
    if (!*item || (*item)->state == ItemState::kDeletedLocally) continue;
    auto names = namesOf(**store, **item);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> path = *names ? **names : std::vector<std::string>{(*item)->name};
    items.push_back({std::move(**item), std::move(path)});
  }
  std::sort(items.begin(), items.end(), [](const Kept& a, const Kept& b) {
    return a.names.size() != b.names.size() ? a.names.size() < b.names.size() : a.item.ino < b.item.ino;
  });

  FileSystem& files = platformFileSystem();
  std::map<ItemIdentifier, std::string> written;  // folders written out, by identifier
  std::size_t count = 0;
  for (const auto& [item, names] : items) {
    std::string folder;
    if (auto parent = written.find(item.parent); parent != written.end()) {
      folder = parent->second;
    } else {
      // The folders on the way, each merged into what target holds, or
      // given a free name where a file of that name is in the way.
      folder = target;
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        std::string next = folder + "/" + names[i];
        struct stat info {};
        if (::lstat(next.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) next = folder + "/" + freeName(folder, names[i]);
        folder = std::move(next);
      }
      if (auto made = files.createDirectories(folder); !made) return std::unexpected(made.error());
    }
    std::string destination = folder + "/" + names.back();
    if (item.folder) {
      struct stat info {};
      bool directory = ::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (!directory) destination = folder + "/" + freeName(folder, names.back());
      if (auto made = files.createDirectories(destination); !made) return std::unexpected(made.error());
      written.emplace(item.id, destination);
    } else {
      destination = folder + "/" + freeName(folder, names.back());
      // The engine keeps an item's contents in cache/<ino>; a new file
      // nothing was written to has none and is written out empty.
      std::string cached = replicaDirectory + "/cache/" + std::to_string(item.ino);
      if (exists(cached)) {
        if (auto copied = files.copyItem(cached, destination); !copied) return std::unexpected(copied.error());
      } else {
        int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(posixError(errno, "create " + destination));
        ::close(fd);
      }
    }
    ++count;
  }
  return count;
}

}  // namespace orvik::replica
