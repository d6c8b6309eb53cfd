#include <gtest/gtest.h>

#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "tool/domain_commands.h"
#include "tool/output.h"
#include "tool/tool_fixture.h"

namespace orvik::tool {
namespace {

using Strings = std::vector<std::string>;
using Delivery = testing::ScriptedManagers::Delivery;

const std::string kWorkingSetSignal = "signalEnumerator " + std::string(NSFileProviderWorkingSetContainerItemIdentifier);
const std::string kRootURL = "getUserVisibleURL " + std::string(NSFileProviderRootContainerItemIdentifier);

std::string resolvedSignal(std::int64_t code) {
  return "signalErrorResolved NSFileProviderErrorDomain " + std::to_string(code) + " userInfo 0";
}

FileProviderDomain library(bool userEnabled = true) { return {"library", "Orvik", userEnabled}; }

class DomainCommandsTest : public ::testing::Test, public ToolFixture {
 protected:
  // An extension bundle that pluginkit reports as registered and enabled.
  void extensionIs(std::string printed) {
    makeAppex();
    recordingProcesses.printed = std::move(printed);
  }
  Error failure(std::string description) {
    return describedError(std::string(NSCocoaErrorDomain), 4097, std::move(description));
  }
};

// status

TEST_F(DomainCommandsTest, StatusWithAFailingListingReportsTheReasonAndSucceeds) {
  extensionIs("+    com.zolvane.orvik.fileprovider(1.0)\n");
  managers.listingError = failure("listing failed");
  Output output = run({"status"});
  EXPECT_EQ(output, (Output{{"available", false}, {"extension", "enabled"}, {"domains", Strings{}},
                            {"reason", "listing failed"}}));
  EXPECT_EQ(exitStatus(output), 0);
  EXPECT_EQ(managers.calls(), Strings{"getDomains"});
}

TEST_F(DomainCommandsTest, StatusPrintsWhateverIdentifiersCameWithAFailure) {
  extensionIs("+ x\n");
  managers.domains = {{"other", "Other", true}};
  managers.listingError = failure("partly");
  Output output = run({"status"});
  EXPECT_EQ(*output.find("domains"), OutputValue(Strings{"other"}));
  EXPECT_EQ(*output.find("available"), OutputValue(false));
}

TEST_F(DomainCommandsTest, StatusWithoutOurDomainIsAvailableAndListsTheOthers) {
  extensionIs("+    com.zolvane.orvik.fileprovider(1.0)\n");
  managers.domains = {{"other", "Other", true}, {"Library", "Orvik", true}};
  Output output = run({"status"});
  EXPECT_EQ(output, (Output{{"available", true}, {"extension", "enabled"}, {"domains", Strings{"other", "Library"}}}));
}

TEST_F(DomainCommandsTest, StatusReportsTheFirstListedDomainWithOurIdentifier) {
  extensionIs("+ x\n");
  // The display name is not compared.
  managers.domains = {{"other", "Orvik", true}, {"library", "Something else", false}, {"library", "Orvik", true}};
  Output output = run({"status"});
  EXPECT_EQ(output, (Output{{"available", true}, {"extension", "enabled"},
                            {"domains", Strings{"other", "library", "library"}}, {"domainEnabled", false}}));
}

TEST_F(DomainCommandsTest, StatusIsUnavailableUnlessTheExtensionIsEnabled) {
  struct Case {
    bool appex;
    bool startFails;
    std::string printed;
    std::string state;
  };
  const Case cases[] = {
      {false, false, "+ x", "missing"},
      {true, true, "", "unknown"},
      {true, false, " \n", "unregistered"},
      {true, false, "-    x\n", "disabled"},
  };
  for (const auto& c : cases) {
    testing::TempDir fresh;
    testing::FakeApplications bundle(fresh.path() + "/Orvik.app");
    if (c.appex) std::filesystem::create_directories(fresh.path() + "/Orvik.app/" + std::string(kAppexRelativePath));
    testing::RecordingProcesses processesHere;
    processesHere.printed = c.printed;
    processesHere.startFails = c.startFails;
    managers.domains = {library()};
    ToolPlatform here{managers, bundle, processesHere, signing, realClock, realSemaphores, pluginkit, budget};
    ToolContext context(here, {"orvik-files"});
    Output output = runCommand(context);
    EXPECT_EQ(output, (Output{{"available", false}, {"extension", c.state}, {"domains", Strings{"library"}},
                              {"domainEnabled", true}}))
        << c.state;
  }
}

TEST_F(DomainCommandsTest, StatusRegistersFirstWhenAnyArgumentIsTheFlag) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {"orvik-files", "status", "--register"},
      {"orvik-files", "status", "other", "--register"},
      {"--register"},  // the program name counts too
  };
  for (const auto& arguments : argumentLists) {
    testing::RecordingProcesses processesHere;
    processesHere.printed = "+ x";
    makeAppex();
    ToolPlatform here{managers, applications, processesHere, signing, realClock, realSemaphores, pluginkit, budget};
    ToolContext context(here, arguments);
    Output output = runCommand(context);
    ASSERT_EQ(processesHere.runs.size(), 2u) << arguments.back();
    EXPECT_EQ(processesHere.runs[0].executable, pluginkit);
    EXPECT_EQ(processesHere.runs[0].arguments, (Strings{"-a", appexPath()}));
    EXPECT_EQ(processesHere.runs[0].output, ChildOutput::kNullDevice);
    EXPECT_EQ(processesHere.runs[1].arguments, (Strings{"-m", "-i", "com.zolvane.orvik.fileprovider"}));
    EXPECT_EQ(processesHere.runs[1].output, ChildOutput::kPipe);
    EXPECT_EQ(*output.find("extension"), OutputValue("enabled"));
  }
}

TEST_F(DomainCommandsTest, RegistrationWithoutTheBundleRunsNothing) {
  Output output = run({"status", "--register"});
  EXPECT_TRUE(recordingProcesses.runs.empty());
  EXPECT_EQ(*output.find("extension"), OutputValue("missing"));
}

TEST_F(DomainCommandsTest, NoOtherCommandRegisters) {
  extensionIs("+ x");
  managers.domains = {library()};
  (void)run({"domain", "--register"});
  ASSERT_EQ(recordingProcesses.runs.size(), 1u);
  EXPECT_EQ(recordingProcesses.runs[0].arguments[0], "-m");
}

// add

TEST_F(DomainCommandsTest, AddThatFailsReportsTheDescription) {
  managers.addError = failure("cannot add");
  EXPECT_EQ(run({"add"}), errorOutput("cannot add"));
  EXPECT_EQ(managers.calls(), Strings{"addDomain library Orvik"});
}

TEST_F(DomainCommandsTest, AddWithoutAFolderSaysSo) {
  // No manager, then a manager without a URL for the root.
  managers.giveNoManager = true;
  EXPECT_EQ(run({"add"}), errorOutput("no folder"));
  managers.giveNoManager = false;
  managers.userVisibleError = failure("ignored");
  Output output = run({"add"});
  EXPECT_EQ(output, errorOutput("no folder"));
  EXPECT_EQ(exitStatus(output), 1);
}

TEST_F(DomainCommandsTest, AddThatFindsNoDomainAfterwardsGivesThePathAlone) {
  managers.userVisiblePath = "/Users/me/Library/CloudStorage/Orvik";
  managers.domains = {{"other", "Other", true}};
  EXPECT_EQ(run({"add"}), (Output{{"path", "/Users/me/Library/CloudStorage/Orvik"}}));
  EXPECT_EQ(managers.calls(), (Strings{"addDomain library Orvik", "managerForDomain library", kRootURL, "getDomains"}));
}

TEST_F(DomainCommandsTest, AddReportsWhetherTheDomainCanBeUsed) {
  managers.userVisiblePath = "/u/Orvik";
  managers.domains = {library()};
  EXPECT_EQ(run({"add"}), (Output{{"path", "/u/Orvik"}, {"enabled", true}}));
  EXPECT_EQ(managers.calls(), (Strings{"addDomain library Orvik", "managerForDomain library", kRootURL, "getDomains",
                                       "managerForDomain library", kWorkingSetSignal}));

  managers.enumeratorError =
      describedError(std::string(NSFileProviderErrorDomain), NSFileProviderErrorDomainDisabled, "refused");
  EXPECT_EQ(run({"add"}), (Output{{"path", "/u/Orvik"}, {"enabled", false}, {"reason", "refused"}}));

  managers.domains = {library(false)};
  EXPECT_EQ(run({"add"}), (Output{{"path", "/u/Orvik"}, {"enabled", false}, {"reason", "domainDisabled"}}));
}

// domain and domainUsable

TEST_F(DomainCommandsTest, DomainWithAFailingListingIsAnError) {
  extensionIs("+ x");
  managers.listingError = failure("listing failed");
  EXPECT_EQ(run({"domain"}), errorOutput("listing failed"));
  EXPECT_TRUE(recordingProcesses.runs.empty());
}

TEST_F(DomainCommandsTest, DomainThatDoesNotExist) {
  extensionIs("");
  managers.domains = {{"other", "Other", true}};
  EXPECT_EQ(run({"domain"}), (Output{{"exists", false}, {"enabled", false}, {"extension", "unregistered"}}));
}

TEST_F(DomainCommandsTest, DomainSwitchedOffByTheUserSendsNoSignal) {
  extensionIs("+ x");
  managers.domains = {library(false)};
  EXPECT_EQ(run({"domain"}),
            (Output{{"exists", true}, {"enabled", false}, {"extension", "enabled"}, {"reason", "domainDisabled"}}));
  EXPECT_EQ(managers.calls(), Strings{"getDomains"});
}

TEST_F(DomainCommandsTest, DomainWithTheExtensionDisabledDoesNotProbe) {
  extensionIs("  -  com.zolvane.orvik.fileprovider(1.0)\n");
  for (bool userEnabled : {true, false}) {
    testing::ScriptedManagers here;
    here.domains = {library(userEnabled)};
    ToolPlatform platformHere{here, applications, recordingProcesses, signing, realClock, realSemaphores, pluginkit,
                              budget};
    ToolContext context(platformHere, {"orvik-files", "domain"});
    EXPECT_EQ(runCommand(context), (Output{{"exists", true}, {"enabled", false}, {"extension", "disabled"},
                                           {"reason", "extensionDisabled"}}));
    EXPECT_EQ(here.calls(), Strings{"getDomains"});
  }
}

TEST_F(DomainCommandsTest, DomainUsabilityFollowsTheWorkingSetSignal) {
  struct Case {
    const char* what;
    bool noManager;
    std::optional<Error> signalError;
    bool enabled;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"signal succeeds", false, std::nullopt, true, std::nullopt},
      {"no manager", true, std::nullopt, true, std::nullopt},
      {"refused", false,
       describedError(std::string(NSFileProviderErrorDomain), NSFileProviderErrorDomainDisabled,
                      "The domain is disabled."),
       false, "The domain is disabled."},
      {"refused without description", false, fileProviderError(NSFileProviderErrorDomainDisabled), false,
       fileProviderError(NSFileProviderErrorDomainDisabled).localizedDescription()},
      {"other code", false,
       describedError(std::string(NSFileProviderErrorDomain), NSFileProviderErrorExcludedFromSync, "x"), true,
       std::nullopt},
      {"same code, other domain", false,
       describedError(std::string(NSCocoaErrorDomain), NSFileProviderErrorDomainDisabled, "x"), true, std::nullopt},
  };
  extensionIs("+ x");
  for (const auto& c : cases) {
    testing::ScriptedManagers here;
    here.domains = {library()};
    here.giveNoManager = c.noManager;
    here.enumeratorError = c.signalError;
    ToolPlatform platformHere{here, applications, recordingProcesses, signing, realClock, realSemaphores, pluginkit,
                              budget};
    ToolContext context(platformHere, {"orvik-files", "domain"});
    Output expected{{"exists", true}, {"enabled", c.enabled}, {"extension", "enabled"}};
    if (c.reason) expected.set("reason", *c.reason);
    EXPECT_EQ(runCommand(context), expected) << c.what;
    Strings calls{"getDomains", "managerForDomain library"};
    if (!c.noManager) calls.push_back(kWorkingSetSignal);
    EXPECT_EQ(here.calls(), calls) << c.what;
  }
}

// path and signal

TEST_F(DomainCommandsTest, PathReportsTheRootFolder) {
  managers.userVisiblePath = "/u/Orvik";
  EXPECT_EQ(run({"path"}), (Output{{"path", "/u/Orvik"}}));
  EXPECT_EQ(managers.calls(), (Strings{"managerForDomain library", kRootURL}));

  managers.userVisiblePath.reset();
  EXPECT_EQ(run({"path"}), errorOutput("no folder"));
  managers.giveNoManager = true;
  EXPECT_EQ(run({"path"}), errorOutput("no folder"));
}

TEST_F(DomainCommandsTest, SignalTellsThePlatformTheWorkingSetChanged) {
  EXPECT_EQ(run({"signal"}), (Output{{"ok", true}}));
  EXPECT_EQ(managers.calls(), (Strings{"managerForDomain library", kWorkingSetSignal}));

  managers.enumeratorError = failure("no signal");
  EXPECT_EQ(run({"signal"}), errorOutput("no signal"));
  managers.giveNoManager = true;
  EXPECT_EQ(run({"signal"}), errorOutput("no domain"));
}

// resolve

TEST_F(DomainCommandsTest, ResolveSignalsTheNamesInOrderThenTheWorkingSet) {
  const Error failed = failure("not now");
  struct Case {
    const char* what;
    Strings names;
    std::deque<std::optional<Error>> resolvedErrors;
    std::optional<Error> signalError;
    Output expected;
    Strings signals;
  };
  const Case cases[] = {
      {"no names", {}, {}, std::nullopt, Output{{"ok", true}}, {kWorkingSetSignal}},
      {"no names, signal fails", {}, {}, failed, errorOutput("not now"), {kWorkingSetSignal}},
      {"unknown names only",
       {"ServerUnreachable", "bogus", ""},
       {},
       std::nullopt,
       Output{{"ok", true}},
       {kWorkingSetSignal}},
      {"all three",
       {"serverUnreachable", "notAuthenticated", "insufficientQuota"},
       {},
       std::nullopt,
       Output{{"ok", true}},
       {resolvedSignal(NSFileProviderErrorServerUnreachable), resolvedSignal(NSFileProviderErrorNotAuthenticated),
        resolvedSignal(NSFileProviderErrorInsufficientQuota), kWorkingSetSignal}},
      {"second of two fails",
       {"notAuthenticated", "serverUnreachable"},
       {std::nullopt, failed},
       std::nullopt,
       errorOutput("not resolved: serverUnreachable"),
       {resolvedSignal(NSFileProviderErrorNotAuthenticated), resolvedSignal(NSFileProviderErrorServerUnreachable),
        kWorkingSetSignal}},
      {"one name failing twice",
       {"insufficientQuota", "bogus", "insufficientQuota"},
       {failed, failed},
       std::nullopt,
       errorOutput("not resolved: insufficientQuota,insufficientQuota"),
       {resolvedSignal(NSFileProviderErrorInsufficientQuota), resolvedSignal(NSFileProviderErrorInsufficientQuota),
        kWorkingSetSignal}},
      {"names fail and so does the signal",
       {"serverUnreachable", "notAuthenticated"},
       {failed, failed},
       failure("signal failed"),
       errorOutput("not resolved: serverUnreachable,notAuthenticated"),
       {resolvedSignal(NSFileProviderErrorServerUnreachable), resolvedSignal(NSFileProviderErrorNotAuthenticated),
        kWorkingSetSignal}},
      {"names resolve, the signal fails",
       {"serverUnreachable"},
       {},
       failure("signal failed"),
       errorOutput("signal failed"),
       {resolvedSignal(NSFileProviderErrorServerUnreachable), kWorkingSetSignal}},
  };
  for (const auto& c : cases) {
    testing::ScriptedManagers here;
    here.resolvedErrors = c.resolvedErrors;
    here.enumeratorError = c.signalError;
    Strings arguments{"orvik-files", "resolve"};
    arguments.insert(arguments.end(), c.names.begin(), c.names.end());
    ToolPlatform platformHere{here, applications, recordingProcesses, signing, realClock, realSemaphores, pluginkit,
                              budget};
    ToolContext context(platformHere, arguments);
    EXPECT_EQ(runCommand(context), c.expected) << c.what;
    Strings calls{"managerForDomain library"};
    calls.insert(calls.end(), c.signals.begin(), c.signals.end());
    EXPECT_EQ(here.calls(), calls) << c.what;
  }
}

TEST_F(DomainCommandsTest, ResolveWithoutAManagerSignalsNothing) {
  managers.giveNoManager = true;
  EXPECT_EQ(run({"resolve", "serverUnreachable"}), errorOutput("no domain"));
  EXPECT_EQ(managers.calls(), Strings{"managerForDomain library"});
}

// remove

TEST_F(DomainCommandsTest, RemoveKeepsTheDownloadedData) {
  EXPECT_EQ(run({"remove"}), (Output{{"ok", true}}));
  EXPECT_EQ(managers.calls(), Strings{"removeDomain library 2"});

  managers.preservedPath = "/Users/me/Orvik (Removed)";
  EXPECT_EQ(run({"remove"}), (Output{{"ok", true}, {"preserved", "/Users/me/Orvik (Removed)"}}));

  managers.removeError = failure("cannot remove");
  EXPECT_EQ(run({"remove"}), errorOutput("cannot remove"));
}

// Completions on other threads, and calls that never complete.

TEST_F(DomainCommandsTest, CompletionsOnOtherThreadsReachTheCommand) {
  managers.delivery = Delivery::kOtherThread;
  managers.userVisiblePath = "/u/Orvik";
  managers.domains = {library()};
  EXPECT_EQ(run({"add"}), (Output{{"path", "/u/Orvik"}, {"enabled", true}}));
  managers.resolvedErrors = {failure("x")};
  EXPECT_EQ(run({"resolve", "notAuthenticated", "serverUnreachable"}), errorOutput("not resolved: notAuthenticated"));
}

TEST_F(DomainCommandsTest, ACallThatNeverCompletesEndsTheCommandWithTimeout) {
  struct Case {
    Strings words;
    const char* neverCompletes;
    Strings calls;
  };
  const Case cases[] = {
      {{"status"}, "getDomains", {"getDomains"}},
      {{"add"}, "addDomain", {"addDomain library Orvik"}},
      // Results of calls that completed before are not printed.
      {{"add"}, "getUserVisibleURL", {"addDomain library Orvik", "managerForDomain library", kRootURL}},
      {{"add"}, "signalEnumerator",
       {"addDomain library Orvik", "managerForDomain library", kRootURL, "getDomains", "managerForDomain library",
        kWorkingSetSignal}},
      {{"domain"}, "getDomains", {"getDomains"}},
      {{"domain"}, "signalEnumerator", {"getDomains", "managerForDomain library", kWorkingSetSignal}},
      {{"path"}, "getUserVisibleURL", {"managerForDomain library", kRootURL}},
      {{"signal"}, "signalEnumerator", {"managerForDomain library", kWorkingSetSignal}},
      // Nothing more is signalled after a time-out.
      {{"resolve", "serverUnreachable", "notAuthenticated"}, "signalErrorResolved",
       {"managerForDomain library", resolvedSignal(NSFileProviderErrorServerUnreachable)}},
      {{"remove"}, "removeDomain", {"removeDomain library 2"}},
  };
  testing::FakeClock fakeClock;
  testing::FakeSemaphores fakeSemaphores;
  clock = &fakeClock;
  semaphores = &fakeSemaphores;
  extensionIs("+ x");
  for (const auto& c : cases) {
    testing::ScriptedManagers here;
    here.domains = {library()};
    here.userVisiblePath = "/u/Orvik";
    here.deliveryOf[c.neverCompletes] = Delivery::kNever;
    Strings arguments{"orvik-files"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    ToolPlatform platformHere{here, applications, recordingProcesses, signing, fakeClock, fakeSemaphores, pluginkit,
                              budget};
    Output output;
    {
      ToolContext context(platformHere, arguments);
      output = runCommand(context);
    }
    EXPECT_EQ(output, errorOutput("timeout")) << c.words[0] << " " << c.neverCompletes;
    EXPECT_EQ(exitStatus(output), 1);
    EXPECT_EQ(here.calls(), c.calls) << c.words[0] << " " << c.neverCompletes;
    // The completion may still come after the command gave up: it finds its
    // cells and its semaphore alive.
    ASSERT_EQ(here.heldCount(), 1u);
    here.completeHeld();
  }
}

TEST_F(DomainCommandsTest, EveryCallHasTheFullBudgetFromItsOwnStart) {
  // Each call takes three virtual seconds before it returns; the last never
  // completes. The deadlines are 25 seconds after each call returned.
  testing::FakeClock fakeClock;
  testing::FakeSemaphores fakeSemaphores;
  managers.userVisiblePath = "/u/Orvik";
  managers.deliveryOf["getDomains"] = Delivery::kNever;
  managers.onCall = [&] { fakeClock.sleepFor(std::chrono::seconds(3)); };
  // The platform as the entry point makes it: with the default budget.
  ToolPlatform asShipped{managers, applications, recordingProcesses, signing, fakeClock, fakeSemaphores, pluginkit};
  ToolContext context(asShipped, {"orvik-files", "add"});
  EXPECT_EQ(runCommand(context), errorOutput("timeout"));
  const Clock::TimePoint start{};
  EXPECT_EQ(fakeSemaphores.deadlines(),
            (std::vector<Clock::TimePoint>{start + std::chrono::seconds(3 + 25), start + std::chrono::seconds(6 + 25),
                                           start + std::chrono::seconds(9 + 25)}));
  managers.completeHeld();
}

}  // namespace
}  // namespace orvik::tool
