/*
 * Checks and builds name and time texts from the arguments alone, keeping no state between calls.
 */
#include "host/store/names.h"

#include <cstdio>
#include <ctime>

#include "json/utf8.h"
#include "platform/posix/internet_date.h"

namespace orvik::host {

bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && isValidUtf8(name);
}

std::string internetDateTime(std::int64_t nanoseconds) {
  return writeInternetDateTime(nanoseconds, DateFraction::kMillisecondsWhenAny);
}

std::string conflictName(std::string_view name, int n) {
  auto dot = name.find_last_of('.');
  // Without a dot, or with just a leading one, the number goes at the end: ".env" and 1 give ".env
  // (conflict 1)", while "a.tar.gz" gives "a.tar (conflict 1).gz".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out += " (conflict " + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

}  // namespace orvik::host
