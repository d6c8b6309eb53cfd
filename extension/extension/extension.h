// The extension's principal class: every operation the platform calls on a
// replicated file provider, each turned into one request to the host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/channel/channel.h"
#include "platform/enumeration.h"
#include "base/error.h"
#include "platform/file_provider_manager.h"
#include "platform/file_provider_request.h"
#include "platform/item.h"
#include "platform/progress.h"
#include "platform/replicated_extension.h"
#include "platform/work_queue.h"

namespace orvik {

// FileProviderExtension (known to the platform's runtime as
// OrvikFileProviderExtension) holds no state of its own. Each operation that
// has a completion handler returns a one-unit progress object at once and
// runs its work as one job on the queue; the work calls the handler exactly
// once on every path, with every other result empty on failure, and then
// completes the progress. Cancelling the progress changes nothing, and work
// already submitted still completes after invalidate().
//
// File URLs (contents to upload, downloaded contents) are absolute paths.
//
// It adopts exactly one protocol, the platform's replicated extension
// protocol; the fields still pending that it reports are always none, and it
// never asks the platform to fetch contents again.
//
// Thread-safe: the platform calls operations from threads of its choosing,
// also at the same time. The channel and the queue must outlive every job.
class FileProviderExtension final : public ReplicatedExtension {
 public:
  // init(domain:): records the domain as the one this process serves and
  // contacts nobody.
  FileProviderExtension(FileProviderDomain domain, Channel& channel, WorkQueue& queue);

  // Does nothing: nothing is held, and submitted work runs to its end.
  void invalidate() override;

  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override;

  // The version asked for is not sent: the host answers with what it holds
  // now, and the item in the answer says which version that is.
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override;

  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override;

  // Of the changed fields only the file name, the parent and the contents
  // reach the host; the others are taken as applied.
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override;

  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override;

  // Synchronous, on the caller's thread, without a request to the host: an
  // enumerator for the working set ("*"), the root ("") or any other
  // container (its own identifier); the trash fails with
  // NSFileProviderErrorNoSuchItem.
  [[nodiscard]] Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                                           const FileProviderRequest& request) override;

 private:
  ProgressRef async(MoveOnlyFunction<void()> work);

  Channel& channel_;
  WorkQueue& queue_;
};

}  // namespace orvik
