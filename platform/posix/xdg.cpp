#include "platform/posix/xdg.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>


namespace orvik::xdg {
namespace {

std::optional<std::string> home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') return std::string(value);
  // getpwuid_r keeps this safe from other threads' getpw* calls.
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> baseDirectory(const char* variable, std::string_view fallback) {
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return std::string(value);
  auto h = home();
  if (!h) return std::nullopt;
  return *h + "/" + std::string(fallback);
}

}  // namespace

std::optional<std::string> dataHome() { return baseDirectory("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> stateHome() { return baseDirectory("XDG_STATE_HOME", ".local/state"); }

}  // namespace orvik::xdg
