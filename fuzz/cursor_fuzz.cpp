// Fuzz target: page cursors and sync anchors as the platform hands them back,
// any bytes at all. The page number is checked against a reading of its own
// (an optional sign, ASCII digits, a value that fits 64 bits), cursors made
// from numbers must read back, and anchor texts must be valid UTF-8 that
// leaves valid UTF-8 unchanged.
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "extension/enumerator/enumerator.h"
#include "fuzz/fuzz_check.h"
#include "platform/enumeration.h"
#include "json/utf8.h"

namespace orvik::fuzz {
namespace {

// The page number a cursor names, read digit by digit with an overflow
// check, or nothing.
std::optional<std::int64_t> referenceNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude, which may reach 2^63 for the most negative number.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

void checkNumber(std::int64_t number) {
  FileProviderPage page = Enumerator::page(number);
  require(!page.empty() && page.size() <= 20, "a cursor is a short decimal text");
  std::string_view digits = page;
  if (number < 0) {
    require(digits.front() == '-', "a negative number has its sign");
    digits.remove_prefix(1);
  }
  require(!digits.empty() && (digits.size() == 1 || digits.front() != '0'), "no leading zeros");
  for (char c : digits) require(c >= '0' && c <= '9', "digits only");
  require(Enumerator::pageNumber(page) == number, "a cursor reads back as its number");
}

void run(std::string_view bytes) {
  std::int64_t number = Enumerator::pageNumber(FileProviderPage(bytes));
  if (bytes == NSFileProviderInitialPageSortedByName || bytes == NSFileProviderInitialPageSortedByDate) {
    require(number == 0, "both initial pages are page 0");
  } else {
    require(number == referenceNumber(decodeUtf8Lossy(bytes)).value_or(0), "the page number of the cursor");
  }
  checkNumber(number);
  if (bytes.size() >= sizeof(std::int64_t)) {
    std::int64_t raw;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    checkNumber(raw);
  }

  std::string text = Enumerator::anchorText(FileProviderSyncAnchor(bytes));
  require(isValidUtf8(text), "an anchor text is valid UTF-8");
  if (isValidUtf8(bytes)) require(text == bytes, "valid UTF-8 is the text itself");
  FileProviderSyncAnchor again = Enumerator::anchor(text);
  require(again == text, "an anchor is the text's bytes");
  require(Enumerator::anchorText(again) == text, "an anchor made from a text reads back as that text");
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvik::fuzz::run(orvik::fuzz::bytesOf(data, size));
  return 0;
}
