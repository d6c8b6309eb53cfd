// The internet date-time reader, in plain C++: no locale, no time zone
// database, so it gives the same result on every thread and machine.
#include <cstdint>

#include "platform/date.h"

namespace orvik {
namespace {

// The value of the `count` ASCII digits at text[pos], or -1 when one is not a
// digit. The caller has made sure they are there.
inline int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

inline bool readChar(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Date> dateFromInternetDateTime(std::string_view text, bool fractionalSeconds) {
  using namespace std::chrono;
  // The fixed part, "YYYY-MM-DDTHH:MM:SS", has its fields at fixed places.
  constexpr std::size_t kFixed = 19;
  if (text.size() < kFixed || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int yearValue = digitsAt(text, 0, 4);
  const int monthValue = digitsAt(text, 5, 2);
  const int dayValue = digitsAt(text, 8, 2);
  const int hourValue = digitsAt(text, 11, 2);
  const int minuteValue = digitsAt(text, 14, 2);
  const int secondValue = digitsAt(text, 17, 2);
  if ((yearValue | monthValue | dayValue | hourValue | minuteValue | secondValue) < 0) return std::nullopt;
  std::size_t pos = kFixed;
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
    // "HH:MM" and nothing after it.
    if (text.size() - pos != 5 || text[pos + 2] != ':') return std::nullopt;
    const int offsetHours = digitsAt(text, pos, 2);
    const int offsetMinutes = digitsAt(text, pos + 3, 2);
    if (offsetHours < 0 || offsetMinutes < 0 || offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
    pos += 5;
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
