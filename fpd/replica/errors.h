// How the engine reads the errors of the extension and of the replica: the
// errno a file-system call reports for each, and which of them mean that
// the host is away for now rather than that it refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::replica {

// The errno that a file-system call reports for an error of the extension or
// of the replica: no such item ENOENT, a name collision EEXIST, a refused
// deletion and a missing authentication EACCES, the quota EDQUOT, an error of
// the operating system its own errno, the replica's disk full ENOSPC (EDQUOT
// for the user's quota there), anything else EIO.
[[nodiscard]] int errnoFor(const Error& error);

// Whether the error says that a disk here has no room: ENOSPC or EDQUOT from
// the operating system, or from SQLite a full database (SQLITE_FULL) or an
// I/O error whose errno is one of them. Not the host's quota.
[[nodiscard]] bool noRoom(const Error& error);

// Whether the error says that the host (or the extension's process) cannot
// be reached now, so that a change is kept and sent again later.
[[nodiscard]] bool hostUnreachable(const Error& error);

// What an error that a local change came back with means for the change.
enum class Refusal {
  kAway,            // the host or the extension's process cannot be reached now: send it again later
  kAuthentication,  // the host did not take the extension's authentication: again later
  kSpace,           // no room, on the host (its quota) or here (staging the contents, the replica): again later
  kCollision,       // the host has another item of that name in the folder
  kGone,            // the host has no such item (or folder)
  kOther,           // refused for good (cannotSynchronize, a request that cannot be written, ...)
};
[[nodiscard]] Refusal classify(const Error& error);

// What a user is told of a refusal: the host's own words when it gave some
// (the failure reason the channel puts its message in), what the code
// means for one the extension passes on without words, otherwise the
// error's description.
[[nodiscard]] std::string refusalText(const Error& error);

// Whether the error is the file-provider error with this code.
[[nodiscard]] inline bool isFileProvider(const Error& error, std::int64_t code) {
  return error.domain == NSFileProviderErrorDomain && error.code == code;
}

// A failure with an errno, as a value of any result type.
[[nodiscard]] inline std::unexpected<Error> failure(int code, std::string_view what) {
  return std::unexpected(posixError(code, what));
}

}  // namespace orvik::replica
