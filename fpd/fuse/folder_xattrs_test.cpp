#include "fpd/fuse/folder_xattrs.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvik::fuse {
namespace {

using replica::ItemStatus;
using replica::SyncState;

ItemStatus statusOf(SyncState state, std::string reason = {}, bool kept = false) {
  ItemStatus status;
  status.state = state;
  status.reason = std::move(reason);
  status.kept = kept;
  return status;
}

TEST(FolderXattrsTest, EachOfTheFolderOwnNamesReadsItsPartOfTheStatus) {
  const auto refused = statusOf(SyncState::kRefused, "read only here", true);
  const auto synced = statusOf(SyncState::kSynced);
  const struct {
    const ItemStatus* status;
    std::string_view name;
    std::optional<std::string> value;
  } cases[] = {
      {&refused, "user.orvik.state", "refused"},
      {&refused, "user.orvik.reason", "read only here"},
      {&refused, "user.orvik.kept", "1"},
      {&synced, "user.orvik.state", "synced"},
      {&synced, "user.orvik.reason", std::nullopt},  // no reason: no attribute
      {&synced, "user.orvik.kept", std::nullopt},
      {&synced, "user.orvik.other", std::nullopt},
      {&synced, "user.orvik.", std::nullopt},
      {&synced, "user.orvik.state.x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xattrs::valueOf(c.name, *c.status), c.value) << c.name;
  const struct {
    SyncState state;
    const char* name;
  } states[] = {{SyncState::kSynced, "synced"},           {SyncState::kWaitingToUpload, "waitingToUpload"},
                {SyncState::kUploading, "uploading"},     {SyncState::kDownloading, "downloading"},
                {SyncState::kNotDownloaded, "notDownloaded"}, {SyncState::kRefused, "refused"}};
  for (const auto& s : states) EXPECT_EQ(xattrs::valueOf("user.orvik.state", statusOf(s.state)), s.name);
}

// What a name that the item has no value under answers, and what setting
// or removing it answers.
TEST(FolderXattrsTest, OtherNamesAreAnsweredAsAFileSystemThatKeepsNone) {
  const struct {
    std::string_view name;
    bool ours;
    int missing;  // errno of getxattr without a value
    int change;   // errno of setxattr and removexattr
  } cases[] = {
      {"user.orvik.state", true, ENODATA, EPERM},
      {"user.orvik.other", true, ENODATA, EPERM},
      {"user.orvikx", false, ENODATA, ENOTSUP},
      {"user.comment", false, ENODATA, ENOTSUP},
      {"user.xdg.origin.url", false, ENODATA, ENOTSUP},
      // What GNU ls asks of every file: "not supported" ends its asking.
      {"security.selinux", false, ENOTSUP, ENOTSUP},
      {"system.posix_acl_access", false, ENOTSUP, ENOTSUP},
      {"system.posix_acl_default", false, ENOTSUP, ENOTSUP},
      // What the kernel asks before a write.
      {"security.capability", false, ENOTSUP, ENOTSUP},
      {"trusted.overlay.opaque", false, ENOTSUP, ENOTSUP},
      {"", false, ENOTSUP, ENOTSUP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xattrs::isOurs(c.name), c.ours) << c.name;
    EXPECT_EQ(xattrs::missingError(c.name), c.missing) << c.name;
    EXPECT_EQ(xattrs::changeError(c.name), c.change) << c.name;
  }
}

}  // namespace
}  // namespace orvik::fuse
