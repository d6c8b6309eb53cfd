// The one error value of the system: a domain, a code and string-keyed user
// information, shaped like the platform's NSError so the macOS bridge maps it
// one to one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// The platform's names for the error domain and the two user-information keys
// that this system ever fills in.
inline constexpr std::string_view NSFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
// Errors of the operating system (errno values) carry this domain.
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Errors of Foundation itself, for example the JSON writer's.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";

// The platform's own error object that an Error was read from (an NSError
// on macOS), kept so that a bridge hands the very same object back when the
// error returns to the platform: errors the core passes on unchanged, the
// file manager's for one, then reach the platform unchanged, with all of
// their user information and not only its texts. The core never looks inside
// it, and it plays no part in comparing errors.
struct PlatformErrorObject {
  std::shared_ptr<const void> object;

  friend bool operator==(const PlatformErrorObject&, const PlatformErrorObject&) { return true; }
};

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string, std::less<>> userInfo;
  PlatformErrorObject platformObject{};

  // The text a user would be shown: the description entry when there is one,
  // otherwise a sentence built from domain and code, as the platform does.
  [[nodiscard]] std::string localizedDescription() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Every fallible operation returns one of these; failures travel as values.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A file-provider error with the given code and no user information.
[[nodiscard]] Error fileProviderError(std::int64_t code);

// The error value of an errno, with `what` (the operation and its object) in
// the description, so that "open /x/y: No such file or directory" reaches the
// caller rather than a bare number.
[[nodiscard]] Error posixError(int errnoValue, std::string_view what);

}  // namespace orvik
