// The platform's item protocol and the small values it is made of: byte
// strings, item versions, item fields, capability bits and content policies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_type.h"
#include "platform/date.h"
#include "platform/item_identifier.h"

namespace orvik {

// Bytes that the platform stores for us and hands back unchanged (NSData):
// page cursors, sync anchors and the two halves of an item version. They are
// not text: any byte value may occur, and nothing guarantees valid UTF-8.
using ByteString = std::string;

// An item's version (NSFileProviderItemVersion): the version of its contents
// and the version of its metadata, each an opaque byte string that the
// platform only ever compares for equality.
struct FileProviderItemVersion {
  ByteString contentVersion;
  ByteString metadataVersion;

  friend bool operator==(const FileProviderItemVersion&, const FileProviderItemVersion&) = default;
};

// A set of item fields (NSFileProviderItemFields), a bit set with the
// platform's bit values. The platform uses it to say which fields of an item
// changed, and we use it to say which ones are still pending.
using FileProviderItemFields = std::uint64_t;
inline constexpr FileProviderItemFields NSFileProviderItemContents = 1u << 0;
inline constexpr FileProviderItemFields NSFileProviderItemFilename = 1u << 1;
inline constexpr FileProviderItemFields NSFileProviderItemParentItemIdentifier = 1u << 2;
inline constexpr FileProviderItemFields NSFileProviderItemLastUsedDate = 1u << 3;
inline constexpr FileProviderItemFields NSFileProviderItemTagData = 1u << 4;
inline constexpr FileProviderItemFields NSFileProviderItemFavoriteRank = 1u << 5;
inline constexpr FileProviderItemFields NSFileProviderItemCreationDate = 1u << 6;
inline constexpr FileProviderItemFields NSFileProviderItemContentModificationDate = 1u << 7;
inline constexpr FileProviderItemFields NSFileProviderItemFileSystemFlags = 1u << 8;
inline constexpr FileProviderItemFields NSFileProviderItemExtendedAttributes = 1u << 9;
inline constexpr FileProviderItemFields NSFileProviderItemTypeAndCreator = 1u << 10;

// What the user may do with an item (NSFileProviderItemCapabilities), a bit
// set with the platform's bit values. Some bits have two names: the same bit
// means one thing for a file and another for a folder.
using FileProviderItemCapabilities = std::uint64_t;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsReading = 1u << 0;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsContentEnumerating = 1u << 0;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsWriting = 1u << 1;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsAddingSubItems = 1u << 1;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsReparenting = 1u << 2;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsRenaming = 1u << 3;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsTrashing = 1u << 4;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsDeleting = 1u << 5;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsEvicting = 1u << 6;
inline constexpr FileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsExcludingFromSync = 1u << 7;

// When the platform downloads an item's contents (NSFileProviderContentPolicy),
// with the platform's values.
enum class FileProviderContentPolicy : int {
  inherited = 0,                             // as the folders above it say
  downloadLazily = 1,                        // on first use
  downloadLazilyAndEvictOnRemoteUpdate = 2,  // on first use, dropped when it changes remotely
  downloadEagerlyAndKeepDownloaded = 3,      // at once, and kept
};

// The platform's item protocol (NSFileProviderItem): what the platform asks of
// every item it is handed, and what it hands us as templates of items to
// create or as items with changed values.
//
// Three queries are required. The others are optional: an implementation that
// does not override one does not answer it, and the platform then applies its
// own default. For contentType, capabilities, itemVersion and contentPolicy,
// nullopt means exactly "does not answer" (the platform's respondsToSelector:
// is false), because an item that answers always answers with a value. For
// documentSize and contentModificationDate the platform makes no difference
// between not answering and answering nil, and nullopt means both.
//
// Implementations are immutable after construction, so any thread may query
// them, also concurrently.
class FileProviderItem {
 public:
  virtual ~FileProviderItem() = default;

  [[nodiscard]] virtual ItemIdentifier itemIdentifier() const = 0;
  [[nodiscard]] virtual ItemIdentifier parentItemIdentifier() const = 0;
  [[nodiscard]] virtual std::string filename() const = 0;

  [[nodiscard]] virtual std::optional<UTType> contentType() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<FileProviderItemCapabilities> capabilities() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<FileProviderItemVersion> itemVersion() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<FileProviderContentPolicy> contentPolicy() const { return std::nullopt; }

 protected:
  FileProviderItem() = default;
  FileProviderItem(const FileProviderItem&) = default;
  FileProviderItem(FileProviderItem&&) = default;
  FileProviderItem& operator=(const FileProviderItem&) = default;
  FileProviderItem& operator=(FileProviderItem&&) = default;
};

// Items handed to the platform. The platform owns them from then on and may
// keep them as long as it likes; shared ownership lets it do that without
// copying.
using FileProviderItemRef = std::shared_ptr<const FileProviderItem>;
using FileProviderItemList = std::vector<FileProviderItemRef>;

}  // namespace orvik
