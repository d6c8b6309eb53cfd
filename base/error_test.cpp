/*
 * Checks both sources of an error's text: the entry posixError stores and the sentence composed
 * when userInfo is empty.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "platform/file_provider_error_codes.h"

namespace orvik {
namespace {

TEST(ErrorTest, DescriptionsComeFromTheUserInformationOrTheCode) {
  Error posix = posixError(ENOENT, "open /x");
  EXPECT_EQ(posix.domain, NSPOSIXErrorDomain);
  EXPECT_EQ(posix.code, ENOENT);
  // The words after the colon are the standard library's message for ENOENT.
  EXPECT_EQ(posix.localizedDescription(), "open /x: No such file or directory");
  EXPECT_EQ(fileProviderError(NSFileProviderErrorNoSuchItem).localizedDescription(),
            "The operation couldn\u2019t be completed. (NSFileProviderErrorDomain error -1005.)");
}

}  // namespace
}  // namespace orvik
