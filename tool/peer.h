// The "peer" command: whether the process at the other end of descriptor 3 is
// the genuine extension, by its code signature.
#pragma once

#include <string>
#include <string_view>

#include "tool/context.h"
#include "tool/output.h"

namespace orvik::tool {

// The code-signing requirement the peer must satisfy: a signature anchored in
// the platform vendor's root, the signing identifier extensionId, and a leaf
// certificate issued to teamId.
[[nodiscard]] std::string requirementText(std::string_view extensionId, std::string_view teamId);

// True when the peer of descriptor 3 runs validly signed code that satisfies
// requirementText(extensionId, kTeamID). Every failure on the way gives false.
[[nodiscard]] bool peerIsOurs(ToolContext& context);

// {"ok":true} when peerIsOurs, else {"error":"not our extension"}. Further
// arguments are ignored.
[[nodiscard]] Output peerCommand(ToolContext& context);

}  // namespace orvik::tool
