// The user's base directories on Linux, as the XDG base-directory rules give
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::xdg {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Nothing when neither can be found.
std::optional<std::string> dataHome();

// $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state.
std::optional<std::string> stateHome();

}  // namespace orvik::xdg
