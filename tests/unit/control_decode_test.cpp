// Decoding of the command and fast-mode request bodies.

#include "control/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanel {
namespace {

std::string nested(std::size_t arrays) {
  return R"({"op":"x","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(DecodeCmd, Accepted) {
  const struct {
    std::string body;
    std::string op, arg;
  } cases[] = {
      {R"({"op":"SET_MODE","body":"SAFE"})", "SET_MODE", "SAFE"},
      {R"({"op":"PING"})", "PING", ""},
      {R"({"body":"only"})", "", "only"},
      {"null", "", ""},
      {" \t\r\n null \n", "", ""},
      {"{}", "", ""},
      // keys without regard to case, an exact match preferred over a folded one
      {R"({"OP":"X","BODY":"Y"})", "X", "Y"},
      {R"({"Op":"x","bOdY":"y"})", "x", "y"},
      {R"({"op":"exact","OP":"folded"})", "exact", ""},
      {R"({"OP":"folded","op":"exact"})", "exact", ""},
      {R"({"OP":"first","Op":"second"})", "second", ""},
      {R"({"op":"first","op":"second"})", "second", ""},
      {R"({"o\u0070":"escaped key"})", "escaped key", ""},
      // unknown keys are ignored whatever they hold; null leaves a field empty
      {R"({"op":"x","extra":[1,{"y":null}],"n":1e400,"opx":"no","":true})", "x", ""},
      {R"({"op":null,"body":"b"})", "", "b"},
      {R"({"op":"kept","op":null})", "kept", ""},
      // one value from the start; whatever follows is not examined
      {R"({"op":"x"} trailing garbage)", "x", ""},
      {R"({"op":"x"}{"op":"y"})", "x", ""},
      {"null]]]", "", ""},
      // text: escapes decoded, invalid UTF-8 replaced byte by byte with U+FFFD
      {R"({"op":"caf\u00e9 \ud83d\ude80","body":"a\"b\\c\n"})", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "a\"b\\c\n"},
      {"{\"op\":\"A\xFF\",\"body\":\"\xE2\x82\"}", "A\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"op\":\"\xED\xA0\x80\xC0\xAF ok \xE2\x80\x94\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok \xE2\x80\x94", ""},
      {"{\"op\":\"<b>&amp;</b>\"}", "<b>&amp;</b>", ""},
      {nested(999), "x", ""},  // 1000 levels with the object
  };
  for (const auto& c : cases) {
    const auto got = decodeCmdRequest(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->Op, c.op) << c.body;
    EXPECT_EQ(got->Body, c.arg) << c.body;
  }
}

TEST(DecodeCmd, LongStringsWithInvalidBytesAcrossParts) {
  std::string op(70000, 'a');
  for (std::size_t i = 0; i < op.size(); i += 4093) op[i] = '\xFF';
  std::string want;
  for (char c : op) want += c == '\xFF' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  const auto got = decodeCmdRequest(R"({"op":")" + op + R"(\n"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Op, want + "\n");
}

TEST(DecodeCmd, BadJson) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"op":"x")",
      R"({"op":"x",})",
      R"({"op":})",
      "{'op':'x'}",
      "nul",
      "[]",
      R"(["op","x"])",
      R"("op")",
      "5",
      "true",
      R"({"op":5})",
      R"({"op":true})",
      R"({"op":{}})",
      R"({"op":[]})",
      R"({"body":1.5})",
      R"({"OP":5})",
      R"({"op":"a","OP":5})",  // a folded key's value is checked even when it would not be used
      "\xEF\xBB\xBF{}",        // byte order mark
      R"({"op":"\ud800"})",    // lone surrogate escape
      R"({"op":"\x"})",
      "{\"op\":\"a\x01\"}",  // raw control character
      nested(1000),          // 1001 levels
  };
  for (const auto& body : cases) EXPECT_FALSE(decodeCmdRequest(body).has_value()) << body;
}

TEST(DecodeFast, Accepted) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
  const struct {
    std::string body;
    bool fast;
    double mul;
  } cases[] = {
      {R"({"fast":true,"mul":60})", true, 60},
      {R"({"fast":true})", true, 0},
      {R"({"fast":false})", false, 0},
      {R"({"mul":5})", false, 5},
      {"{}", false, 0},
      {"null", false, 0},
      {R"({"fast":null,"mul":null})", false, 0},
      {R"({"FAST":true,"Mul":2})", true, 2},
      {"{\"fa\xC5\xBFt\":true}", true, 0},  // U+017F folds to s
      {R"({"fast":false,"FAST":true})", false, 0},
      {R"({"mul":-3})", false, -3},
      {R"({"mul":-0})", false, -0.0},
      {R"({"mul":1E2})", false, 100},
      {R"({"mul":2.5e-1})", false, 0.25},
      {R"({"mul":100000000000000000000000})", false, 1e23},
      // the number's text is read with correct rounding (the parser's own is off by an ulp
      // for some 17-digit values such as these)
      {R"({"mul":0.1})", false, 0.1},
      {R"({"mul":12.789087893070577})", false, 12.789087893070577},
      {R"({"mul":4.9440608602046021e33})", false, 4.9440608602046021e33},
      {R"({"mul":55896.615464932340})", false, 55896.615464932340},
      {R"({"mul":920404830239.55695})", false, 920404830239.55695},
      {R"({"mul":1251534525752.7341})", false, 1251534525752.7341},
      {R"({"mul":103204931354658.17})", false, 103204931354658.17},
      {R"({"mul":1e-300})", false, 1e-300},
      {R"({"mul":5e-324})", false, kDenormMin},
      {R"({"mul":3e-324})", false, kDenormMin},
      {R"({"mul":1.7976931348623157e308})", false, kMax},
      // below the smallest double: zero, which counts as not given
      {R"({"mul":2e-324})", false, 0},
      {R"({"mul":1e-400})", false, 0},
      {R"({"mul":-1e-400})", false, -0.0},
      {R"({"fast":true,"mul":60,"other":[1e400]})", true, 60},
  };
  for (const auto& c : cases) {
    const auto got = decodeFastRequest(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->Fast, c.fast) << c.body;
    EXPECT_EQ(got->Mul, c.mul) << c.body;
    EXPECT_EQ(std::signbit(got->Mul), std::signbit(c.mul)) << c.body;
  }
}

TEST(DecodeFast, BadJson) {
  const std::string cases[] = {
      "",
      "[]",
      R"("fast")",
      "1",
      R"({"fast":"yes"})",
      R"({"fast":1})",
      R"({"fast":[true]})",
      R"({"mul":"5"})",
      R"({"mul":true})",
      R"({"mul":{}})",
      R"({"mul":1e400})",
      R"({"mul":-1e400})",
      R"({"mul":1.7976931348623159e308})",  // rounds beyond the largest double
      ("{\"mul\":1" + std::string(400, '0') + "}"),
      R"({"mul":NaN})",
      R"({"mul":Infinity})",
      R"({"mul":+1})",
      R"({"mul":.5})",
      R"({"mul":01})",
      R"({"fast":true,"FAST":"x"})",
      R"({"fast":true)",
  };
  for (const auto& body : cases) EXPECT_FALSE(decodeFastRequest(body).has_value()) << body;
}

}  // namespace
}  // namespace orvanel
