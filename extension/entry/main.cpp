// The entry of the OrvikFileProvider extension process: the real platform
// services, the process's one Channel, and the platform's extension main
// routine, which makes a FileProviderExtension for each domain it serves.
#include <memory>
#include <utility>

#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "platform/extension_main.h"

using namespace orvik;

int main(int argc, char** argv) {
  ExtensionPlatform platform = makeExtensionPlatform();
  Channel channel(ChannelPlatform{*platform.containers, *platform.sockets, *platform.applications, *platform.clock,
                                  *platform.managers});
  return NSExtensionMain(argc, argv, [&](FileProviderDomain domain) -> std::unique_ptr<ReplicatedExtension> {
    return std::make_unique<FileProviderExtension>(std::move(domain), channel, *platform.queue);
  });
}
