#include "platform/linux/linux_extension_main.h"

#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>

#include "fpd/wire/extension_end.h"
#include "fpd/wire/extension_ops.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/linux_group_container.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"

namespace orvik {
namespace {

bool isStreamSocket(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

}  // namespace

ExtensionPlatform makeExtensionPlatform() {
  ExtensionPlatform platform;
  platform.containers = std::make_unique<LinuxGroupContainers>();
  platform.sockets = std::make_unique<PosixUnixSockets>();
  platform.applications = std::make_unique<LinuxApplications>();
  platform.clock = std::make_unique<PosixClock>();
  platform.managers = std::make_unique<LinuxFileProviderManagers>();
  platform.queue = wire::makeReportingQueue();
  return platform;
}

int NSExtensionMain(int, char** argv, PrincipalClass principalClass) {
  const int fd = wire::kExtensionChannelDescriptor;
  if (!isStreamSocket(fd)) {
    std::fprintf(stderr, "%s: this is a file-provider extension; the file-provider service starts it\n",
                 argv != nullptr && argv[0] != nullptr ? argv[0] : "extension");
    return 64;
  }
  wire::serveExtensionChannel(fd, std::move(principalClass));
}

}  // namespace orvik
