#include "platform/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvex::platform {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(GofmtTest, Quote) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},                     // printable, stays
      {"\U0001F600 \u4e16", "\"\U0001F600 \u4e16\""},      // printable, stays
      {"\xff", R"("\xff")"},                                // invalid byte
      {"a\xe2\x82z", R"("a\xe2\x82z")"},                    // cut-off sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong form
      {"nb\u00a0sp", R"("nb\u00a0sp")"},                    // a space but the ASCII blank
      {"zw\u200bsp", R"("zw\u200bsp")"},                    // format character
      {"\u0085\u00ad\u2028", R"("\u0085\u00ad\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},                    // non-printable beyond the BMP
      {"\uFFFD", "\"\uFFFD\""},                             // a valid U+FFFD is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(GofmtTest, IsPrint) {
  struct Case {
    char32_t r;
    bool want;
  };
  const std::vector<Case> cases = {
      {U'a', true},      {U' ', true},       {U'~', true},      {0x7F, false},     {U'\t', false},
      {0xA0, false},     {0xA1, true},       {0xAD, false},     {0x0301, true},    {0x3000, false},
      {0x200B, false},   {0x2028, false},    {0xE000, false},   {0xD800, false},   {0xFFFD, true},
      {0xFFFF, false},   {0x1F600, true},    {0x1FAE8, true},   {0x10FFFF, false}, {0x110000, false},
      {0x378, false},    {0x0378 + 2, true},  // U+0378 is unassigned, U+037A a letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << "U+" << static_cast<uint32_t>(c.r);
  }
}

TEST(GofmtTest, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"n1"}), "[n1]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(GofmtTest, FormatReal) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1.5, "1.5"},
      {2, "2"},
      {0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatReal(c.in), c.want) << c.in;
  }
}

TEST(GofmtTest, FormatReal1) {
  struct Case {
    double in;
    std::string want;
  };
  // Rounding is of the exact binary value, halves to even.
  const std::vector<Case> cases = {
      {0, "0.0"},   {2.5, "2.5"},     {0.05, "0.1"},   {0.25, "0.2"},   {0.35, "0.3"},
      {-0.04, "-0.0"}, {1234.56, "1234.6"}, {42.0, "42.0"}, {1e21, "1000000000000000000000.0"},
      {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatReal1(c.in), c.want) << c.in;
  }
}

TEST(GofmtTest, FormatDuration) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {std::chrono::milliseconds(300), "300ms"},
      {nanoseconds(1'234'567), "1.234567ms"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::minutes(1), "1m0s"},
      {std::chrono::minutes(90), "1h30m0s"},
      {std::chrono::hours(2), "2h0m0s"},
      {std::chrono::milliseconds(-1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace quorvex::platform
