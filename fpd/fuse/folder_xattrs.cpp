#define FUSE_USE_VERSION 312
#include "fpd/fuse/folder_xattrs.h"

#include <fuse3/fuse_lowlevel.h>

#include <cerrno>
#include <string>

#include "fpd/fuse/fuse_folder.h"

namespace orvik::fuse {
namespace xattrs {

bool isOurs(std::string_view name) { return name.starts_with(kOurs); }

std::optional<std::string> valueOf(std::string_view name, const replica::ItemStatus& status) {
  if (name == kState) return std::string(replica::stateName(status.state));
  if (name == kReason && !status.reason.empty()) return status.reason;
  if (name == kKept && status.kept) return std::string("1");
  return std::nullopt;
}

int missingError(std::string_view name) { return name.starts_with("user.") ? ENODATA : ENOTSUP; }

int changeError(std::string_view name) { return isOurs(name) ? EPERM : ENOTSUP; }

}  // namespace xattrs

namespace {

// A value: its size when asked for none, ERANGE when the caller's buffer is
// too small.
void replySized(fuse_req_t req, const std::string& bytes, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, bytes.size());
  } else if (size < bytes.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, bytes.data(), bytes.size());
  }
}

}  // namespace

void getxattrOperation(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string_view wanted(name);
  // The kernel asks for others before every write (security.capability):
  // answered without a look at the replica.
  if (!xattrs::isOurs(wanted)) {
    fuse_reply_err(req, xattrs::missingError(wanted));
    return;
  }
  auto& at = *static_cast<FuseFolder*>(fuse_req_userdata(req));
  // An item the replica no longer has (a file unlinked while open) has none.
  auto status = at.engine().status(at.fromKernel(ino));
  auto value = status ? xattrs::valueOf(wanted, *status) : std::nullopt;
  if (!value) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  replySized(req, *value, size);
}

// No name is listed (see xattrs above): the list is empty, which also
// spares the replica a look.
void listxattrOperation(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}

void setxattrOperation(fuse_req_t req, fuse_ino_t, const char* name, const char*, size_t, int) {
  fuse_reply_err(req, xattrs::changeError(name));
}

void removexattrOperation(fuse_req_t req, fuse_ino_t, const char* name) {
  fuse_reply_err(req, xattrs::changeError(name));
}

}  // namespace orvik::fuse
