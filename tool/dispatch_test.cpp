#include <gtest/gtest.h>

#include "tool/dispatch.h"
#include "tool/tool_fixture.h"

namespace orvik::tool {
namespace {

TEST(StartUpTest, ValuesComeFromTheMainBundle) {
  struct Case {
    std::optional<std::string> bundle;
    std::optional<std::string> identifier;
    std::string extensionId;
    std::optional<std::string> appex;
  };
  const Case cases[] = {
      {"/Applications/Orvik.app", std::nullopt, "com.zolvane.orvik.fileprovider",
       "/Applications/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex"},
      {"/Applications/Orvik.app/", "com.zolvane.orvik", "com.zolvane.orvik.fileprovider",
       "/Applications/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex"},
      {"/opt/Other.app", "com.example.other", "com.example.other.fileprovider",
       "/opt/Other.app/Contents/PlugIns/OrvikFileProvider.appex"},
      {std::nullopt, std::nullopt, "com.zolvane.orvik.fileprovider", std::nullopt},
  };
  for (const auto& c : cases) {
    ToolFixture fixture;
    testing::FakeApplications applications(c.bundle);
    applications.bundleIdentifier = c.identifier;
    ToolPlatform platform = fixture.platform();
    ToolPlatform here{platform.managers, applications, platform.processes, platform.codeSigning,
                      platform.clock,    platform.semaphores,  platform.pluginkitPath};
    ToolContext context(here, {"orvik-files"});
    EXPECT_EQ(context.domain(), (FileProviderDomain{"library", "Orvik", true}));
    EXPECT_EQ(context.extensionId(), c.extensionId);
    EXPECT_EQ(context.appex(), c.appex);
  }
}

TEST(StartUpTest, TheCommandIsTheFirstArgumentOrStatus) {
  ToolFixture fixture;
  EXPECT_EQ(ToolContext(fixture.platform(), {}).cmd(), "status");
  EXPECT_EQ(ToolContext(fixture.platform(), {"orvik-files"}).cmd(), "status");
  EXPECT_EQ(ToolContext(fixture.platform(), {"orvik-files", "peer", "add"}).cmd(), "peer");
}

TEST(DispatchTest, WordsThatMatchNoCommandGiveTheUsage) {
  const std::string words[] = {"STATUS", "Status", "--register", "", "status ", " add", "peers", "resolve\n"};
  for (const auto& word : words) {
    ToolFixture fixture;
    Output output = fixture.run({word, "status"});
    EXPECT_EQ(output, errorOutput(std::string(kUsage))) << word;
    EXPECT_EQ(exitStatus(output), 1);
    EXPECT_TRUE(fixture.managers.calls().empty());
    EXPECT_TRUE(fixture.recordingProcesses.runs.empty());
  }
}

TEST(DispatchTest, NoArgumentsIsAStatusRunWithoutRegistration) {
  ToolFixture fixture;
  fixture.makeAppex();
  fixture.recordingProcesses.printed = "+ x";
  ToolContext context(fixture.platform(), {"orvik-files"});
  Output output = runCommand(context);
  EXPECT_EQ(*output.find("extension"), OutputValue("enabled"));
  ASSERT_EQ(fixture.recordingProcesses.runs.size(), 1u);
  EXPECT_EQ(fixture.recordingProcesses.runs[0].arguments[0], "-m");
}

}  // namespace
}  // namespace orvik::tool
