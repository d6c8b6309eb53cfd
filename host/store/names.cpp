#include "host/store/names.h"

#include <cstdio>
#include <ctime>

#include "json/utf8.h"

namespace orvik::host {

bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && isValidUtf8(name);
}

std::string internetDateTime(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1000000000;
  std::int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buffer, n);
  if (auto ms = rest / 1000000; ms != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::string conflictName(std::string_view name, int n) {
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out += " (conflict " + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

}  // namespace orvik::host
