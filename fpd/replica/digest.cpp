/*
 * Turns a file's content into a short text digest and keeps such digests in one space-separated
 * string, oldest first. contentDigest writes the byte count, a colon and a 128-bit XXH3 hash in
 * hex; the list functions split the string into entries and compare or rejoin them. With the size
 * in front, hasDigestOfSize can rule out a length without hashing anything.
 */
#include "fpd/replica/digest.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/posix/descriptor_io.h"

namespace orvik::replica {

std::optional<std::string> contentDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) == XXH_ERROR) {
    ::close(fd);
    return std::nullopt;
  }
  unsigned long long size = 0;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = readSome(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    // Counted from the bytes read, so the size describes exactly what was hashed.
    size += static_cast<unsigned long long>(got);
    (void)XXH3_128bits_update(state.get(), buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  XXH128_hash_t hash = XXH3_128bits_digest(state.get());
  char text[64];
  // At most 20 digits, a colon, 32 zero-padded hex digits and the terminator: 54 of the 64 bytes.
  std::snprintf(text, sizeof text, "%llu:%016llx%016llx", size, static_cast<unsigned long long>(hash.high64),
                static_cast<unsigned long long>(hash.low64));
  return std::string(text);
}

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < list.size();) {
    auto space = list.find(' ', at);
    if (space == std::string::npos) space = list.size();
    if (space > at) out.push_back(list.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

}  // namespace

std::string withDigest(const std::string& list, const std::string& digest) {
  auto all = split(list);
  // Erased before it is appended, so a repeated digest becomes the newest: "a b c" with "a" gives
  // "b c a".
  std::erase(all, digest);
  all.push_back(digest);
  if (all.size() > kKeptDigests) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kKeptDigests));
  std::string out;
  for (const auto& one : all) out += (out.empty() ? "" : " ") + one;
  return out;
}

std::string withDigests(const std::string& list, const std::string& more) {
  std::string out = list;
  for (const auto& one : split(more)) out = withDigest(out, one);
  return out;
}

bool hasDigest(const std::string& list, const std::string& digest) {
  auto all = split(list);
  return std::find(all.begin(), all.end(), digest) != all.end();
}

bool hasDigestOfSize(const std::string& list, std::int64_t size) {
  // The colon ends the number, so size 12 does not match "123:...".
  const std::string prefix = std::to_string(size) + ":";
  for (const auto& one : split(list))
    if (one.starts_with(prefix)) return true;
  return false;
}

}  // namespace orvik::replica
