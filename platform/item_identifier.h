// Item identifiers and the platform's reserved ones.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// An item identifier (NSFileProviderItemIdentifier) is a string.
using ItemIdentifier = std::string;

// The platform's reserved identifiers, with the values they have on macOS.
inline constexpr std::string_view NSFileProviderRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view NSFileProviderWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view NSFileProviderTrashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

}  // namespace orvik
