/*
 * Finds out from the host's own listing and bytes whether something sent from here arrived. What
 * the listing tells, such as name, kind or size, narrows the candidates, and only files that pass
 * are downloaded and compared. Each downloaded file is unlinked once compared. Nothing is kept
 * between calls, and a searched folder that cannot be listed is reported as an error, not as a
 * plain no.
 */
#include "fpd/replica/host_lookups.h"

#include <sys/stat.h>
#include <unistd.h>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/digest.h"
#include "fpd/replica/errors.h"
#include "platform/content_type.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/file_copy.h"

namespace orvik::replica {

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

Ours whoseBytes(const std::string& fetched, const std::string& cache, const std::string& sentDigests) {
  // The cache is compared first, so bytes that match both it and a sent digest count as kAsNow. A
  // file whose digest cannot be taken ends as kNo.
  if (sameFileBytes(fetched, cache)) return Ours::kAsNow;
  if (auto digest = contentDigest(fetched); digest && hasDigest(sentDigests, *digest)) return Ours::kAsSent;
  return Ours::kNo;
}

std::optional<bool> holdsSent(Runtime& runtime, ReplicatedExtension& extension, const FileProviderItem& answer,
                              const std::string& digest) {
  auto version = answer.itemVersion().value_or(FileProviderItemVersion{});
  auto fetched = extension_calls::fetch(runtime, extension, answer.itemIdentifier(), version);
  if (!fetched) return std::nullopt;
  auto got = contentDigest(fetched->file);
  ::unlink(fetched->file.c_str());
  // The bytes may be of a newer version than the one asked for, which the item that came with them
  // tells. Without such an item the version asked for is assumed.
  auto now = fetched->item ? fetched->item->itemVersion().value_or(FileProviderItemVersion{}) : version;
  if (!got || now.contentVersion != version.contentVersion) return std::nullopt;
  return hasDigest(digest, *got);
}

Copy findCopy(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent,
              const ItemIdentifier& except, const std::string& digests,
              const std::function<bool(const FileProviderItem&)>& eligible) {
  Copy copy;
  auto listed = extension_calls::listAll(runtime, extension, parent);
  if (!listed) copy.error = listed.error();
  for (const auto& candidate : listed ? *listed : FileProviderItemList{}) {
    if (candidate->itemIdentifier() == except || !hasDigestOfSize(digests, candidate->documentSize().value_or(-1)))
      continue;
    if (eligible && !eligible(*candidate)) continue;
    auto fetched = extension_calls::fetch(runtime, extension, candidate->itemIdentifier(),
                                          candidate->itemVersion().value_or(FileProviderItemVersion{}));
    // An item deleted since the listing cannot be the copy and leaves no error. Any other failure
    // is remembered while the search goes on, so a later match can come back with error set as
    // well.
    if (!fetched) {
      // It may be the one: not known whether the copy is there.
      if (!isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) copy.error = fetched.error();
      continue;
    }
    auto digest = contentDigest(fetched->file);
    ::unlink(fetched->file.c_str());
    if (digest && hasDigest(digests, *digest)) {
      copy.item = fetched->item ? fetched->item : candidate;
      copy.digest = *digest;
      return copy;
    }
  }
  return copy;
}

Twin findTwin(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent, const std::string& name,
              bool folder, const std::string& cache, bool empty, const std::string& sentDigest) {
  Twin twin;
  auto listed = extension_calls::listAll(runtime, extension, parent);
  if (!listed) {
    twin.error = listed.error();
    return twin;
  }
  for (const auto& candidate : *listed) {
    // Names are gathered before any test, and a match does not end the loop, so the set is
    // complete: with a, b and c listed and b the twin, c is still added.
    twin.names.insert(candidate->filename());
    if (twin.item || candidate->filename() != name) continue;
    auto type = candidate->contentType();
    bool isFolder = type && *type == UTType::folder();
    if (isFolder != folder) continue;
    if (folder) {
      if (empty) {
        auto inside = extension_calls::listAll(runtime, extension, candidate->itemIdentifier());
        // A folder that cannot be listed is passed over like one with contents.
        if (!inside || !inside->empty()) continue;
      }
      twin.item = candidate;
      continue;
    }
    auto size = candidate->documentSize().value_or(-1);
    // Either size will do: with 12 bytes in the cache and 8 sent earlier, candidates of 12 or 8
    // are fetched, and one of 20 is skipped without a download.
    if (size != fileSize(cache) && !hasDigestOfSize(sentDigest, size)) continue;
    auto fetched = extension_calls::fetch(runtime, extension, candidate->itemIdentifier(),
                                          candidate->itemVersion().value_or(FileProviderItemVersion{}));
    if (!fetched) {
      // It may be the twin: not known whether it is there.
      if (!isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) twin.error = fetched.error();
      continue;
    }
    Ours ours = whoseBytes(fetched->file, cache, sentDigest);
    ::unlink(fetched->file.c_str());
    if (ours == Ours::kNo) continue;
    twin.item = fetched->item ? fetched->item : candidate;
    twin.older = ours == Ours::kAsSent;
  }
  return twin;
}

}  // namespace orvik::replica
