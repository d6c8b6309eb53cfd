// What the benchmarks that touch real folders share: where their scratch
// folders go (ORVIK_BENCH_DIR, default /tmp, so that every side of a
// comparison is on the same file system), reading a file from start to end
// as a program would, and the check that FUSE can be mounted here at all.
//
// Failures come back as text for the benchmark to show; nothing here aborts,
// so that a program that started processes or mounts can still take them
// down.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fpd/fuse/fuse_folder.h"
#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/memory_extension.h"

namespace orvik::bench {

// The folder under which benchmarks make their scratch folders.
inline std::string benchDirectory() {
  const char* base = std::getenv("ORVIK_BENCH_DIR");
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// A new folder of this process's own under benchDirectory(), its name
// beginning with prefix.
inline std::expected<std::string, std::string> makeScratchDirectory(const std::string& prefix) {
  std::string pattern = benchDirectory() + "/" + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected("mkdtemp " + pattern + ": " + std::strerror(errno));
  return std::string(name.data());
}

// Reads path from start to end in 1 MiB reads and returns how many bytes it
// held.
inline std::expected<std::int64_t, std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  static thread_local std::vector<char> buffer(std::size_t{1} << 20);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// Why a FUSE folder cannot be mounted by this process (no /dev/fuse, or
// mounting refused), or nothing when it can: a replica of an empty
// in-memory extension is mounted under scratch and taken down again.
inline std::optional<std::string> whyNoFuseMount(const std::string& scratch) {
  namespace fs = std::filesystem;
  if (::access("/dev/fuse", F_OK) != 0) return "/dev/fuse is missing";
  std::error_code ignored;
  fs::create_directories(scratch + "/mnt", ignored);
  auto extension = std::make_shared<replica::testing::MemoryExtension>(scratch);
  std::optional<std::string> why;
  {
    auto engine = replica::SyncEngine::open(extension, scratch + "/replica");
    if (!engine) {
      why = engine.error().localizedDescription();
    } else if (auto folder = fuse::FuseFolder::mount(**engine, scratch + "/mnt"); !folder) {
      why = folder.error().localizedDescription();
    } else {
      (*folder)->unmount();
    }
  }
  fs::remove_all(scratch, ignored);
  return why;
}

}  // namespace orvik::bench
