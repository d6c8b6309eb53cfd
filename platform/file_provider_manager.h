// The platform's file-provider domains and their managers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik {

// A file-provider domain (NSFileProviderDomain): the platform's handle on one
// synced location.
struct FileProviderDomain {
  std::string identifier;
  std::string displayName;
  // Whether the user has left the domain switched on.
  bool userEnabled = true;

  friend bool operator==(const FileProviderDomain&, const FileProviderDomain&) = default;
};

// Completion callbacks get an error or nothing. The platform calls each
// completion exactly once, on a thread of its own choosing, possibly before
// the call that was given it returns.
using ErrorCompletion = std::function<void(std::optional<Error>)>;
using PathCompletion = std::function<void(std::optional<std::string> path, std::optional<Error>)>;
using DomainsCompletion = std::function<void(std::vector<FileProviderDomain>, std::optional<Error>)>;

// The manager of one domain (an NSFileProviderManager instance). Thread-safe.
class FileProviderManager {
 public:
  virtual ~FileProviderManager() = default;

  // Tells the platform that the condition behind `error` (a file-provider
  // error) is over (signalErrorResolved:completionHandler:).
  virtual void signalErrorResolved(const Error& error, ErrorCompletion completion) = 0;

  // Tells the platform to ask the container's enumerator for changes
  // (signalEnumeratorForContainerItemIdentifier:completionHandler:).
  virtual void signalEnumerator(std::string_view containerIdentifier, ErrorCompletion completion) = 0;

  // The folder the user sees for an item, as a path
  // (getUserVisibleURLForItemIdentifier:completionHandler:).
  virtual void getUserVisibleURL(std::string_view itemIdentifier, PathCompletion completion) = 0;
};

// The class side of NSFileProviderManager: the registry of this provider's
// domains. Thread-safe.
class FileProviderManagers {
 public:
  virtual ~FileProviderManagers() = default;

  // The manager for a domain, or nothing when the platform gives none
  // (managerForDomain:).
  virtual std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) = 0;

  // All domains registered for this provider (getDomainsWithCompletionHandler:).
  virtual void getDomains(DomainsCompletion completion) = 0;

  // addDomain:completionHandler:
  virtual void addDomain(const FileProviderDomain& domain, ErrorCompletion completion) = 0;

  // removeDomain:mode:completionHandler:; mode 2 keeps the downloaded data and
  // the completion then names the folder it was kept in.
  virtual void removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) = 0;
};

// The removal mode that keeps the user's downloaded data.
inline constexpr int kRemovalModePreserveDownloadedUserData = 2;

}  // namespace orvik
