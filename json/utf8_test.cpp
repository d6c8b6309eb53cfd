#include "json/utf8.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Test, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  auto r = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFFFD;
    return s;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Orvik没在运行", "Orvik没在运行"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r(1) + "b"},
      {"\x80\x80", r(2)},                             // lone continuation bytes, one each
      {"\xC0\xAF", r(2)},                             // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", r(3)},                         // E0 needs A0..BF next
      {"\xED\xA0\x80", r(3)},                         // a surrogate
      {"\xE2\x82", r(1)},                             // truncated three-byte form: one
      {"\xE2\x82" "x", r(1) + "x"},
      {"\xF0\x9F\x98", r(1)},                         // truncated four-byte form: one
      {"\xF4\x90\x80\x80", r(4)},                     // beyond U+10FFFF
      {"\xF5\x80", r(2)},
      // The Unicode standard's own example (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUtf8Lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(isValidUtf8(decodeUtf8Lossy(c.in)));
  }
}

}  // namespace
}  // namespace orvik
