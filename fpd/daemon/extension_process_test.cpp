/*
 * Drives ExtensionProcess against a real child process and checks that calls, answers and failures
 * cross the channel intact. Completions and observer callbacks arrive on the thread that reads the
 * channel, so the tests pass results back through promises or recording observers and wait before
 * they assert. The fixture owns one ExtensionProcess per test; its process starts with the first
 * call, not with the fixture. Later tests crash or kill that process, or drop its owner, and check
 * that calls in flight fail and that a new call starts a new process. The last ones cover a
 * program that cannot be started and the descriptors left after several restarts.
 */
#include "fpd/daemon/extension_process.h"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "fpd/wire/item_codec.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "tests/support/recording_observers.h"
#include "tests/support/scripted_host.h"

namespace orvik::fpd {
namespace {

using namespace std::chrono_literals;

// The fake extension (fpd/testing/fake_extension.cpp), run by the real
// extension main routine in a process of its own.
class ExtensionProcessTest : public ::testing::Test {
 protected:
  // Held by shared_ptr so that a test can destroy it midway with reset(). The domain identifier
  // "lib" comes back later as the parent of a looked-up item.
  std::shared_ptr<ExtensionProcess> process =
      std::make_shared<ExtensionProcess>(ORVIK_FAKE_EXTENSION, FileProviderDomain{"lib", "Library", true});

  struct ItemResult {
    FileProviderItemRef item;
    std::optional<Error> error;
  };

  // Starts an item lookup and returns without waiting for the answer. The promise is shared
  // because the completion runs on another thread and may outlive this call, for instance when the
  // lookup hangs until the process is gone.
  std::future<ItemResult> lookUp(const std::string& identifier, ProgressRef* progress = nullptr) {
    auto promise = std::make_shared<std::promise<ItemResult>>();
    auto future = promise->get_future();
    auto made = process->item(identifier, {}, [promise](FileProviderItemRef item, std::optional<Error> error) {
      promise->set_value({std::move(item), std::move(error)});
    });
    if (progress != nullptr) *progress = made;
    return future;
  }

  // The ten-second limit turns a lost completion into a reported failure. It is well above the two
  // seconds that a restart may spend waiting for the old process to end.
  static ItemResult get(std::future<ItemResult>& future) {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "the completion never came";
    return future.get();
  }

  // The pid of the running process once it has one.
  pid_t runningPid() {
    // pid() is empty while no process runs, so this polls: 500 tries 10 ms apart, about five
    // seconds in all.
    for (int i = 0; i < 500; ++i) {
      if (auto pid = process->pid()) return *pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no process";
    return -1;
  }
};

TEST_F(ExtensionProcessTest, ItemCrossesWithEveryAttributeAndItsBytesUnchanged) {
  ProgressRef progress;
  auto future = lookUp("x", &progress);
  auto result = get(future);
  ASSERT_FALSE(result.error) << result.error->localizedDescription();
  ASSERT_TRUE(result.item);
  EXPECT_EQ(result.item->itemIdentifier(), "x");
  EXPECT_EQ(result.item->parentItemIdentifier(), "lib");  // the domain reached init
  EXPECT_EQ(result.item->filename(), "x.txt");
  EXPECT_EQ(result.item->contentType(), UTType{"public.plain-text"});
  EXPECT_EQ(result.item->capabilities(),
            NSFileProviderItemCapabilitiesAllowsReading | NSFileProviderItemCapabilitiesAllowsDeleting);
  // The length 3 is given because a plain C string would stop at the zero byte; the version must
  // keep both the 0xff and the zero.
  EXPECT_EQ(result.item->itemVersion(), (FileProviderItemVersion{"x", std::string("m\xff\0", 3)}));
  EXPECT_EQ(result.item->documentSize(), 7);
  // The date has a fraction of 123456 microseconds, so rounding to seconds or milliseconds on the
  // way would show here.
  EXPECT_EQ(result.item->contentModificationDate(), Date(std::chrono::microseconds(1700000000123456)));
  EXPECT_EQ(result.item->contentPolicy(), FileProviderContentPolicy::downloadLazily);

  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  // The item's completion and the progress messages are separate frames, so the progress may still
  // be unfinished when the item is here. With a total of 1, the mirrored count stays 0 until the
  // process reports its own work as complete, then goes to 1.
  process->waitForProgress(progress);
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(ExtensionProcessTest, AnErrorCrossesWithItsDomainAndCode) {
  auto future = lookUp("missing");
  auto result = get(future);
  EXPECT_FALSE(result.item);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, fileProviderError(NSFileProviderErrorNoSuchItem));
}

TEST_F(ExtensionProcessTest, ListingDeliversItemsThenThePageWithArbitraryBytes) {
  auto enumerator = process->enumerator(std::string(NSFileProviderRootContainerItemIdentifier), {});
  ASSERT_TRUE(enumerator);
  auto observer = std::make_shared<testing::RecordingEnumerationObserver>();
  const std::string page("\xff\x01", 2);
  (*enumerator)->enumerateItems(observer, page);
  ASSERT_TRUE(observer->waitForFinish());
  // Frames are delivered in the order they were sent, so the two batches must come before the page
  // that ends the listing.
  EXPECT_EQ(observer->kinds(),
            (std::vector<std::string>{"didEnumerateItems", "didEnumerateItems", "finishEnumeratingUpToPage"}));
  auto calls = observer->calls();
  EXPECT_EQ(calls[0].items.at(0)->itemIdentifier(), "a");
  EXPECT_EQ(calls[0].items.at(0)->parentItemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  // The page sent comes back with two bytes added: ff 01 becomes ff 01 00 fe. The explicit length
  // keeps the zero byte in the expected value.
  EXPECT_EQ(calls[2].page, page + std::string("\0\xfe", 2));

  auto last = std::make_shared<testing::RecordingEnumerationObserver>();
  (*enumerator)->enumerateItems(last, "last");
  ASSERT_TRUE(last->waitForFinish());
  EXPECT_EQ(last->calls().back().page, std::nullopt);
}

TEST_F(ExtensionProcessTest, ChangesAndAnchorsCrossUnchanged) {
  auto enumerator = process->enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
  ASSERT_TRUE(enumerator);
  auto observer = std::make_shared<testing::RecordingChangeObserver>();
  (*enumerator)->enumerateChanges(observer, std::string("\x80", 1));
  ASSERT_TRUE(observer->waitForFinish());
  EXPECT_EQ(observer->kinds(), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                         "finishEnumeratingChangesUpToSyncAnchor"}));
  auto calls = observer->calls();
  EXPECT_EQ(calls[1].identifiers, (std::vector<ItemIdentifier>{"gone", "\xff"}));
  // The anchor that was passed in returns with a plus sign added, which shows that it crossed in
  // both directions.
  EXPECT_EQ(calls[2].anchor, "\x80+");
  EXPECT_TRUE(calls[2].moreComing);

  auto expired = std::make_shared<testing::RecordingChangeObserver>();
  (*enumerator)->enumerateChanges(expired, "expired");
  ASSERT_TRUE(expired->waitForFinish());
  EXPECT_EQ(expired->calls().back().error, fileProviderError(NSFileProviderErrorSyncAnchorExpired));

  // The callback captures this local by reference, so the test has to wait for the future before
  // it leaves the scope.
  std::promise<std::optional<FileProviderSyncAnchor>> anchor;
  (*enumerator)->currentSyncAnchor([&](std::optional<FileProviderSyncAnchor> got) { anchor.set_value(got); });
  auto future = anchor.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, the "a"
  // of "anchor" would become part of it.
  EXPECT_EQ(future.get(), std::string("\x01\x02\xff" "anchor"));
}

TEST_F(ExtensionProcessTest, TheTrashEnumeratorFailsAtOnce) {
  auto enumerator = process->enumerator(std::string(NSFileProviderTrashContainerItemIdentifier), {});
  // The refusal comes back from enumerator() itself, which blocks until the process has answered,
  // so no observer is needed.
  ASSERT_FALSE(enumerator);
  EXPECT_EQ(enumerator.error(), fileProviderError(NSFileProviderErrorNoSuchItem));
}

TEST_F(ExtensionProcessTest, MutationsCarryTheirItemsVersionsAndContents) {
  auto item = std::make_shared<wire::WireItem>();
  item->identifier = "f";
  item->parent = "folder";
  item->name = std::string("n\xe9.txt", 6);  // Latin-1, not UTF-8: crosses as bytes

  std::promise<FileProviderItemRef> created;
  (void)process->createItem(item, NSFileProviderItemFilename, std::string("/tmp/up"), 0, {},
                            [&](FileProviderItemRef made, FileProviderItemFields, bool, std::optional<Error> error) {
                              EXPECT_FALSE(error);
                              created.set_value(made);
                            });
  auto made = created.get_future().get();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename(), item->name);
  EXPECT_EQ(made->parentItemIdentifier(), "folder");
  // The content version of the new item is the path of the uploaded contents, so this shows that
  // the path reached the process.
  EXPECT_EQ(made->itemVersion()->contentVersion, "/tmp/up");

  std::promise<std::tuple<FileProviderItemRef, FileProviderItemFields, bool>> modified;
  const FileProviderItemVersion base{std::string("\xff\x00", 2), "meta"};
  (void)process->modifyItem(item, base, NSFileProviderItemContents, std::string("/tmp/up2"), 0, {},
                            [&](FileProviderItemRef changed, FileProviderItemFields pending, bool refetch,
                                std::optional<Error>) { modified.set_value({changed, pending, refetch}); });
  auto [changed, pending, refetch] = modified.get_future().get();
  ASSERT_TRUE(changed);
  // The base version comes back as the item's version; its content part ends in a zero byte, which
  // must survive both ways.
  EXPECT_EQ(changed->itemVersion(), base);
  EXPECT_EQ(pending, NSFileProviderItemContents);
  EXPECT_TRUE(refetch);

  std::promise<std::optional<Error>> rejected;
  (void)process->deleteItem("rejected", base, 0, {}, [&](std::optional<Error> error) { rejected.set_value(error); });
  EXPECT_EQ(rejected.get_future().get(), fileProviderError(NSFileProviderErrorDeletionRejected));
}

TEST_F(ExtensionProcessTest, ACrashFailsTheCallInFlightAndTheNextCallStartsANewProcess) {
  auto first = lookUp("one");
  ASSERT_FALSE(get(first).error);
  // Taken while the first process still runs, to compare with the pid after the restart.
  pid_t before = runningPid();

  auto crash = lookUp("crash");
  auto crashed = get(crash);
  EXPECT_FALSE(crashed.item);
  EXPECT_EQ(crashed.error, extensionExitedError());

  // lose() clears running_ before it calls the handlers, so once the crash has been reported this
  // call finds no running process and starts another. That start first joins the old reader, which
  // has reaped its child by then.
  auto next = lookUp("two");
  auto result = get(next);
  ASSERT_FALSE(result.error) << result.error->localizedDescription();
  EXPECT_EQ(result.item->itemIdentifier(), "two");
  EXPECT_NE(runningPid(), before);
}

TEST_F(ExtensionProcessTest, AProcessKilledMidCallFailsEveryCallInFlightAndEnumeratorsSurvive) {
  auto enumerator = process->enumerator("folder", {});
  ASSERT_TRUE(enumerator);
  // This lookup and the listing below stay unanswered, so both are pending when the process is
  // killed.
  auto hanging = lookUp("hang");
  auto listing = std::make_shared<testing::RecordingEnumerationObserver>();
  (*enumerator)->enumerateItems(listing, "hang");
  pid_t pid = runningPid();
  // The kill closes the child's end of the channel; the reader sees the end of the stream and
  // fails what is pending for that generation.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_EQ(get(hanging).error, extensionExitedError());
  ASSERT_TRUE(listing->waitForFinish());
  EXPECT_EQ(listing->calls().back().error, extensionExitedError());

  // The enumerator made in the old process works in the new one.
  auto again = std::make_shared<testing::RecordingEnumerationObserver>();
  (*enumerator)->enumerateItems(again, "last");
  ASSERT_TRUE(again->waitForFinish());
  EXPECT_EQ(again->kinds().back(), "finishEnumeratingUpToPage");
  EXPECT_EQ(again->calls().front().items.at(0)->parentItemIdentifier(), "folder");
}

TEST_F(ExtensionProcessTest, LettingTheObjectGoEndsTheProcessAndCompletesWhatWasInFlight) {
  auto hanging = lookUp("hang");
  pid_t pid = runningPid();
  // The destructor shuts the channel down and joins the reader, which first fails the pending call
  // and then reaps the child. Both have happened when reset() returns.
  process.reset();
  EXPECT_EQ(get(hanging).error, extensionExitedError());
  // The child was reaped: no process and no zombie is left with that pid.
  struct stat info {};
  EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0);
}

TEST(ExtensionProcessStart, AMissingProgramFailsEachCallWithoutAProcess) {
  // The path fails the access check in startLocked(), before any socket or child is made.
  auto process = std::make_shared<ExtensionProcess>("/nonexistent/Fake", FileProviderDomain{"lib", "Library", true});
  std::promise<std::optional<Error>> failed;
  (void)process->item("x", {}, [&](FileProviderItemRef, std::optional<Error> error) { failed.set_value(error); });
  // The failure arrives on a thread of its own, since there is no reader to deliver it and the
  // caller's thread is never used.
  auto error = failed.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, NSFileProviderErrorDomain);
  EXPECT_EQ(error->code, NSFileProviderErrorProviderNotFound);
  EXPECT_FALSE(process->pid());
  // A failed start is not remembered: this call tries again and fails the same way, this time
  // through its return value.
  EXPECT_FALSE(process->enumerator("x", {}));
}

}  // namespace
}  // namespace orvik::fpd

namespace orvik::fpd {
namespace {

TEST(ExtensionProcessLifetime, StartsCrashesAndRestartsLeaveNoDescriptorOrThreadBehind) {
  // Counted before the object exists; the inner scope makes its destructor run before the second
  // count.
  int before = testing::openDescriptorCount();
  {
    auto process = std::make_shared<ExtensionProcess>(ORVIK_FAKE_EXTENSION, FileProviderDomain{"lib", "Library", true});
    // Each crash ends a process and the next lookup starts another, so this makes three: one for
    // "a", one for "b" and one for "c".
    for (const char* identifier : {"a", "crash", "b", "crash", "c"}) {
      std::promise<void> done;
      (void)process->item(identifier, {}, [&](FileProviderItemRef, std::optional<Error>) { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  // Each start opens a socket pair and a duplicate for the reader. The reader closes its duplicate
  // before it is joined, so the count has settled by now.
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace orvik::fpd
