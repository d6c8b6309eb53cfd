// The file-provider service's end of the private channel to an extension
// process (extension_ops.h): every call of ReplicatedExtension as one call
// message, and the messages that come back for it as the observer calls and
// the completion. How the messages travel, and to which process, is the
// transport's: the service's ExtensionProcess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "fpd/wire/message.h"
#include "platform/replicated_extension.h"

namespace orvik::wire {

// The envelope of a call: {"call": number, "op": op}, open for its fields.
[[nodiscard]] Writer callMessage(std::int64_t call, std::string_view op);

// The error of a finished call, when its message carries one.
[[nodiscard]] std::optional<Error> errorIn(simdjson::dom::object done);

// Thread-safe as its transport is. An enumerator it makes keeps it alive and
// keeps working across restarts of the process: it is made again in the new
// process (a new generation) when it is next used.
class RemoteExtension : public ReplicatedExtension, public std::enable_shared_from_this<RemoteExtension> {
 public:
  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override;
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override;
  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override;
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override;
  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override;
  // Blocks its caller until the process has answered; may be called from a
  // completion.
  [[nodiscard]] Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                                           const FileProviderRequest& request) override;

  // What a call hears back: events (observer calls) and then exactly one of
  // done (the completion) or lost (the process went, or never started).
  struct Handlers {
    std::function<void(simdjson::dom::object)> event;
    std::function<void(simdjson::dom::object)> done;
    std::function<void(const Error&)> lost;
  };

  // The transport. send() writes callMessage(number, op) with fill's fields
  // and calls the handlers later, never on the caller's thread; progress,
  // when given, mirrors the call's progress in the process. It gives the
  // generation of the process the call went to.
  virtual std::uint64_t send(std::string_view op, const std::function<void(Writer&)>& fill, Handlers handlers,
                             ProgressRef progress = nullptr) = 0;
  // send(), then waits for the answer on the caller's thread; an answer
  // with an error fails with it.
  [[nodiscard]] virtual Result<Message> sendAndWait(std::string_view op, const std::function<void(Writer&)>& fill,
                                                    std::uint64_t* generation = nullptr) = 0;
  // The generation of the running process: 0 while none runs.
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
};

}  // namespace orvik::wire
