#include "platform/posix/file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

#include "platform/posix/descriptor_io.h"

namespace orvik {
namespace {

constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

std::unexpected<Error> failure(int errnoValue, std::string_view operation, std::string_view source) {
  return std::unexpected(posixError(errnoValue, std::string(operation) + " " + std::string(source)));
}

// Errors after which the next, more general way of copying is tried.
bool notSupportedHere(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL || error == ENOSYS ||
         error == EBADF || error == ETXTBSY || error == EPERM;
}

// Where both files stood when the copy began, to start over from there.
struct Start {
  off_t in = -1;
  off_t out = -1;

  // Puts both positions back and cuts `out` back; false when either file
  // cannot seek.
  [[nodiscard]] bool restore(int inFd, int outFd) const {
    if (in < 0 || out < 0) return false;
    return ::lseek(inFd, in, SEEK_SET) == in && ::ftruncate(outFd, out) == 0 && ::lseek(outFd, out, SEEK_SET) == out;
  }
};

enum class Outcome { kDone, kNotHere, kFailed };

#ifdef __linux__
// One kernel method to the end: done, not possible here (with nothing
// left over), or failed with errno set.
template <class Call>
Outcome copyInKernel(int in, int out, const Start& start, Call call) {
  bool moved = false;
  for (;;) {
    ssize_t n = call(in, out);
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) return Outcome::kDone;
    if (errno == EINTR) continue;
    if (!notSupportedHere(errno)) return Outcome::kFailed;
    if (!moved) return Outcome::kNotHere;
    int saved = errno;
    if (start.restore(in, out)) return Outcome::kNotHere;
    errno = saved;
    return Outcome::kFailed;
  }
}
#endif

Status copyByReadAndWrite(int in, int out, std::string_view source) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ssize_t n = readSome(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return failure(errno, "read", source);
    if (int error = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return failure(error, "write", source);
    }
  }
}

}  // namespace

const char* copyMethodName(CopyMethod method) {
  switch (method) {
    case CopyMethod::kClone:
      return "clone";
    case CopyMethod::kCopyFileRange:
      return "copy_file_range";
    case CopyMethod::kSendfile:
      return "sendfile";
    case CopyMethod::kReadWrite:
      return "read/write";
  }
  return "";
}

Result<CopyMethod> copyFileBytes(int in, int out, std::string_view source) {
  const Start start{::lseek(in, 0, SEEK_CUR), ::lseek(out, 0, SEEK_CUR)};
#ifdef __linux__
  // A clone takes the whole file, whatever the positions; it is only right
  // for a copy of all of it into an empty file.
  struct stat outInfo {};
  if (start.in == 0 && start.out == 0 && ::fstat(out, &outInfo) == 0 && outInfo.st_size == 0) {
    if (::ioctl(out, FICLONE, in) == 0) return CopyMethod::kClone;
    if (!notSupportedHere(errno)) return failure(errno, "clone", source);
  }
  switch (copyInKernel(in, out, start, [](int from, int to) {
    return ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
  })) {
    case Outcome::kDone:
      return CopyMethod::kCopyFileRange;
    case Outcome::kFailed:
      return failure(errno, "copy_file_range", source);
    case Outcome::kNotHere:
      break;
  }
  switch (copyInKernel(in, out, start, [](int from, int to) { return ::sendfile(to, from, nullptr, kKernelChunk); })) {
    case Outcome::kDone:
      return CopyMethod::kSendfile;
    case Outcome::kFailed:
      return failure(errno, "sendfile", source);
    case Outcome::kNotHere:
      break;
  }
#endif
  if (auto copied = copyByReadAndWrite(in, out, source); !copied) return std::unexpected(copied.error());
  return CopyMethod::kReadWrite;
}

}  // namespace orvik
