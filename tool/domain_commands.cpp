#include "tool/domain_commands.h"

#include <memory>

#include "platform/file_provider_error_codes.h"
#include "protocol/host_error_names.h"
#include "platform/item_identifier.h"
#include "tool/registration.h"

namespace orvik::tool {
namespace {

// The cells of a call that only reports an error.
struct ErrorCell {
  std::optional<Error> error;
};

// Starts fn(completion) under the wait, where completion stores its error.
template <class Start>
Waited<std::optional<Error>> waitForError(ToolContext& context, Start start) {
  auto cells = std::make_shared<ErrorCell>();
  auto waited = context.wait([&](Done done) {
    start([cells, done](std::optional<Error> error) {
      cells->error = std::move(error);
      done();
    });
  });
  if (!waited) return std::unexpected(waited.error());
  return std::move(cells->error);
}

Waited<std::optional<Error>> signalWorkingSet(ToolContext& context, FileProviderManager& manager) {
  return waitForError(context, [&](ErrorCompletion completion) {
    manager.signalEnumerator(NSFileProviderWorkingSetContainerItemIdentifier, std::move(completion));
  });
}

// The names that "resolve" accepts are those of the codes the extension
// itself signals as resolved after a success.
std::optional<std::int64_t> resolvableCode(std::string_view name) {
  const HostErrorName* named = hostErrorNamed(name);
  if (named == nullptr || !named->resolvable) return std::nullopt;
  return named->code;
}

}  // namespace

Output timeoutOutput() { return errorOutput("timeout"); }

Waited<OurDomain> ourDomain(ToolContext& context) {
  auto cells = std::make_shared<OurDomain>();
  const std::string& ours = context.domain().identifier;
  auto waited = context.wait([&](Done done) {
    context.managers().getDomains(
        [cells, done, ours](std::vector<FileProviderDomain> domains, std::optional<Error> error) {
          for (auto& listed : domains) {
            cells->ids.push_back(listed.identifier);
            if (!cells->domain && listed.identifier == ours) cells->domain = listed;
          }
          cells->error = std::move(error);
          done();
        });
  });
  if (!waited) return std::unexpected(waited.error());
  return std::move(*cells);
}

Waited<DomainUsability> domainUsable(ToolContext& context, const FileProviderDomain& domain) {
  if (!domain.userEnabled) return DomainUsability{false, "domainDisabled"};
  std::shared_ptr<FileProviderManager> manager = context.managers().managerForDomain(domain);
  if (!manager) return DomainUsability{true, std::nullopt};
  auto error = signalWorkingSet(context, *manager);
  if (!error) return std::unexpected(error.error());
  if (*error && (*error)->domain == NSFileProviderErrorDomain && (*error)->code == NSFileProviderErrorDomainDisabled) {
    return DomainUsability{false, (*error)->localizedDescription()};
  }
  return DomainUsability{true, std::nullopt};
}

Waited<std::optional<std::string>> userPath(ToolContext& context, FileProviderManager& manager) {
  struct PathCell {
    std::optional<std::string> path;
  };
  auto cells = std::make_shared<PathCell>();
  auto waited = context.wait([&](Done done) {
    manager.getUserVisibleURL(NSFileProviderRootContainerItemIdentifier,
                              [cells, done](std::optional<std::string> path, std::optional<Error>) {
                                cells->path = std::move(path);
                                done();
                              });
  });
  if (!waited) return std::unexpected(waited.error());
  return std::move(cells->path);
}

Output statusCommand(ToolContext& context) {
  for (const auto& argument : context.arguments()) {
    if (argument == "--register") {
      if (appexExists(context)) registerExtension(context);
      break;
    }
  }
  std::string state = extensionState(context);
  auto listing = ourDomain(context);
  if (!listing) return timeoutOutput();
  Output output{
      {"available", state == "enabled" && !listing->error},
      {"extension", state},
      {"domains", listing->ids},
  };
  if (listing->error) output.set("reason", listing->error->localizedDescription());
  if (listing->domain) output.set("domainEnabled", listing->domain->userEnabled);
  return output;
}

Output addCommand(ToolContext& context) {
  auto added = waitForError(context, [&](ErrorCompletion completion) {
    context.managers().addDomain(context.domain(), std::move(completion));
  });
  if (!added) return timeoutOutput();
  if (*added) return errorOutput((*added)->localizedDescription());

  std::shared_ptr<FileProviderManager> manager = context.managers().managerForDomain(context.domain());
  if (!manager) return errorOutput("no folder");
  auto path = userPath(context, *manager);
  if (!path) return timeoutOutput();
  if (!*path) return errorOutput("no folder");
  Output output{{"path", **path}};

  auto listing = ourDomain(context);
  if (!listing) return timeoutOutput();
  if (listing->domain) {
    auto usability = domainUsable(context, *listing->domain);
    if (!usability) return timeoutOutput();
    output.set("enabled", usability->enabled);
    if (usability->reason) output.set("reason", *usability->reason);
  }
  return output;
}

Output domainCommand(ToolContext& context) {
  auto listing = ourDomain(context);
  if (!listing) return timeoutOutput();
  if (listing->error) return errorOutput(listing->error->localizedDescription());
  std::string state = extensionState(context);
  if (!listing->domain) return Output{{"exists", false}, {"enabled", false}, {"extension", state}};
  if (state == "disabled") {
    return Output{{"exists", true}, {"enabled", false}, {"extension", "disabled"}, {"reason", "extensionDisabled"}};
  }
  auto usability = domainUsable(context, *listing->domain);
  if (!usability) return timeoutOutput();
  Output output{{"exists", true}, {"enabled", usability->enabled}, {"extension", state}};
  if (usability->reason) output.set("reason", *usability->reason);
  return output;
}

Output pathCommand(ToolContext& context) {
  std::shared_ptr<FileProviderManager> manager = context.managers().managerForDomain(context.domain());
  if (!manager) return errorOutput("no folder");
  auto path = userPath(context, *manager);
  if (!path) return timeoutOutput();
  if (!*path) return errorOutput("no folder");
  return Output{{"path", **path}};
}

Output signalCommand(ToolContext& context) {
  std::shared_ptr<FileProviderManager> manager = context.managers().managerForDomain(context.domain());
  if (!manager) return errorOutput("no domain");
  auto error = signalWorkingSet(context, *manager);
  if (!error) return timeoutOutput();
  if (*error) return errorOutput((*error)->localizedDescription());
  return Output{{"ok", true}};
}

Output resolveCommand(ToolContext& context) {
  std::shared_ptr<FileProviderManager> manager = context.managers().managerForDomain(context.domain());
  if (!manager) return errorOutput("no domain");

  std::string failed;
  const auto& arguments = context.arguments();
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    std::optional<std::int64_t> code = resolvableCode(arguments[i]);
    if (!code) continue;
    auto error = waitForError(context, [&](ErrorCompletion completion) {
      manager->signalErrorResolved(fileProviderError(*code), std::move(completion));
    });
    if (!error) return timeoutOutput();
    if (*error) {
      if (!failed.empty()) failed += ',';
      failed += arguments[i];
    }
  }

  // The working set is signalled even when every name failed: what the
  // platform shows may have changed either way.
  auto error = signalWorkingSet(context, *manager);
  if (!error) return timeoutOutput();
  if (!failed.empty()) return errorOutput("not resolved: " + failed);
  if (*error) return errorOutput((*error)->localizedDescription());
  return Output{{"ok", true}};
}

Output removeCommand(ToolContext& context) {
  struct RemoveCells {
    std::optional<std::string> preserved;
    std::optional<Error> error;
  };
  auto cells = std::make_shared<RemoveCells>();
  auto waited = context.wait([&](Done done) {
    context.managers().removeDomain(context.domain(), kRemovalModePreserveDownloadedUserData,
                                    [cells, done](std::optional<std::string> path, std::optional<Error> error) {
                                      cells->preserved = std::move(path);
                                      cells->error = std::move(error);
                                      done();
                                    });
  });
  if (!waited) return timeoutOutput();
  if (cells->error) return errorOutput(cells->error->localizedDescription());
  Output output{{"ok", true}};
  if (cells->preserved) output.set("preserved", *cells->preserved);
  return output;
}

}  // namespace orvik::tool
