// Blocking calls to a replicated extension: each function makes one of the
// extension's asynchronous calls (or a listing of many pages) and waits for
// its completion or its observer's finishing call, so that the caller gets
// the result as a value.
//
// Each waits through the runtime it is given (a simulation decides when an
// answer comes and how time passes). They need nothing but the platform's
// interfaces, so that any caller of an extension has them: the Linux
// service's replica and the host's demo, which drives the extension as the
// platform would.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/enumeration.h"
#include "base/error.h"
#include "platform/replicated_extension.h"
#include "platform/runtime.h"

namespace orvik::extension_calls {

// Every call waits for its completion at most this long: the extension's
// channel bounds each exchange with the host (120 s, 1200 s for a transfer)
// and its launch schedule (20 s); what has not come by then is taken for a
// host that cannot be reached (NSFileProviderErrorServerUnreachable), and a
// completion that comes later is dropped.
inline constexpr std::chrono::seconds kCallLimit{180};
inline constexpr std::chrono::seconds kTransferLimit{1300};

// How a long call is watched while it runs: `tick` is called on the waiting
// thread every `interval` until the completion comes, with the call's
// progress object (which may be empty). A watch without a tick just waits.
// `limit` replaces the call's own bound.
struct Watch {
  std::chrono::milliseconds interval{1000};
  std::function<void(const ProgressRef& progress)> tick;
  std::optional<std::chrono::milliseconds> limit;
};

// The error of a call whose completion did not come within its bound.
[[nodiscard]] Error notAnswered();

// A listing stops after this many pages, so that a host that hands out the
// same page again cannot keep a caller forever.
inline constexpr int kMaxPages = 1'000'000;

// One page of a listing: its items (records the extension reported as empty
// are left out) and the cursor of the next page, if any.
struct Page {
  FileProviderItemList items;
  std::optional<FileProviderPage> next;
};
[[nodiscard]] Result<Page> listPage(Runtime& runtime, FileProviderEnumerator& enumerator, const FileProviderPage& page);

// Every item of a container, page by page from the first page by name. The
// enumerator is invalidated at the end, also on failure. More than kMaxPages
// pages fail with NSFileProviderErrorCannotSynchronize.
[[nodiscard]] Result<FileProviderItemList> listAll(Runtime& runtime, ReplicatedExtension& extension,
                                                   const ItemIdentifier& container);

// What changed in the working set since an anchor.
struct ChangeSet {
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  FileProviderSyncAnchor anchor;
  bool moreComing = false;
};
[[nodiscard]] Result<ChangeSet> changesSince(Runtime& runtime, ReplicatedExtension& extension,
                                             const FileProviderSyncAnchor& anchor);

// The working set's current anchor, or nothing when the extension gives none
// (or has no enumerator for the working set).
[[nodiscard]] std::optional<FileProviderSyncAnchor> currentAnchor(Runtime& runtime, ReplicatedExtension& extension);

// The item's record and the error, each as the completion gave it.
struct Looked {
  FileProviderItemRef item;
  std::optional<Error> error;
};
[[nodiscard]] Looked lookUp(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier,
                            const Watch& watch = {});

// A download: the path of the contents the extension handed over (the
// caller's from now on) and the record of the version they are.
struct Fetched {
  std::string file;
  FileProviderItemRef item;
};
// A completion with neither an error nor both a file and an item fails with
// NSFileProviderErrorCannotSynchronize.
[[nodiscard]] Result<Fetched> fetch(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier,
                                    const FileProviderItemVersion& version, const Watch& watch = {});

// A creation or modification: the record the extension answered, which may
// be empty without an error.
[[nodiscard]] Result<FileProviderItemRef> create(Runtime& runtime, ReplicatedExtension& extension,
                                                 FileProviderItemRef itemTemplate,
                                                 std::optional<std::string> contents, const Watch& watch = {});
[[nodiscard]] Result<FileProviderItemRef> modify(Runtime& runtime, ReplicatedExtension& extension, FileProviderItemRef item,
                                                 const FileProviderItemVersion& baseVersion,
                                                 FileProviderItemFields fields, std::optional<std::string> contents,
                                                 const Watch& watch = {});
[[nodiscard]] Status remove(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier,
                            const FileProviderItemVersion& baseVersion, const Watch& watch = {});

}  // namespace orvik::extension_calls
