// The extension process's entry into the platform: the services its objects
// are built on, and the platform's extension main routine, which serves the
// platform's calls until the platform lets the process go.
#pragma once

#include <functional>
#include <memory>

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/file_provider_manager.h"
#include "platform/group_container.h"
#include "platform/replicated_extension.h"
#include "platform/unix_socket.h"
#include "platform/work_queue.h"

namespace orvik {

// The real platform services of an extension process, as this build
// provides them. Only the extension's entry asks for them.
struct ExtensionPlatform {
  std::unique_ptr<GroupContainers> containers;
  std::unique_ptr<UnixSockets> sockets;
  std::unique_ptr<Applications> applications;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<FileProviderManagers> managers;
  // The concurrent queue for the extension's work (the global queue of the
  // user-initiated class on macOS).
  std::unique_ptr<WorkQueue> queue;
};

[[nodiscard]] ExtensionPlatform makeExtensionPlatform();

// Makes an instance of the principal class for a domain (initWithDomain:).
// The platform calls it once per instance it wants, from the routine's own
// thread, and calls invalidate() on an instance before letting it go.
using PrincipalClass = std::function<std::unique_ptr<ReplicatedExtension>(FileProviderDomain domain)>;

// The platform's extension main routine (NSExtensionMain): connects to the
// platform's file-provider service, makes principal instances as it asks and
// forwards its calls to them. Never returns: when the service lets the
// process go, the process ends, also while work is still running, as an
// extension process on macOS does. Returns only when the process was not
// started by the service, with the exit status for that.
int NSExtensionMain(int argc, char** argv, PrincipalClass principalClass);

}  // namespace orvik
