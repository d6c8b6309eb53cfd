// The private channel on which the Linux file-provider service drives an
// extension process: its descriptor, the names of its calls and events and
// the keys of their envelope. Both ends use these names and nothing else.
#pragma once

#include <string_view>

namespace orvik::wire {

// The service hands the extension process one end of a stream socket pair
// as this descriptor. Every message is a framed JSON object (framing.h,
// message.h).
//
// From the service, each with a call number "call" and an "op":
//   "init" {"domain": {"identifier", "displayName", "userEnabled"}}
//   "invalidate"
//   "item" {"id"}
//   "fetchContents" {"id", "version"?}
//   "createItem" {"template": item, "fields", "contents"?, "options"}
//   "modifyItem" {"item": item, "baseVersion", "changedFields", "contents"?, "options"}
//   "deleteItem" {"id", "baseVersion", "options"}
//   "enumerator" {"container"}                  -> {"enumerator": handle}
//   "enumerateItems" {"enumerator", "page"}
//   "enumerateChanges" {"enumerator", "anchor"}
//   "currentSyncAnchor" {"enumerator"}
//   "invalidateEnumerator" {"enumerator"}
// From the extension, with the number of the call they belong to:
//   {"call", "event": "items", "items"}          an observer's didEnumerateItems
//   {"call", "event": "updated", "items"}        didUpdateItems
//   {"call", "event": "deleted", "ids"}          didDeleteItemsWithIdentifiers
//   {"call", "done": true, ...}                  the completion or finishing call,
//       with "error", "item", "file", "stillPending", "shouldFetchContent",
//       "page", "anchor", "moreComing" as the call has them
//   {"call", "progress": {"total", "completed"}} the call's progress object,
//       when it was returned and each time it changed (after "done")
// Items are written as item_codec.h writes them. When the service closes
// its end, the process ends.
inline constexpr int kExtensionChannelDescriptor = 3;

namespace extension_ops {

inline constexpr std::string_view kInit = "init";
inline constexpr std::string_view kInvalidate = "invalidate";
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kFetchContents = "fetchContents";
inline constexpr std::string_view kCreateItem = "createItem";
inline constexpr std::string_view kModifyItem = "modifyItem";
inline constexpr std::string_view kDeleteItem = "deleteItem";
inline constexpr std::string_view kEnumerator = "enumerator";
inline constexpr std::string_view kEnumerateItems = "enumerateItems";
inline constexpr std::string_view kEnumerateChanges = "enumerateChanges";
inline constexpr std::string_view kCurrentSyncAnchor = "currentSyncAnchor";
inline constexpr std::string_view kInvalidateEnumerator = "invalidateEnumerator";

}  // namespace extension_ops

// The envelope of every message and the events of an enumeration.
namespace extension_keys {

inline constexpr std::string_view kCall = "call";
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kItemsEvent = "items";
inline constexpr std::string_view kUpdatedEvent = "updated";
inline constexpr std::string_view kDeletedEvent = "deleted";

}  // namespace extension_keys

}  // namespace orvik::wire
