// What a folder must hold for a workload that writes into it to count as
// done: its regular files by relative path, each with its size where that is
// known in advance. Waiting for a folder to hold them resumes each check
// where the last one stopped, so a check costs about one stat per file over
// the whole wait, whatever order the files arrive in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::bench {

class Manifest {
 public:
  struct Entry {
    std::string path;        // relative, without a leading "/"
    std::int64_t size = -1;  // -1: any size
  };

  // Every regular file below root, with its size.
  [[nodiscard]] static Result<Manifest> ofTree(const std::string& root);

  void add(std::string path, std::int64_t size) { entries_.push_back({std::move(path), size}); }
  // Adds every entry of other with prefix in front of its path.
  void addAll(const Manifest& other, const std::string& prefix);
  // This manifest without the paths that match.
  [[nodiscard]] Manifest without(const std::function<bool(const std::string&)>& match) const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // Waits until root holds every file of the manifest (with its size),
  // checking every interval, for at most bound.
  [[nodiscard]] Status waitUntilHeld(const std::string& root, std::chrono::milliseconds bound,
                                     std::chrono::milliseconds interval = std::chrono::milliseconds(10)) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvik::bench
