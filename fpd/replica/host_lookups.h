// Looks on the host for what an attempt of a change made there, when its
// answer never came or the host put the upload elsewhere: the twin of an
// item made here (same name, kind and bytes), the copy of contents sent
// (found by their digest), and whether the host's version holds what was
// sent. Each lists or fetches through the extension, without the replica's
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "platform/item.h"
#include "platform/item_identifier.h"
#include "platform/replicated_extension.h"
#include "platform/runtime.h"

namespace orvik::replica {

// The size of the file at path, or -1.
[[nodiscard]] std::int64_t fileSize(const std::string& path);

// What the host has under a name in a folder.
struct Twin {
  FileProviderItemRef item;         // the item that is the one made here
  std::set<std::string> names;      // every name the host has in the folder
  std::optional<Error> error;       // the folder could not be listed
  bool older = false;               // it holds what was sent before, not what the cache holds now
};

// Whether a file the host handed over holds what the cache holds now, or
// what an earlier attempt of the change sent (its digests): a copy of ours.
enum class Ours { kNo, kAsNow, kAsSent };
[[nodiscard]] Ours whoseBytes(const std::string& fetched, const std::string& cache, const std::string& sentDigests);

// Whether the host's version that an answer describes holds what an upload
// sent (its digest): the host's answer says nothing of a copy it made
// instead, and an answer of the size sent may still be someone else's
// version, of that size by chance, made while the upload was on its way.
// Not known when that version cannot be fetched, or the host has moved past
// it meanwhile.
[[nodiscard]] std::optional<bool> holdsSent(Runtime& runtime, ReplicatedExtension& extension,
                                            const FileProviderItem& answer, const std::string& digest);

// The host's copy of contents sent here beside another item (a conflict):
// an item of the folder, not `except`, holding one of the digests, and one
// `eligible` takes when given.
struct Copy {
  FileProviderItemRef item;
  std::string digest;           // which of them
  std::optional<Error> error;   // the folder could not be listed
};
[[nodiscard]] Copy findCopy(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent,
                            const ItemIdentifier& except, const std::string& digests,
                            const std::function<bool(const FileProviderItem&)>& eligible = {});

// Looks in the host's folder for the item made here: the same name and
// kind, and for a file the same size and bytes as its cache file or as an
// earlier attempt of its creation sent (sentDigest). With empty, a folder
// counts only when nothing is in it (it is to be deleted, and a folder with
// contents is not provably the one made here).
[[nodiscard]] Twin findTwin(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent,
                            const std::string& name, bool folder, const std::string& cache, bool empty,
                            const std::string& sentDigest);

}  // namespace orvik::replica
