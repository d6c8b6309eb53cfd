// The entry of the OrvikFileProvider extension process: the real platform
// services, the process's one Channel, and the platform's extension main
// routine, which makes a FileProviderExtension for each domain it serves.
#include <memory>

#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "platform/extension_main.h"

namespace {

using namespace orvik;

// The principal class as the platform sees it: every call goes to the
// FileProviderExtension unchanged.
class OrvikFileProviderExtension final : public ReplicatedExtension {
 public:
  OrvikFileProviderExtension(FileProviderDomain domain, Channel& channel, WorkQueue& queue)
      : extension_(std::move(domain), channel, queue) {}

  void invalidate() override { extension_.invalidate(); }
  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override {
    return extension_.item(identifier, request, std::move(completionHandler));
  }
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override {
    return extension_.fetchContents(identifier, version, request, std::move(completionHandler));
  }
  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override {
    return extension_.createItem(std::move(itemTemplate), fields, std::move(contents), options, request,
                                 std::move(completionHandler));
  }
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override {
    return extension_.modifyItem(std::move(item), std::move(baseVersion), changedFields, std::move(contents), options,
                                 request, std::move(completionHandler));
  }
  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override {
    return extension_.deleteItem(identifier, std::move(baseVersion), options, request, std::move(completionHandler));
  }
  Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                             const FileProviderRequest& request) override {
    return extension_.enumerator(container, request);
  }

 private:
  FileProviderExtension extension_;
};

}  // namespace

int main(int argc, char** argv) {
  ExtensionPlatform platform = makeExtensionPlatform();
  Channel channel(ChannelPlatform{*platform.containers, *platform.sockets, *platform.applications, *platform.clock,
                                  *platform.managers});
  return NSExtensionMain(argc, argv, [&](FileProviderDomain domain) -> std::unique_ptr<ReplicatedExtension> {
    return std::make_unique<OrvikFileProviderExtension>(std::move(domain), channel, *platform.queue);
  });
}
