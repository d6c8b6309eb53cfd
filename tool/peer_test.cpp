#include <gtest/gtest.h>

#include "orvik/build_config.h"
#include "tool/peer.h"
#include "tool/tool_fixture.h"

namespace orvik::tool {
namespace {

TEST(RequirementTextTest, NamesTheIdentifierAndTheTeam) {
  EXPECT_EQ(requirementText("com.zolvane.orvik.fileprovider", "ABCDE12345"),
            "anchor apple generic and identifier \"com.zolvane.orvik.fileprovider\" and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
}

class PeerTest : public ::testing::Test, public ToolFixture {};

TEST_F(PeerTest, TheGenuineExtensionPasses) {
  Output output = run({"peer", "ignored", "--register"});
  EXPECT_EQ(output, (Output{{"ok", true}}));
  EXPECT_EQ(exitStatus(output), 0);
  EXPECT_EQ(signing.descriptors, std::vector<int>{3});
  EXPECT_EQ(signing.requirements,
            std::vector<std::string>{requirementText("com.zolvane.orvik.fileprovider", kTeamID)});
  EXPECT_EQ(signing.checks, 1);
  EXPECT_TRUE(recordingProcesses.runs.empty());
  EXPECT_TRUE(managers.calls().empty());
}

TEST_F(PeerTest, TheRequirementFollowsTheBundleIdentifier) {
  applications.bundleIdentifier = "com.example.host";
  (void)run({"peer"});
  EXPECT_EQ(signing.requirements,
            std::vector<std::string>{requirementText("com.example.host.fileprovider", kTeamID)});
}

TEST_F(PeerTest, EveryFailureGivesTheSameAnswerAndStopsThere) {
  struct Case {
    const char* what;
    bool giveToken, giveCode, compiles, valid;
    int guests, requirements, checks;
  };
  const Case cases[] = {
      {"no token", false, true, true, true, 0, 0, 0},
      {"no code object", true, false, true, true, 1, 0, 0},
      {"requirement does not compile", true, true, false, true, 1, 1, 0},
      {"invalid or other signature", true, true, true, false, 1, 1, 1},
  };
  for (const auto& c : cases) {
    signing = testing::FakeCodeSigning{};
    signing.giveToken = c.giveToken;
    signing.giveCode = c.giveCode;
    signing.compiles = c.compiles;
    signing.valid = c.valid;
    Output output = run({"peer"});
    EXPECT_EQ(output, errorOutput("not our extension")) << c.what;
    EXPECT_EQ(exitStatus(output), 1);
    EXPECT_EQ(signing.guests, c.guests) << c.what;
    EXPECT_EQ(signing.requirements.size(), static_cast<std::size_t>(c.requirements)) << c.what;
    EXPECT_EQ(signing.checks, c.checks) << c.what;
  }
}

}  // namespace
}  // namespace orvik::tool
