#include "extension/extension/extension.h"

#include <unistd.h>

#include "extension/enumerator/enumerator.h"
#include "extension/item/item.h"
#include "platform/content_type.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "protocol/ops.h"
#include "json/utf8.h"

namespace orvik {
namespace {

// The item of an answer's "item" entry, or nothing when there is none that
// reads as a record.
FileProviderItemRef answerItem(const Answer& answer) {
  return Item::make(json::value(answer.object(), protocol::kItem));
}

Error cannotSynchronize(std::optional<std::string_view> message = std::nullopt) {
  return Channel::error(protocol::kCannotSynchronize, message);
}

// The host's version string back from the bytes the platform kept.
std::string hostVersion(const FileProviderItemVersion& version) { return decodeUtf8Lossy(version.contentVersion); }

// fileURLWithPath: takes a relative path relative to the current directory.
std::string fileURLWithPath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string(path);
  std::string absolute(buffer);
  if (!absolute.ends_with('/')) absolute.push_back('/');
  absolute.append(path);
  return absolute;
}

}  // namespace

FileProviderExtension::FileProviderExtension(FileProviderDomain domain, Channel& channel, WorkQueue& queue)
    : channel_(channel), queue_(queue) {
  channel_.setDomain(std::move(domain));
}

void FileProviderExtension::invalidate() {}

// The jobs hold the channel, not the extension object: the platform may let
// the object go after invalidate() while its work is still running.
ProgressRef FileProviderExtension::async(MoveOnlyFunction<void()> work) {
  auto progress = std::make_shared<Progress>(1);
  queue_.submit([work = std::move(work), progress]() mutable {
    work();
    progress->setCompletedUnitCount(1);
  });
  return progress;
}

ProgressRef FileProviderExtension::item(const ItemIdentifier& identifier, const FileProviderRequest&,
                                        ItemCompletion completionHandler) {
  return async([&channel = channel_, id = Item::id(identifier), completionHandler = std::move(completionHandler)] {
    auto answer = channel.call(JsonObject{{std::string(protocol::kOp), std::string(protocol::kItem)},
                                           {std::string(protocol::kId), id}});
    if (!answer) return completionHandler(nullptr, answer.error());
    if (auto item = answerItem(*answer)) return completionHandler(std::move(item), std::nullopt);
    completionHandler(nullptr, Channel::error(protocol::kNoSuchItem, std::nullopt));
  });
}

ProgressRef FileProviderExtension::fetchContents(const ItemIdentifier& identifier,
                                                 const std::optional<FileProviderItemVersion>&,
                                                 const FileProviderRequest&, FetchCompletion completionHandler) {
  return async([&channel = channel_, id = Item::id(identifier), completionHandler = std::move(completionHandler)] {
    auto answer = channel.call(JsonObject{{std::string(protocol::kOp), std::string(protocol::kFetch)},
                                           {std::string(protocol::kId), id}},
                                Channel::kLong);
    if (!answer) return completionHandler(std::nullopt, nullptr, answer.error());
    auto file = json::string(answer->object(), protocol::kFile);
    FileProviderItemRef item = file ? answerItem(*answer) : nullptr;
    if (!item) return completionHandler(std::nullopt, nullptr, cannotSynchronize());
    completionHandler(fileURLWithPath(*file), std::move(item), std::nullopt);
  });
}

ProgressRef FileProviderExtension::createItem(FileProviderItemRef itemTemplate, FileProviderItemFields,
                                              std::optional<std::string> contents, FileProviderCreateItemOptions,
                                              const FileProviderRequest&, ItemChangeCompletion completionHandler) {
  return async([&channel = channel_, itemTemplate = std::move(itemTemplate), contents = std::move(contents),
                completionHandler = std::move(completionHandler)] {
    auto fail = [&](Error error) { completionHandler(nullptr, 0, false, std::move(error)); };
    // Only the folder type itself makes a folder; a type that merely conforms
    // to it, or no answer at all, makes a file.
    bool folder = itemTemplate->contentType() == UTType::folder();
    JsonObject request{{std::string(protocol::kOp), std::string(protocol::kCreate)},
                       {std::string(protocol::kParent), Item::id(itemTemplate->parentItemIdentifier())},
                       {std::string(protocol::kName), itemTemplate->filename()},
                       {std::string(protocol::kFolder), folder}};
    if (!folder) {
      if (!contents) return fail(cannotSynchronize("no content"));
      auto staged = channel.stage(*contents);
      if (!staged) return fail(staged.error());
      request.set(protocol::kFile, std::move(*staged));
    }
    auto answer = channel.call(request, Channel::kLong);
    if (!answer) return fail(answer.error());
    auto item = answerItem(*answer);
    if (!item) return fail(cannotSynchronize());
    completionHandler(std::move(item), 0, false, std::nullopt);
  });
}

ProgressRef FileProviderExtension::modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                                              FileProviderItemFields changedFields,
                                              std::optional<std::string> contents, FileProviderModifyItemOptions,
                                              const FileProviderRequest&, ItemChangeCompletion completionHandler) {
  return async([&channel = channel_, item = std::move(item), baseVersion = std::move(baseVersion), changedFields,
                contents = std::move(contents), completionHandler = std::move(completionHandler)] {
    auto fail = [&](Error error) { completionHandler(nullptr, 0, false, std::move(error)); };
    JsonObject request{{std::string(protocol::kOp), std::string(protocol::kModify)},
                       {std::string(protocol::kId), Item::id(item->itemIdentifier())},
                       {std::string(protocol::kBaseVersion), hostVersion(baseVersion)}};
    if (changedFields & NSFileProviderItemFilename) request.set(protocol::kName, item->filename());
    if (changedFields & NSFileProviderItemParentItemIdentifier) {
      request.set(protocol::kParent, Item::id(item->parentItemIdentifier()));
    }
    if ((changedFields & NSFileProviderItemContents) && contents) {
      auto staged = channel.stage(*contents);
      if (!staged) return fail(staged.error());
      request.set(protocol::kFile, std::move(*staged));
    }
    auto answer = channel.call(request, Channel::kLong);
    if (!answer) return fail(answer.error());
    auto changed = answerItem(*answer);
    if (!changed) return fail(cannotSynchronize());
    completionHandler(std::move(changed), 0, false, std::nullopt);
  });
}

ProgressRef FileProviderExtension::deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                                              FileProviderDeleteItemOptions, const FileProviderRequest&,
                                              DeleteCompletion completionHandler) {
  return async([&channel = channel_, id = Item::id(identifier), version = hostVersion(baseVersion),
                completionHandler = std::move(completionHandler)] {
    auto answer = channel.call(JsonObject{{std::string(protocol::kOp), std::string(protocol::kDelete)},
                                           {std::string(protocol::kId), id},
                                           {std::string(protocol::kBaseVersion), version}});
    if (!answer) return completionHandler(answer.error());
    completionHandler(std::nullopt);
  });
}

Result<std::shared_ptr<FileProviderEnumerator>> FileProviderExtension::enumerator(const ItemIdentifier& container,
                                                                                  const FileProviderRequest&) {
  std::string hostContainer;
  if (container == NSFileProviderWorkingSetContainerItemIdentifier) {
    hostContainer = protocol::kWorkingSetId;
  } else if (container == NSFileProviderRootContainerItemIdentifier) {
    hostContainer = protocol::kRootId;
  } else if (container == NSFileProviderTrashContainerItemIdentifier) {
    return std::unexpected(fileProviderError(NSFileProviderErrorNoSuchItem));
  } else {
    hostContainer = container;
  }
  return std::make_shared<Enumerator>(std::move(hostContainer), channel_, queue_);
}

}  // namespace orvik
