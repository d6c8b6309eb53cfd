#include "linux/replica/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvik::replica {
namespace {

TEST(ErrnoForTest, MapsExtensionErrorsToTheirErrno) {
  const struct {
    Error error;
    int expected;
  } cases[] = {
      {fileProviderError(-1005), ENOENT}, {fileProviderError(-1001), EEXIST}, {fileProviderError(-1006), EACCES},
      {fileProviderError(-1000), EACCES}, {fileProviderError(-1003), EDQUOT}, {fileProviderError(-2005), EIO},
      {posixError(ENOTEMPTY, "x"), ENOTEMPTY}, {Error{"SQLite", 5, {}}, EIO},
      {fileProviderError(-1004), EHOSTDOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoFor(c.error), c.expected) << c.error.code;
  EXPECT_TRUE(hostUnreachable(fileProviderError(-1004)));
  EXPECT_TRUE(hostUnreachable(fileProviderError(-2001)));
  EXPECT_FALSE(hostUnreachable(fileProviderError(-1001)));
  EXPECT_FALSE(hostUnreachable(posixError(EIO, "x")));
}

TEST(ClassifyTest, TellsWhatARefusalMeansForTheChange) {
  const struct {
    Error error;
    Refusal expected;
  } cases[] = {
      {fileProviderError(-1004), Refusal::kAway},
      {fileProviderError(-2001), Refusal::kAway},
      {Error{std::string(NSCocoaErrorDomain), 4097, {}}, Refusal::kAway},  // the extension's process exited
      {fileProviderError(-1000), Refusal::kAuthentication},
      {fileProviderError(-1003), Refusal::kSpace},
      {posixError(ENOSPC, "copy"), Refusal::kSpace},
      {posixError(EDQUOT, "copy"), Refusal::kSpace},
      {fileProviderError(-1001), Refusal::kCollision},
      {fileProviderError(-1005), Refusal::kGone},
      {fileProviderError(-2005), Refusal::kOther},
      {fileProviderError(-1006), Refusal::kOther},
      {Error{std::string(NSCocoaErrorDomain), 3851, {}}, Refusal::kOther},  // a request that cannot be written
      {posixError(EACCES, "open"), Refusal::kOther},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(classify(c.error)), static_cast<int>(c.expected)) << c.error.domain << " " << c.error.code;
}

}  // namespace
}  // namespace orvik::replica
