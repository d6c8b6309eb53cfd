#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/posix/posix_process.h"
#include "tool/registration.h"
#include "tool/tool_fixture.h"

namespace orvik::tool {
namespace {

namespace fs = std::filesystem;

// extensionState and registerExtension against pluginkit stand-ins: small
// shell scripts that log their arguments and print what the test wrote.
class RegistrationTest : public ::testing::Test, public ToolFixture {
 protected:
  RegistrationTest() {
    processes = &real;
    pluginkit = dir.path() + "/pluginkit";
    write(pluginkit, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + logPath() + "'\ncat '" + printedPath() + "'\n");
    ::chmod(pluginkit.c_str(), 0755);
    prints("");
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string logPath() const { return dir.path() + "/log"; }
  std::string printedPath() const { return dir.path() + "/printed"; }
  void prints(const std::string& text) const { write(printedPath(), text); }
  std::string log() const {
    std::ifstream file(logPath());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string state() {
    ToolContext context(platform(), {"orvik-files"});
    return extensionState(context);
  }

  PosixProcesses real;
};

TEST_F(RegistrationTest, StateFollowsTheFirstCharacterOfTheTrimmedOutput) {
  struct Case {
    std::string printed;
    std::string state;
  };
  const Case cases[] = {
      {"", "unregistered"},
      {"   \n\n  \n", "unregistered"},
      {"\t\r\n\v\f", "unregistered"},
      {"\xC2\xA0\xE2\x80\x83\n", "unregistered"},  // no-break space, em space
      {"-    com.zolvane.orvik.fileprovider(1.0)\n", "disabled"},
      {"  \n\t -    com.zolvane.orvik.fileprovider(1.0)\n", "disabled"},
      {"\xE2\x80\x83-x", "disabled"},
      {"+    com.zolvane.orvik.fileprovider(1.0)\n", "enabled"},
      {"     com.zolvane.orvik.fileprovider(1.0)\n", "enabled"},
      {"!    com.zolvane.orvik.fileprovider(1.0)\n", "enabled"},
      // Several lines: only the first character of the whole counts.
      {"+    com.zolvane.orvik.fileprovider(1.0)\n-    com.zolvane.orvik.fileprovider(0.9)\n", "enabled"},
      {"\n\n-    a\n+    b\n", "disabled"},
      // Malformed bytes decode to U+FFFD, which is not white space.
      {"\xFF-", "enabled"},
  };
  makeAppex();
  for (const auto& c : cases) {
    prints(c.printed);
    EXPECT_EQ(state(), c.state) << ::testing::PrintToString(c.printed);
  }
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) expected += "-m -i com.zolvane.orvik.fileprovider\n";
  EXPECT_EQ(log(), expected);
}

TEST_F(RegistrationTest, TheBundleIdentifierNamesTheExtension) {
  makeAppex();
  applications.bundleIdentifier = "com.example.host";
  prints("+ x\n");
  EXPECT_EQ(state(), "enabled");
  EXPECT_EQ(log(), "-m -i com.example.host.fileprovider\n");
}

TEST_F(RegistrationTest, AProgramThatCannotStartGivesUnknown) {
  makeAppex();
  pluginkit = dir.path() + "/absent";
  EXPECT_EQ(state(), "unknown");
  pluginkit = dir.path() + "/not-executable";
  write(pluginkit, "#!/bin/sh\necho + x\n");
  EXPECT_EQ(state(), "unknown");
}

TEST_F(RegistrationTest, AMissingBundleRunsNothing) {
  EXPECT_EQ(state(), "missing");
  prints("+ x\n");
  EXPECT_EQ(*run({"status", "--register"}).find("extension"), OutputValue("missing"));
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(RegistrationTest, RegisterThenReadTheStateAfterIt) {
  makeAppex();
  prints("+ x\n");
  Output output = run({"status", "x", "--register"});
  EXPECT_EQ(*output.find("extension"), OutputValue("enabled"));
  EXPECT_EQ(log(), "-a " + appexPath() + "\n-m -i com.zolvane.orvik.fileprovider\n");
}

TEST_F(RegistrationTest, RegistrationThatCannotStartIsDropped) {
  makeAppex();
  pluginkit = dir.path() + "/absent";
  Output output = run({"status", "--register"});
  EXPECT_EQ(*output.find("extension"), OutputValue("unknown"));
  EXPECT_EQ(exitStatus(output), 0);
}

}  // namespace
}  // namespace orvik::tool
