/*
 * Feeds hand-made errors to the functions that read them and checks the errno, the reachability
 * answer and the refusal class that come back. Each table row is a single call with no replica or
 * host behind it, so rows share no state and their order is free.
 */
#include "fpd/replica/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

// EIO is reached by two routes: cannotSynchronize falls to the switch's default, while the
// "SQLite" row matches no file-provider code at all. ENOTEMPTY passes through as its own errno.
TEST(ErrnoForTest, MapsExtensionErrorsToTheirErrno) {
  const struct {
    Error error;
    int expected;
  } cases[] = {
      {fileProviderError(NSFileProviderErrorNoSuchItem), ENOENT},
      {fileProviderError(NSFileProviderErrorFilenameCollision), EEXIST},
      {fileProviderError(NSFileProviderErrorDeletionRejected), EACCES},
      {fileProviderError(NSFileProviderErrorNotAuthenticated), EACCES},
      {fileProviderError(NSFileProviderErrorInsufficientQuota), EDQUOT},
      {fileProviderError(NSFileProviderErrorCannotSynchronize), EIO},
      {posixError(ENOTEMPTY, "x"), ENOTEMPTY},
      {Error{"SQLite", 5, {}}, EIO},
      {fileProviderError(NSFileProviderErrorServerUnreachable), EHOSTDOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoFor(c.error), c.expected) << c.error.code;
  EXPECT_TRUE(hostUnreachable(fileProviderError(NSFileProviderErrorServerUnreachable)));
  // Unreachable too, though errnoFor has no case for this code and would answer EIO.
  EXPECT_TRUE(hostUnreachable(fileProviderError(NSFileProviderErrorProviderNotFound)));
  EXPECT_FALSE(hostUnreachable(fileProviderError(NSFileProviderErrorFilenameCollision)));
  // An errno counts as an answer, so a change that met one is not taken for waiting on the host.
  EXPECT_FALSE(hostUnreachable(posixError(EIO, "x")));
}

// The two Cocoa rows differ only in code: 4097 counts as unreachable and gives kAway, while 3851
// is excepted there, is no lack of room either, and ends as kOther.
TEST(ClassifyTest, TellsWhatARefusalMeansForTheChange) {
  const struct {
    Error error;
    Refusal expected;
  } cases[] = {
      {fileProviderError(NSFileProviderErrorServerUnreachable), Refusal::kAway},
      {fileProviderError(NSFileProviderErrorProviderNotFound), Refusal::kAway},
      {Error{std::string(NSCocoaErrorDomain), 4097, {}}, Refusal::kAway},  // the extension's process exited
      {fileProviderError(NSFileProviderErrorNotAuthenticated), Refusal::kAuthentication},
      {fileProviderError(NSFileProviderErrorInsufficientQuota), Refusal::kSpace},
      {posixError(ENOSPC, "copy"), Refusal::kSpace},
      {posixError(EDQUOT, "copy"), Refusal::kSpace},
      {fileProviderError(NSFileProviderErrorFilenameCollision), Refusal::kCollision},
      {fileProviderError(NSFileProviderErrorNoSuchItem), Refusal::kGone},
      {fileProviderError(NSFileProviderErrorCannotSynchronize), Refusal::kOther},
      {fileProviderError(NSFileProviderErrorDeletionRejected), Refusal::kOther},
      {Error{std::string(NSCocoaErrorDomain), 3851, {}}, Refusal::kOther},  // a request that cannot be written
      {posixError(EACCES, "open"), Refusal::kOther},
  };
  // Compared as integers, so a failure prints the enumerator's position, from 0 for kAway to 5 for
  // kOther.
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(classify(c.error)), static_cast<int>(c.expected)) << c.error.domain << " " << c.error.code;
}

}  // namespace
}  // namespace orvik::replica
