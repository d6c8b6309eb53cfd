// The internet date-time reader, in plain C++: no locale, no time zone
// database, so it gives the same result on every thread and machine.
#include <cstdint>

#include "platform/date.h"

namespace orvik {
namespace {

// Reads exactly `count` ASCII digits at text[pos], advancing pos.
inline bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (text.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

inline bool readChar(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Date> dateFromInternetDateTime(std::string_view text, bool fractionalSeconds) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int yearValue, monthValue, dayValue, hourValue, minuteValue, secondValue;
  if (!readDigits(text, pos, 4, yearValue) || !readChar(text, pos, '-') ||
      !readDigits(text, pos, 2, monthValue) || !readChar(text, pos, '-') ||
      !readDigits(text, pos, 2, dayValue) || !readChar(text, pos, 'T') ||
      !readDigits(text, pos, 2, hourValue) || !readChar(text, pos, ':') ||
      !readDigits(text, pos, 2, minuteValue) || !readChar(text, pos, ':') ||
      !readDigits(text, pos, 2, secondValue)) {
    return std::nullopt;
  }
  if (hourValue > 23 || minuteValue > 59 || secondValue > 59) return std::nullopt;
  year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                      day{static_cast<unsigned>(dayValue)}};
  if (!date.ok()) return std::nullopt;

  std::int64_t micros = 0;
  if (fractionalSeconds) {
    if (!readChar(text, pos, '.')) return std::nullopt;
    std::size_t first = pos;
    std::int64_t scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  minutes offset{0};
  if (readChar(text, pos, 'Z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    bool negative = text[pos] == '-';
    ++pos;
    int offsetHours, offsetMinutes;
    if (!readDigits(text, pos, 2, offsetHours) || !readChar(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = hours{offsetHours} + minutes{offsetMinutes};
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // The local time minus its offset from UTC is the instant in UTC.
  Date local = time_point_cast<microseconds>(sys_days{date}) + hours{hourValue} + minutes{minuteValue} +
               seconds{secondValue} + microseconds{micros};
  return local - offset;
}

}  // namespace orvik
