// The wire vocabulary between extension and host: op names, request and
// answer keys, and the keys of the item record.
#pragma once

#include <string_view>

namespace orvik::protocol {

// Operations ("op").
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kAnchor = "anchor";
inline constexpr std::string_view kChanges = "changes";
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kModify = "modify";
inline constexpr std::string_view kDelete = "delete";

// The envelope.
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kMessage = "message";

// Request and answer keys of the operations.
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kPage = "page";
inline constexpr std::string_view kItems = "items";
inline constexpr std::string_view kNext = "next";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kParent = "parent";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kBaseVersion = "baseVersion";
// "anchor" is both an op and the key that carries an anchor text.

// Keys of the item record that only records carry.
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kMtime = "mtime";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kPolicy = "policy";

// Special ids: the root folder and, in listings, the working set.
inline constexpr std::string_view kRootId = "";
inline constexpr std::string_view kWorkingSetId = "*";

// The host's error names.
inline constexpr std::string_view kNoSuchItem = "noSuchItem";
inline constexpr std::string_view kServerUnreachable = "serverUnreachable";
inline constexpr std::string_view kNotAuthenticated = "notAuthenticated";
inline constexpr std::string_view kInsufficientQuota = "insufficientQuota";
inline constexpr std::string_view kFilenameCollision = "filenameCollision";
inline constexpr std::string_view kDeletionRejected = "deletionRejected";
inline constexpr std::string_view kSyncAnchorExpired = "syncAnchorExpired";
inline constexpr std::string_view kCannotSynchronize = "cannotSynchronize";

}  // namespace orvik::protocol
