// The requests of the Linux file-provider service's control socket, which
// the domain manager, pluginkit and fpctl send and the service answers: their
// names, and those of the extension operations that "invoke" runs.
#pragma once

#include <string_view>

namespace orvik::wire {

// One request per connection, a framed message (framing.h, message.h), each
// answered with {"ok": true, ...} or {"ok": false, "error": {"domain",
// "code", "userInfo"}}:
//   "ping"
//   "stop"                                       the service ends after answering
//   "registerExtension" {"path"}                 pluginkit -a
//   "extensionState" {"identifier"}              -> {"registered", "enabled", "path"}
//   "setExtensionEnabled" {"identifier", "enabled"}
//   "getDomains" {"caller"}                      -> {"domains": [{"identifier", "displayName", "userEnabled"}]}
//   "addDomain" {"caller", "domain": {...}}
//   "removeDomain" {"caller", "domain", "mode"}  -> {"preserved"?}
//   "getUserVisibleURL" {"caller", "domain", "item"} -> {"path"}
//   "signalEnumerator" {"caller", "domain", "container"}
//   "signalErrorResolved" {"caller", "domain", "error"}
//   "setDomainEnabled" {"domain", "enabled"}     the user's switch
//   "signals" {"domain"}                         -> {"signals": [{"kind", "container"|"code"}]}
//   "process" {"domain"}                         -> {"pid"?}
//   "refused" {"domain"}                         -> {"refused": [{"path", "change", "reason"}]}
//                                                   local changes the host refused for good
//   "itemStates" {"domain", "path"?, "cwd"?}     -> {"items": [{"path", "state", ...}], "summary"?}
//   "evict" {"domain", "path", "cwd"?}           -> {"evicted", "bytes", "notEvicted": [{"path", "reason"}]}
//   "keep" {"domain", "path", "cwd"?}            -> {"path", "toDownload"}
//                                                   an item of the domain's folder by a user's
//                                                   path (linux/item_answers.h)
//   "invoke" {"domain", "call": {"op", ...}, "progress"?}
//                                                one extension operation (fpctl); with
//                                                "progress": true, a call that takes
//                                                longer than a second is preceded by
//                                                {"progress": {"total", "completed"},
//                                                "seconds"} once a second
// "caller" is the bundle of the calling program: the service serves it the
// domains of the extension that is that bundle or lies in its
// Contents/PlugIns.
namespace control_ops {

inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kRegisterExtension = "registerExtension";
inline constexpr std::string_view kExtensionState = "extensionState";
inline constexpr std::string_view kSetExtensionEnabled = "setExtensionEnabled";
inline constexpr std::string_view kGetDomains = "getDomains";
inline constexpr std::string_view kAddDomain = "addDomain";
inline constexpr std::string_view kRemoveDomain = "removeDomain";
inline constexpr std::string_view kGetUserVisibleURL = "getUserVisibleURL";
inline constexpr std::string_view kSignalEnumerator = "signalEnumerator";
inline constexpr std::string_view kSignalErrorResolved = "signalErrorResolved";
inline constexpr std::string_view kSetDomainEnabled = "setDomainEnabled";
inline constexpr std::string_view kSignals = "signals";
inline constexpr std::string_view kProcess = "process";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kItemStates = "itemStates";
inline constexpr std::string_view kEvict = "evict";
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kInvoke = "invoke";

}  // namespace control_ops

// The operations of an "invoke" request's "call", each one platform call
// (or two) of the domain's extension:
//   "list" {"container", "page"}       enumerator, enumerateItems
//                                      -> {"items", "page"}
//   "changes" {"container", "anchor"}  enumerator, enumerateChanges
//                                      -> {"updated", "deleted", "anchor", "moreComing"}
//   "anchor" {"container"}             enumerator, currentSyncAnchor -> {"anchor"}
//   "item" {"id"}                      -> {"item"?, "progress"}
//   "fetch" {"id", "version"?}         fetchContents -> {"file"?, "item"?, "progress"}
//   "create" {"item", "fields", "contents"?}
//                                      createItem -> {"item"?, "stillPending",
//                                      "shouldFetchContent", "progress"}
//   "modify" {"item", "baseVersion", "fields", "contents"?}    modifyItem, as create
//   "delete" {"id", "baseVersion"}     deleteItem -> {"progress"}
// The extension's failure is the answer's "error" (the answer's "ok" is
// true: the service did what was asked).
namespace invoke_ops {

inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kChanges = "changes";
inline constexpr std::string_view kAnchor = "anchor";
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kModify = "modify";
inline constexpr std::string_view kDelete = "delete";

}  // namespace invoke_ops

}  // namespace orvik::wire
