// The internet date-time reader, in plain C++: no locale, no time zone
// database, so it gives the same result on every thread and machine.
#include "platform/posix/internet_date.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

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

// Count (four or eight) bytes as one number, the first byte lowest, on any
// machine; on the usual ones that is one load.
template <std::size_t count>
inline std::uint64_t load(const char* p) {
  static_assert(count == 4 || count == 8);
  if constexpr (std::endian::native == std::endian::little) {
    std::conditional_t<count == 8, std::uint64_t, std::uint32_t> word;
    std::memcpy(&word, p, count);
    return word;
  } else {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return word;
  }
}

// The shape of up to eight bytes of a date-time, written as the bytes
// themselves with 'D' for a digit: "DDDD-DD-".
class Shape {
 public:
  explicit consteval Shape(std::string_view shape) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const std::uint64_t byte = std::uint64_t{0xFF} << (8 * i);
      if (shape[i] == 'D') {
        digits_ |= byte;
      } else {
        fixed_ |= byte;
        fixedBytes_ |= std::uint64_t{static_cast<unsigned char>(shape[i])} << (8 * i);
      }
    }
  }

  // Whether word (of load()) has exactly the shape's bytes, and ASCII digits
  // where its 'D's are; if so, values gets the digits' values, 0 to 9 in
  // their bytes, and 0 in the others.
  [[nodiscard]] bool read(std::uint64_t word, std::uint64_t& values) const {
    // Digits become 0 to 9 and every other byte above 9 once '0' is taken
    // out of their bits; 0x76 more than 0 to 9 leaves the top bit clear, and
    // sets it for 10 to 0x7F, while the top bit of the byte itself catches
    // the rest. A carry out of a byte only comes from a byte that fails.
    constexpr std::uint64_t kZeros = 0x3030303030303030, kAdd = 0x7676767676767676, kTop = 0x8080808080808080;
    values = (word ^ kZeros) & digits_;
    const bool digitsFit = (((values + (kAdd & digits_)) | values) & kTop & digits_) == 0;
    return digitsFit && (word & fixed_) == fixedBytes_;
  }

 private:
  std::uint64_t digits_ = 0, fixed_ = 0, fixedBytes_ = 0;
};

// Of digit values one a byte (Shape::read): in each byte, the number of two
// digits that starts there. 10 * 9 + 9 fits a byte, so nothing carries.
inline std::uint64_t pairsOf(std::uint64_t values) { return values * 10 + (values >> 8); }

// Byte `index` of word.
inline unsigned byteOf(std::uint64_t word, unsigned index) { return static_cast<unsigned>(word >> (8 * index)) & 0xFF; }

// readCommonInternetDateTime's work, with the microseconds since the epoch
// in micros when it takes the text. It answers with a plain bool: GCC
// builds a std::optional<Date> that it returns in registers through the
// stack, a byte stored and eight bytes loaded over it, and the load then
// waits for the store; the dates of a listing pay that once, not twice.
inline bool readCommon(std::string_view text, bool fractionalSeconds, std::int64_t& micros) {
  // "YYYY-MM-DDTHH:MM:SSZ", or "YYYY-MM-DDTHH:MM:SS.mmmZ": every field at a
  // fixed place, so the text is checked and its digits read eight bytes at
  // a time, with no loop and no division (the full reader's fraction costs
  // a division per digit).
  constexpr Shape kDateHours("DDDD-DD-"), kDaysMinutes("DDTDD:DD"), kSeconds(":DDZ"), kMillis(":DD.DDDZ");
  const char* p = text.data();
  std::uint64_t date = 0, time = 0, seconds = 0;
  const bool fits = fractionalSeconds ? text.size() == 24 && kMillis.read(load<8>(p + 16), seconds)
                                      : text.size() == 20 && kSeconds.read(load<4>(p + 16), seconds);
  if (!fits || !kDateHours.read(load<8>(p), date) || !kDaysMinutes.read(load<8>(p + 8), time)) return false;

  const std::uint64_t datePairs = pairsOf(date), timePairs = pairsOf(time), secondPairs = pairsOf(seconds);
  const unsigned century = byteOf(datePairs, 0);
  const unsigned yearOfCentury = byteOf(datePairs, 2);
  const unsigned monthValue = byteOf(datePairs, 5);
  const unsigned dayValue = byteOf(timePairs, 0);
  const unsigned hourValue = byteOf(timePairs, 3);
  const unsigned minuteValue = byteOf(timePairs, 6);
  const unsigned secondValue = byteOf(secondPairs, 1);
  const unsigned millis = fractionalSeconds ? byteOf(seconds, 4) * 100 + byteOf(secondPairs, 5) : 0;

  // Every fourth year is a leap year, but for the centuries not divisible
  // by 400.
  const bool leap = (yearOfCentury & 3) == 0 && (yearOfCentury != 0 || (century & 3) == 0);
  // Days of each month, February's without the leap day, and the days of
  // the year before each month's first.
  static constexpr unsigned char kMonthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static constexpr unsigned short kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Month 0 and those past 12 become 0, which fails.
  const unsigned monthIndex = monthValue - 1 > 11 ? 0 : monthValue;
  const unsigned leapDay = leap && monthValue == 2 ? 1 : 0;
  if ((monthIndex == 0) | (dayValue == 0) | (dayValue > kMonthDays[monthIndex] + leapDay) | (hourValue > 23) |
      (minuteValue > 59) | (secondValue > 59)) {
    return false;
  }

  // Days from 0000-01-01 to the first of the year: a leap day for each of
  // the years before it that is a multiple of 4 (25 a century), less those
  // of 100, plus those of 400, year 0 among them all. With the century and
  // the year in it apart, these counts need no division.
  const unsigned yearValue = century * 100 + yearOfCentury;
  const unsigned pastCentury = yearOfCentury != 0 ? 1 : 0;
  const unsigned leapDaysBefore =
      century * 25 + (yearOfCentury + 3) / 4 - (century + pastCentury) + (century + 3 + pastCentury) / 4;
  const unsigned dayOfYear = unsigned{kDaysBefore[monthIndex]} + (leap && monthValue > 2 ? 1u : 0u) + dayValue - 1;
  // 0000-01-01 is 719528 days before 1970-01-01.
  const std::int64_t days = std::int64_t{yearValue * 365 + leapDaysBefore + dayOfYear} - 719528;
  const std::int64_t secondsOfDay = hourValue * 3600 + minuteValue * 60 + secondValue;
  micros = (days * 86400 + secondsOfDay) * 1000000 + std::int64_t{millis} * 1000;
  return true;
}

}  // namespace

std::optional<Date> readInternetDateTime(std::string_view text, bool fractionalSeconds) {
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

std::optional<Date> readCommonInternetDateTime(std::string_view text, bool fractionalSeconds) {
  std::int64_t micros = 0;
  if (!readCommon(text, fractionalSeconds, micros)) return std::nullopt;
  return Date(std::chrono::microseconds(micros));
}

std::optional<Date> dateFromInternetDateTime(std::string_view text, bool fractionalSeconds) {
  std::int64_t micros = 0;
  if (readCommon(text, fractionalSeconds, micros)) return Date(std::chrono::microseconds(micros));
  return readInternetDateTime(text, fractionalSeconds);
}

std::string writeInternetDateTime(std::int64_t nanoseconds, DateFraction fraction) {
  std::int64_t seconds = nanoseconds / 1000000000;
  std::int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string text(buffer, static_cast<std::size_t>(n));
  if (fraction == DateFraction::kMicroseconds) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(rest / 1000));
    text += buffer;
  } else if (auto ms = rest / 1000000; ms != 0) {
    std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(ms));
    text += buffer;
  }
  text += 'Z';
  return text;
}

}  // namespace orvik
