// Directory creation and copies on macOS: the file manager, whose copies
// clone on APFS, and whose errors reach the caller unchanged.
#include <Foundation/Foundation.h>

#include "platform/apple/apple_error.h"
#include "platform/apple/foundation_values.h"
#include "platform/file_system.h"

namespace orvik {
namespace {

class PlatformFileSystem final : public FileSystem {
 public:
  Status createDirectories(const std::string& path) override {
    NSError* error = nil;
    if ([[NSFileManager defaultManager] createDirectoryAtURL:apple::platformFileURL(path, true)
                                 withIntermediateDirectories:YES
                                                  attributes:nil
                                                       error:&error]) {
      return {};
    }
    return std::unexpected(failure(error));
  }

  Status copyItem(const std::string& source, const std::string& destination) override {
    NSError* error = nil;
    if ([[NSFileManager defaultManager] copyItemAtURL:apple::platformFileURL(source)
                                                toURL:apple::platformFileURL(destination)
                                                error:&error]) {
      return {};
    }
    return std::unexpected(failure(error));
  }

 private:
  // A failed call always gives its error; should it not, the failure is still
  // reported, in the platform's domain of file errors.
  static Error failure(NSError* _Nullable error) {
    if (error != nil) return apple::coreError(error);
    return Error{std::string(NSCocoaErrorDomain), 0, {}};
  }
};

}  // namespace

FileSystem& platformFileSystem() {
  static PlatformFileSystem files;
  return files;
}

}  // namespace orvik
