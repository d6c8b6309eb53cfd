#include "bench/folders/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "bench/folders/process.h"

namespace orvik::bench {

namespace fs = std::filesystem;

Result<Manifest> Manifest::ofTree(const std::string& root) {
  Manifest manifest;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    manifest.add(fs::relative(it->path(), root, error).string(), static_cast<std::int64_t>(it->file_size(error)));
  }
  if (error) return std::unexpected(benchError("cannot read " + root + ": " + error.message()));
  return manifest;
}

void Manifest::addAll(const Manifest& other, const std::string& prefix) {
  for (const auto& entry : other.entries_) entries_.push_back({prefix + entry.path, entry.size});
}

Manifest Manifest::without(const std::function<bool(const std::string&)>& match) const {
  Manifest kept;
  for (const auto& entry : entries_)
    if (!match(entry.path)) kept.add(entry.path, entry.size);
  return kept;
}

Status Manifest::waitUntilHeld(const std::string& root, std::chrono::milliseconds bound,
                               std::chrono::milliseconds interval) const {
  std::size_t next = 0;
  auto held = [&] {
    for (; next < entries_.size(); ++next) {
      struct stat info {};
      std::string path = root + "/" + entries_[next].path;
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
      if (entries_[next].size >= 0 && info.st_size != entries_[next].size) return false;
    }
    return true;
  };
  if (waitUntil(held, bound, interval)) return {};
  std::string missing = entries_[next].path;
  return std::unexpected(benchError(root + " did not hold every file within " + std::to_string(bound.count() / 1000) +
                                    " s: " + std::to_string(next) + " of " + std::to_string(entries_.size()) +
                                    ", waiting for " + missing));
}

}  // namespace orvik::bench
