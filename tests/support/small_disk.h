// A small tmpfs of a test's own, for a store on a disk that fills up.
#pragma once

#include <string>

namespace orvik::testing {

// Mounts a tmpfs with the given options (size=1m, nr_inodes=...) at path, in
// a mount namespace of the test thread's own, so that no other process sees
// it; programs the thread starts afterwards inherit it. The first SmallDisk
// of a process makes that namespace. Needs root: otherwise mounted() is
// false and `why` says what was refused. The mount goes with the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& options);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return !path_.empty(); }
  std::string why;

 private:
  std::string path_;
};

}  // namespace orvik::testing
