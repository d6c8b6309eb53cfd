#include "tool/peer.h"

#include "orvik/build_config.h"

namespace orvik::tool {

std::string requirementText(std::string_view extensionId, std::string_view teamId) {
  std::string text = "anchor apple generic and identifier \"";
  text += extensionId;
  text += "\" and certificate leaf[subject.OU] = \"";
  text += teamId;
  text += '"';
  return text;
}

bool peerIsOurs(ToolContext& context) {
  // The peer stays named by its token from the socket to the check, so that
  // nothing else can take its place on the way.
  CodeSigning& signing = context.codeSigning();
  std::unique_ptr<CodeSigning::PeerToken> token = signing.peerToken(kPeerDescriptor);
  if (!token) return false;
  std::unique_ptr<CodeSigning::Code> code = signing.guestWithToken(*token);
  if (!code) return false;
  std::unique_ptr<CodeSigning::Requirement> requirement =
      signing.requirementWithString(requirementText(context.extensionId(), kTeamID));
  if (!requirement) return false;
  return signing.checkValidity(*code, *requirement);
}

Output peerCommand(ToolContext& context) {
  if (peerIsOurs(context)) return Output{{"ok", true}};
  return errorOutput("not our extension");
}

}  // namespace orvik::tool
