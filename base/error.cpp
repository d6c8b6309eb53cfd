/*
 * Builds errors whose text is either stored up front in userInfo, as posixError does, or composed
 * from domain and code when asked for.
 */
#include "base/error.h"

#include <system_error>

namespace orvik {

std::string Error::localizedDescription() const {
  // An entry wins even when its text is empty; only a missing key leads to the sentence below.
  if (auto it = userInfo.find(NSLocalizedDescriptionKey); it != userInfo.end()) {
    return it->second;
  }
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

Error fileProviderError(std::int64_t code) {
  return Error{std::string(NSFileProviderErrorDomain), code, {}};
}

Error posixError(int errnoValue, std::string_view what) {
  // generic_category's message is thread-safe, unlike strerror.
  std::string description(what);
  description += ": ";
  description += std::error_code(errnoValue, std::generic_category()).message();
  Error error{std::string(NSPOSIXErrorDomain), errnoValue, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

}  // namespace orvik
