// How the platform is told that the working set changed: coalesced, with a
// bound, and a failure told once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host/wire/request.h"
#include "host/watch/working_set_signal.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {
namespace {

using orvik::testing::waitFor;
using std::chrono::milliseconds;

// The sender blocks until release is set, which holds the first send open while more requests
// arrive: five requests lead to send 1, and the ten made during it to send 2.
TEST(WorkingSetSignal, RequestsCloseTogetherGiveOneSignalAndThoseDuringASendOneMore) {
  std::mutex mutex;
  std::condition_variable cv;
  int sends = 0;
  bool release = false;
  WorkingSetSignal signal(
      [&](int) -> Status {
        std::unique_lock lock(mutex);
        ++sends;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return {};
      },
      {}, milliseconds(20));
  for (int i = 0; i < 5; ++i) signal.request();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return sends == 1; }));
  }
  // The sender has counted itself, so wanted_ was already cleared for this round and these
  // requests set it anew.
  for (int i = 0; i < 10; ++i) signal.request();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The second send finds release set and returns at once. busy() turns false only after it,
  // because wanted_ stays set until sending_ takes over.
  ASSERT_TRUE(waitFor([&] { return !signal.busy(); }, 10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(sends, 2);
}

// The rounds fail, fail, succeed and fail. The second is silent because failing_ is still set, the
// success clears it, and the fourth is told again, which makes two messages.
TEST(WorkingSetSignal, AFailureIsToldOnceUntilASignalGoesThrough) {
  std::atomic<bool> failing{true};
  std::mutex mutex;
  std::vector<std::string> problems;
  WorkingSetSignal signal(
      [&](int) -> Status {
        if (failing) return std::unexpected(hostError("cannotSynchronize", "no tool"));
        return {};
      },
      [&](const std::string& problem) {
        std::lock_guard lock(mutex);
        problems.push_back(problem);
      },
      milliseconds(1));
  // Waiting until idle keeps the rounds apart, as two requests within the gather time would merge
  // into one. The problem callback runs while sending_ is still set, so its message is stored by
  // the time this returns.
  auto once = [&] {
    signal.request();
    ASSERT_TRUE(waitFor([&] { return !signal.busy(); }, 10));
  };
  once();
  once();
  failing = false;
  once();
  failing = true;
  once();
  std::lock_guard lock(mutex);
  EXPECT_EQ(problems, (std::vector<std::string>{"no tool", "no tool"}));
}

TEST(WorkingSetSignal, TheToolIsRunWithABoundAndAStoppingHostDoesNotWaitForIt) {
  orvik::testing::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir.path() + "/" + name;
    orvik::testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string log = dir.path() + "/log";
  const std::string marker = dir.path() + "/started";
  const struct {
    const char* what;
    std::string tool;
    bool ok;
    const char* says;
  } cases[] = {
      {"says ok", script("ok", "echo \"$@\" >> '" + log + "'; echo '{\"ok\":true}'"), true, ""},
      {"says no", script("no", "echo '{\"error\":\"no domain\"}'; exit 1"), false, "it said: no domain"},
      {"hangs", script("hangs", "exec sleep 60"), false, "did not finish in time"},
      {"missing", dir.path() + "/missing", false, "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sender is called directly, without a WorkingSetSignal to cancel it, so the hanging
    // script can end only by the 500 ms bound.
    const Status sent = signalByTool(c.tool, milliseconds(500))(-1);
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!sent) {
      EXPECT_NE(hostErrorMessage(sent.error()).find(c.says), std::string::npos) << hostErrorMessage(sent.error());
    }
  }
  // Only the first script writes to the log, and it appends its arguments, so this one line shows
  // a single run with "signal" as the sole argument.
  EXPECT_EQ(orvik::testing::readFile(log), "signal\n");

  // The host stops while the tool hangs: the tool is killed, not waited for.
  auto stopped = std::async(std::launch::async, [&] {
    // The bound is five minutes and the sleep lasts one, so an end within the 30 seconds allowed
    // below has to come from the cancel pipe.
    WorkingSetSignal signal(signalByTool(script("slow", "touch '" + marker + "'; exec sleep 60"), std::chrono::minutes(5)),
                            {}, milliseconds(1));
    signal.request();
    // The marker shows that the script is running. Without this wait the destructor, which runs at
    // the end of the scope, could stop the thread while it still gathers, and no tool would be cut
    // short.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 10));
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace orvik::host
