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
  };
  for (const auto& c : cases) EXPECT_EQ(errnoFor(c.error), c.expected) << c.error.code;
  EXPECT_TRUE(hostUnreachable(fileProviderError(-1004)));
  EXPECT_TRUE(hostUnreachable(fileProviderError(-2001)));
  EXPECT_FALSE(hostUnreachable(fileProviderError(-1001)));
  EXPECT_FALSE(hostUnreachable(posixError(EIO, "x")));
}

}  // namespace
}  // namespace orvik::replica
