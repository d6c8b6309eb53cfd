// The folder's extended attributes: each item's state under "user.orvik.",
// read by name and never listed, and what the folder answers for every
// other name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fpd/replica/item_states.h"

struct fuse_req;  // libfuse's request, fuse_req_t

namespace orvik::fuse {

// The folder's own attributes of each item, read only and never kept
// anywhere: its state, the reason of a refusal (or of a wait, once a send
// failed), and whether it is kept downloaded. Reading one asks the host
// nothing and costs a few reads of the replica.
//
// They are read by name only: listxattr lists none of them. A program that
// copies extended attributes (cp -a, rsync -X, tar --xattrs) lists them
// first, so a copy out of the folder carries none of the states onto a file
// they would no longer describe, and rsync -X into the folder finds nothing
// it must remove to make the file match its source.
//
// Every other name is answered as a file system without extended attributes
// answers: nothing to read, and setting or removing one fails with ENOTSUP,
// which cp -a passes over quietly.
namespace xattrs {

inline constexpr std::string_view kOurs = "user.orvik.";
inline constexpr std::string_view kState = "user.orvik.state";
inline constexpr std::string_view kReason = "user.orvik.reason";
inline constexpr std::string_view kKept = "user.orvik.kept";

// Whether name is one of the folder's own (or would be: "user.orvik.").
[[nodiscard]] bool isOurs(std::string_view name);

// The value of one of the folder's attributes for an item in this status;
// nothing when the item has none under that name (no reason, not kept, or
// a name the folder does not have).
[[nodiscard]] std::optional<std::string> valueOf(std::string_view name, const replica::ItemStatus& status);

// The errno of getxattr for a name the item has no value under. A name of
// the user's namespace has no data (ENODATA), as on any file system with
// extended attributes. Any other namespace is not supported (ENOTSUP): GNU
// ls asks every file for security.selinux and system.posix_acl_access, and
// once a file system says it does not support them it asks that file
// system no more during the listing, where "no data" would cost it a round
// trip through the kernel per file and name (the kernel keeps no answer of
// getxattr).
[[nodiscard]] int missingError(std::string_view name);

// The errno of setxattr and removexattr: EPERM for the folder's own, which
// are read only, ENOTSUP for any other, which the folder does not keep.
[[nodiscard]] int changeError(std::string_view name);

}  // namespace xattrs

// The FUSE operations on extended attributes, for the folder's table of
// operations (see fuse_folder.cpp), with libfuse's low-level signatures
// (an inode number is a fuse_ino_t, 64 bits). Their request's user data is
// the FuseFolder.
void getxattrOperation(::fuse_req* req, std::uint64_t ino, const char* name, std::size_t size);
void listxattrOperation(::fuse_req* req, std::uint64_t ino, std::size_t size);
void setxattrOperation(::fuse_req* req, std::uint64_t ino, const char* name, const char* value, std::size_t size,
                       int flags);
void removexattrOperation(::fuse_req* req, std::uint64_t ino, const char* name);

}  // namespace orvik::fuse
