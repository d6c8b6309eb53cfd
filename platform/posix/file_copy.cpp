#include "platform/posix/file_copy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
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
// One call of a way of copying in the kernel: the bytes moved, 0 at the
// end, or -1 with errno set.
using KernelCopy = ssize_t (*)(int in, int out);

struct KernelMethod {
  CopyMethod method;
  KernelCopy call;
};

// copy_file_range first: it clones or copies on the server where the file
// system can; sendfile where it cannot (across some file systems).
constexpr KernelMethod kKernelMethods[] = {
    {CopyMethod::kCopyFileRange,
     [](int in, int out) { return ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0); }},
    {CopyMethod::kSendfile, [](int in, int out) { return ::sendfile(out, in, nullptr, kKernelChunk); }},
};

// One kernel method to the end: done, not possible here (with nothing
// left over), or failed with errno set.
Outcome copyInKernel(int in, int out, const Start& start, KernelCopy call) {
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
  for (const auto& way : kKernelMethods) {
    switch (copyInKernel(in, out, start, way.call)) {
      case Outcome::kDone:
        return way.method;
      case Outcome::kFailed:
        return failure(errno, copyMethodName(way.method), source);
      case Outcome::kNotHere:
        break;
    }
  }
#endif
  if (auto copied = copyByReadAndWrite(in, out, source); !copied) return std::unexpected(copied.error());
  return CopyMethod::kReadWrite;
}

Status copyFileContents(const std::string& from, const std::string& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failure(errno, "open", from);
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return failure(errno, "create", to);
  Status status;
  if (auto method = copyFileBytes(in.get(), out.get(), from); !method) status = std::unexpected(method.error());
  // A close can report a write that failed late (a network file system).
  if (::close(out.release()) != 0 && status) status = failure(errno, "close", to);
  return status;
}

bool sameFileBytes(const std::string& a, const std::string& b) {
  Descriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0) return false;
  Descriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fb.get() < 0) return false;
  return sameDescriptorBytes(fa.get(), fb.get());
}

bool sameDescriptorBytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  static constexpr std::size_t kChunk = 1 << 16;
  auto left = std::make_unique<char[]>(kChunk);
  auto right = std::make_unique<char[]>(kChunk);
  for (off_t offset = 0;;) {
    ssize_t n = readSomeAt(a, left.get(), kChunk, offset);
    if (n < 0) return false;
    if (n == 0) {
      // The end of a: b, as long when they were looked at, ends here too.
      char more = 0;
      return readSomeAt(b, &more, 1, offset) == 0;
    }
    for (ssize_t got = 0; got < n;) {
      ssize_t m = readSomeAt(b, right.get() + got, static_cast<std::size_t>(n - got), offset + got);
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(left.get(), right.get(), static_cast<std::size_t>(n)) != 0) return false;
    offset += n;
  }
}

}  // namespace orvik
