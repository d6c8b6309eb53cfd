// The platform's replicated file-provider extension protocol
// (NSFileProviderReplicatedExtension), as the platform sees an extension:
// what the file-provider service calls, in whichever process the extension
// runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/enumeration.h"
#include "base/error.h"
#include "platform/file_provider_request.h"
#include "platform/item.h"
#include "platform/progress.h"

namespace orvik {

// The operations of a replicated extension. Each operation with a completion
// handler returns its progress object at once and calls the handler exactly
// once, later, from a worker thread; on failure every other result is empty.
// enumerator() answers on the caller's thread.
//
// Implementations: the extension's principal class, wrapped by the
// extension's entry, and on Linux the service's proxy for an extension that
// runs in a process of its own.
// Thread-safe: the platform calls from threads of its choosing, also at once.
class ReplicatedExtension {
 public:
  using ItemCompletion = std::function<void(FileProviderItemRef item, std::optional<Error> error)>;
  // An absolute path of the downloaded contents, the item, or the error.
  using FetchCompletion =
      std::function<void(std::optional<std::string> fileURL, FileProviderItemRef item, std::optional<Error> error)>;
  using ItemChangeCompletion = std::function<void(FileProviderItemRef item, FileProviderItemFields stillPending,
                                                  bool shouldFetchContent, std::optional<Error> error)>;
  using DeleteCompletion = std::function<void(std::optional<Error> error)>;

  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                           ItemCompletion completionHandler) = 0;
  virtual ProgressRef fetchContents(const ItemIdentifier& identifier,
                                    const std::optional<FileProviderItemVersion>& version,
                                    const FileProviderRequest& request, FetchCompletion completionHandler) = 0;
  // contents: the path of the file to upload, if any.
  virtual ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                                 std::optional<std::string> contents, FileProviderCreateItemOptions options,
                                 const FileProviderRequest& request, ItemChangeCompletion completionHandler) = 0;
  virtual ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                                 FileProviderItemFields changedFields, std::optional<std::string> contents,
                                 FileProviderModifyItemOptions options, const FileProviderRequest& request,
                                 ItemChangeCompletion completionHandler) = 0;
  virtual ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                                 FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                                 DeleteCompletion completionHandler) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<FileProviderEnumerator>> enumerator(
      const ItemIdentifier& container, const FileProviderRequest& request) = 0;
};

}  // namespace orvik
