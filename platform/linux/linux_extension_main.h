// The Linux stand-in for the extension process's side of the platform: the
// private channel on which the file-provider service (linux/) drives an
// extension process, and the services such a process is given.
#pragma once

#include "platform/extension_main.h"

namespace orvik {

// The service hands the extension process one end of a stream socket pair
// as this descriptor. Every message is a framed JSON object (service_wire.h).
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
// When the service closes its end, the process ends.
inline constexpr int kExtensionChannelDescriptor = 3;

}  // namespace orvik
