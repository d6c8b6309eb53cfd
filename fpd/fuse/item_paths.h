// Where a path that a user gives for an item of a domain leads: from the
// domain's folder on disk, or from the domain's root as the service's
// answers print it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::fuse {

// The names from the domain's root of `path`: a path in the domain's
// `folder` when it is absolute and lies there, or when it is relative and
// the working directory `cwd` lies there; otherwise a path from the root
// ("/Docs/a.txt" and "Docs/a.txt" alike). "." and empty names are dropped
// and ".." goes up, never above the root; an empty path is the root.
// `folder` is compared as given and with its parent folders resolved, as
// a working directory is reported.
// The path with the folders above its last name resolved, the name kept as
// it is: a mount on it (live or dead) is never asked.
[[nodiscard]] std::string withParentResolved(std::string_view path);

[[nodiscard]] std::vector<std::string> domainNames(std::string_view path, std::string_view cwd,
                                                   std::string_view folder);

}  // namespace orvik::fuse
