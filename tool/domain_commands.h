// The commands that manage the tool's file-provider domain ("status", "add",
// "domain", "path", "signal", "resolve", "remove") and the queries they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_provider_manager.h"
#include "tool/context.h"
#include "tool/output.h"

namespace orvik::tool {

// What the platform's listing says about the tool's domain.
struct OurDomain {
  std::optional<FileProviderDomain> domain;  // the first listed with our identifier
  std::vector<std::string> ids;              // every listed identifier, in order
  std::optional<Error> error;                // the listing's error
};
[[nodiscard]] Waited<OurDomain> ourDomain(ToolContext& context);

// Whether a registered domain can be used, and why not.
struct DomainUsability {
  bool enabled = false;
  std::optional<std::string> reason;
};
// Sends a working-set signal whenever the user has left the domain enabled
// and the platform gives a manager for it.
[[nodiscard]] Waited<DomainUsability> domainUsable(ToolContext& context, const FileProviderDomain& domain);

// The path of the domain's root folder as the user sees it, or nothing.
[[nodiscard]] Waited<std::optional<std::string>> userPath(ToolContext& context, FileProviderManager& manager);

[[nodiscard]] Output statusCommand(ToolContext& context);
[[nodiscard]] Output addCommand(ToolContext& context);
[[nodiscard]] Output domainCommand(ToolContext& context);
[[nodiscard]] Output pathCommand(ToolContext& context);
[[nodiscard]] Output signalCommand(ToolContext& context);
[[nodiscard]] Output resolveCommand(ToolContext& context);
[[nodiscard]] Output removeCommand(ToolContext& context);

// {"error":"timeout"}
[[nodiscard]] Output timeoutOutput();

}  // namespace orvik::tool
