// The arguments of the replicated extension's operations that tell who
// asked and how: requests and option sets.
#pragma once

#include <cstdint>

namespace orvik {

// Who asked for an operation (NSFileProviderRequest). The extension receives
// it with every operation and has no use for it.
struct FileProviderRequest {
  bool isSystemRequest = false;
  bool isFileViewerRequest = false;
};

// Option sets of creation, modification and deletion
// (NSFileProviderCreateItemOptions, NSFileProviderModifyItemOptions,
// NSFileProviderDeleteItemOptions), bit sets with the platform's values.
using FileProviderCreateItemOptions = std::uint64_t;
using FileProviderModifyItemOptions = std::uint64_t;
using FileProviderDeleteItemOptions = std::uint64_t;
inline constexpr FileProviderCreateItemOptions NSFileProviderCreateItemMayAlreadyExist = 1u << 0;
inline constexpr FileProviderModifyItemOptions NSFileProviderModifyItemMayAlreadyExist = 1u << 0;
inline constexpr FileProviderDeleteItemOptions NSFileProviderDeleteItemRecursive = 1u << 0;

}  // namespace orvik
