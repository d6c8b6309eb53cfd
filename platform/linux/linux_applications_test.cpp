#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/linux_applications.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinuxBundleTest, ExecutablesAndTheirBundles) {
  struct Case {
    const char* executable;
    const char* bundle;
  };
  const Case cases[] = {
      {"/A/Orvik.app/Contents/MacOS/Orvik", "/A/Orvik.app"},
      {"/A/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider",
       "/A/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex"},
      {"/usr/bin/orvik-files", "/usr/bin"},
      {"/A/Orvik/Contents/MacOS/Orvik", "/A/Orvik/Contents/MacOS"},  // not a bundle name
      {"/A/.app/Contents/MacOS/x", "/A/.app/Contents/MacOS"},
      {"/A/Orvik.app/Contents/Resources/tool", "/A/Orvik.app/Contents/Resources"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleForExecutable(c.executable), c.bundle) << c.executable;
  EXPECT_EQ(bundleExecutable("/A/Orvik.app"), "/A/Orvik.app/Contents/MacOS/Orvik");
  EXPECT_EQ(bundleExecutable("/A/Orvik.app/"), "/A/Orvik.app/Contents/MacOS/Orvik");
  EXPECT_EQ(bundleExecutable("/A/X.appex"), "/A/X.appex/Contents/MacOS/X");
  EXPECT_EQ(bundleExecutable("/A/Orvik"), std::nullopt);
  LinuxApplications applications;
  auto own = applications.mainBundlePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::is_directory(*own));
}

TEST(LinuxApplicationsTest, OpensTheBundleDetachedHiddenAndNeverAZombie) {
  testing::TempDir tree;
  std::string app = tree.path() + "/Orvik.app";
  fs::create_directories(app + "/Contents/MacOS");
  std::string report = tree.path() + "/report";
  std::string script = app + "/Contents/MacOS/Orvik";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "exec 3> " << report << ".tmp\n"
        << "echo \"args=$*\" >&3\n"
        << "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\" >&3\n"
        << "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
        << "echo \"std=$f0 $f1 $f2\" >&3\n"
        << "for fd in /proc/$$/fd/*; do echo \"open=$(readlink $fd)\" >&3; done\n"
        << "exec 3>&-\n"
        << "mv " << report << ".tmp " << report << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // A descriptor that must not reach the application.
  int leaked = ::open("/dev/zero", O_RDONLY);

  LinuxApplications applications;
  auto started = std::chrono::steady_clock::now();
  applications.openHidden(app, {"--hidden"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Our only child, the intermediate one, has been reaped already.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  for (int i = 0; i < 100 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(leaked);
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  std::string lines = text.str();
  EXPECT_NE(lines.find("args=--hidden\n"), std::string::npos) << lines;
  // A session of its own: not ours.
  EXPECT_EQ(lines.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sid="), std::string::npos) << lines;
  EXPECT_NE(lines.find("std=/dev/null /dev/null /dev/null\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("open=/dev/zero"), std::string::npos) << lines;
}

TEST(LinuxApplicationsTest, OpeningSomethingThatIsNoBundleDoesNothing) {
  LinuxApplications applications;
  applications.openHidden("/nonexistent/Orvik.app", {"--hidden"});
  applications.openHidden("/tmp", {"--hidden"});
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}


TEST(InfoPlistTest, ReadsTheBundleIdentifierOfTheOutermostDictionary) {
  struct Case {
    const char* what;
    std::string plist;
    std::optional<std::string> identifier;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
                           "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
  const Case cases[] = {
      {"plain", head + "<dict>\n\t<key>CFBundleName</key>\n\t<string>Orvik</string>\n\t<key>CFBundleIdentifier</key>\n"
                       "\t<string>com.zolvane.orvik</string>\n</dict>\n</plist>\n",
       "com.zolvane.orvik"},
      {"comment between key and value",
       head + "<dict><key>CFBundleIdentifier</key><!-- the host --><string>com.a.b</string></dict></plist>", "com.a.b"},
      {"entities", head + "<dict><key>CFBundleIdentifier</key><string>a&amp;b&lt;</string></dict></plist>", "a&b<"},
      {"nested dictionary does not count",
       head + "<dict><key>NSExtension</key><dict><key>CFBundleIdentifier</key><string>inner</string></dict>"
              "<key>CFBundleIdentifier</key><string>outer</string></dict></plist>",
       "outer"},
      {"commented-out key",
       head + "<dict><!-- <key>CFBundleIdentifier</key><string>old</string> --></dict></plist>", std::nullopt},
      {"no identifier", head + "<dict><key>CFBundleName</key><string>Orvik</string></dict></plist>", std::nullopt},
      {"empty string", head + "<dict><key>CFBundleIdentifier</key><string></string></dict></plist>", std::nullopt},
      {"not a string", head + "<dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>",
       std::nullopt},
      {"markup inside", head + "<dict><key>CFBundleIdentifier</key><string>a<b/></string></dict></plist>",
       std::nullopt},
      {"unknown entity", head + "<dict><key>CFBundleIdentifier</key><string>a&#65;</string></dict></plist>",
       std::nullopt},
      {"cut off", head + "<dict><key>CFBundleIdentifier</key><string>com.a", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleIdentifierFromInfoPlist(c.plist), c.identifier) << c.what;
}

TEST(InfoPlistTest, TheBundleDeclaresItsIdentifierInContentsInfoPlist) {
  testing::TempDir dir;
  std::string bundle = dir.path() + "/Orvik.app";
  EXPECT_EQ(bundleIdentifierOf(bundle), std::nullopt);
  std::filesystem::create_directories(bundle + "/Contents");
  EXPECT_EQ(bundleIdentifierOf(bundle), std::nullopt);
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.zolvane.orvik</string></dict></plist>";
  EXPECT_EQ(bundleIdentifierOf(bundle), "com.zolvane.orvik");
  // A directory where the file should be is no declaration.
  std::string other = dir.path() + "/Other.app";
  std::filesystem::create_directories(other + "/Contents/Info.plist");
  EXPECT_EQ(bundleIdentifierOf(other), std::nullopt);
}

}  // namespace
}  // namespace orvik
