// The folders a workload runs on side by side. Each shows a plain folder on
// the benchmark's file system (its backing) somewhere, and a workload that
// writes counts as done once the backing holds what it wrote:
//  - "plain": the backing folder itself, the baseline;
//  - "ours": the reference host serving the backing as its store, the
//    domain's FUSE folder shown by fpd (see OrvikStack);
//  - "bindfs": bindfs over the backing;
//  - "rclone": `rclone mount` of the backing through rclone's local backend,
//    with `--vfs-cache-mode full` (and rclone's other defaults, so a file
//    reaches the backing some seconds after it is closed);
//  - "sshfs": sshfs of localhost:backing, where sshfs is installed and an
//    ssh server on localhost admits this user without a question.
// The other FUSE folders run with their defaults, as a user starts them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/folders/orvik_stack.h"
#include "bench/folders/process.h"
#include "base/error.h"

namespace orvik::bench {

class FolderKind {
 public:
  virtual ~FolderKind() = default;

  [[nodiscard]] virtual std::string name() const = 0;
  // Why this kind cannot be measured on this machine ("not installed,
  // skipped"), or empty.
  [[nodiscard]] virtual std::string unavailable() const { return {}; }
  // Shows backing through this kind and returns the path to use; scratch is
  // an empty folder for the kind's own files (a mount point, a cache, the
  // stack's home). One show() at a time.
  [[nodiscard]] virtual Result<std::string> show(const std::string& backing, const std::string& scratch) = 0;
  // Makes the next look at what is shown a first one: a new mount, a new
  // replica.
  [[nodiscard]] virtual Status refresh() = 0;
  // Takes down what show() set up.
  virtual Status hide() = 0;
};

// Every kind, the baseline first.
[[nodiscard]] std::vector<std::unique_ptr<FolderKind>> folderKinds(const StackPrograms& programs);

// Hides a shown kind when it goes, whichever way a workload ends.
class Shown {
 public:
  explicit Shown(FolderKind& kind) : kind_(kind) {}
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;
  ~Shown() { reportTeardown(kind_.hide()); }

 private:
  FolderKind& kind_;
};

}  // namespace orvik::bench
