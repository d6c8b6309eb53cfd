#include "linux/replica/digest.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <memory>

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
    size += static_cast<unsigned long long>(got);
    (void)XXH3_128bits_update(state.get(), buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  XXH128_hash_t hash = XXH3_128bits_digest(state.get());
  char text[64];
  std::snprintf(text, sizeof text, "%llu:%016llx%016llx", size, static_cast<unsigned long long>(hash.high64),
                static_cast<unsigned long long>(hash.low64));
  return std::string(text);
}

}  // namespace orvik::replica
