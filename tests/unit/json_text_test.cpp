#include "telemetry/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanel {
namespace {

// Any non-finite value fails the test here, so only finite inputs go through this helper.
std::string num(double v) {
  std::string s;
  EXPECT_TRUE(appendJsonNumber(s, v));
  return s;
}

TEST(JsonNumber, Forms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {470, "470"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-0.00412, "-0.00412"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e300, "-1e+300"},
      {2.4e10, "24000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.v), c.text) << c.v;
}

TEST(JsonNumber, NonFiniteFails) {
  for (double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    // Starts as x, so the test can show that a refused value appends nothing.
    std::string s = "x";
    EXPECT_FALSE(appendJsonNumber(s, v));
    EXPECT_EQ(s, "x");
  }
}

TEST(JsonString, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80\""},
      {"\x7f", "\"\x7f\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},                   // U+2027 is not a line separator
  };
  for (const auto& c : cases) {
    std::string s;
    appendJsonString(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvanel
