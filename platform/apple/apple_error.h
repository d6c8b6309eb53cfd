// The core's error value as the platform's NSError and back. Objective-C++
// only.
#pragma once

#include <Foundation/Foundation.h>

#include <optional>

#include "base/error.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// The NSError of an error: the platform's own object when the error was read
// from one (so that the file manager's errors, for one, pass through
// unchanged), else a new error of the same domain, code and texts, with the
// platform's constants for the file-provider, Cocoa and POSIX domains and for
// the description and failure-reason keys.
NSError* platformError(const Error& error);
NSError* _Nullable platformError(const std::optional<Error>& error);

// The error value of an NSError: its domain, code and every entry of its user
// information whose key and value are strings, the platform's own localized
// description under the description key (the platform composes it, so it
// need not be in the user information), and the object itself, for
// platformError to hand back.
Error coreError(NSError* error);
// The same, for the error of a completion: nothing for nil.
std::optional<Error> optionalCoreError(NSError* _Nullable error);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
