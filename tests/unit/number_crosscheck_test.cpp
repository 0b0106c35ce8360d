// Cross-checks the number form against an independent implementation of the same rules:
// JavaScript's Number-to-String (shortest round trip, exponent form below 1e-6 and from 1e21).

#include <gtest/gtest.h>

#include <unistd.h>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "telemetry/json_text.hpp"

namespace orvanel {
namespace {

// Collects boundary values around both form switches, every power of ten from 1e-323 to 1e308,
// random bit patterns, random decimals with exponents -12 to 25, and three-place values. It then
// drops zeros and non-finite values and appends the negation of each value.
std::vector<double> tableOfValues() {
  std::vector<double> v = {
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::epsilon(),
      470,
      1e20,
      1e21,
      1e-6,
      1e-7,
      9.999999999999999e-7,
      9.999999999999999e20,
      0.1,
      0.2,
      0.3,
      1.0 / 3,
      2.4e10,
      34,
      469.994,
      80056.25,
      0.00412,
      123456789012345680000.0,
      5e-324,
      1.5e-7,
      2.5,
      -2.5,
      1e300,
      1e-300,
      4.35,
      0.000001234,
      1e16,
      12345678901234567.0,
  };
  for (int e = -323; e <= 308; ++e) v.push_back(std::pow(10.0, e));
  // A fixed seed keeps the table the same on every run.
  std::mt19937_64 rng(20261215);
  // Random bit patterns cover every exponent; random decimals cover typical telemetry.
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting random bits reaches every exponent; bit patterns that are NaN or infinity are
    // skipped.
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) v.push_back(d);
  }
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exp(-12, 25);
  for (int i = 0; i < 20000; ++i) v.push_back(unit(rng) * std::pow(10.0, exp(rng)));
  // Rounding x·1e6 and dividing by 1000 gives values between -1000 and 1000 with at most three
  // decimal places.
  for (int i = 0; i < 2000; ++i) v.push_back(std::round(unit(rng) * 1e6) / 1000);  // 3 places
  // Zero is checked on its own: JavaScript drops the sign of -0.
  std::erase_if(v, [](double d) { return d == 0 || !std::isfinite(d); });
  const std::size_t n = v.size();
  // n is fixed first, so the loop reads only the original values and the table doubles in size.
  for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

TEST(NumberForm, AgreesWithJavaScriptOverALargeTable) {
  const auto values = tableOfValues();
  char dir[] = "/tmp/orvanel-num-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/bits.txt", out = std::string(dir) + "/js.txt";
  {
    std::ofstream f(in);
    // Hex bit patterns give node the exact double, with no decimal conversion in between.
    for (double d : values) f << std::hex << std::bit_cast<std::uint64_t>(d) << "\n";
  }
  // Node rebuilds each double from its big-endian bytes and writes JSON.stringify of it, one
  // output line per input line.
  const std::string script =
      "const fs=require('fs');const "
      "lines=fs.readFileSync(process.argv[1],'utf8').trim().split('\\n');"
      "const b=Buffer.alloc(8);const out=lines.map(h=>{b.writeBigUInt64BE(BigInt('0x'+h));"
      "return "
      "JSON.stringify(b.readDoubleBE(0));});fs.writeFileSync(process.argv[2],out.join('\\n')+'\\n')"
      ";";
  const std::string cmd = "node -e \"" + script + "\" " + in + " " + out;
  // Fails outright when node cannot be run.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "node is needed for this cross-check";
  std::ifstream js(out);
  std::size_t i = 0, mismatches = 0;
  for (std::string expected; std::getline(js, expected); ++i) {
    ASSERT_LT(i, values.size());
    std::string ours;
    ASSERT_TRUE(appendJsonNumber(ours, values[i]));
    // Every mismatch is counted, but only the first ten are reported.
    if (ours != expected && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << values[i] << ": ours " << ours << ", JavaScript "
                    << expected;
  }
  // Equal counts catch node writing fewer lines than there are values.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
}

TEST(NumberForm, NegativeZeroKeepsItsSign) {
  // JavaScript writes "0" here; the shortest text that reads back to -0 is "-0".
  std::string s;
  ASSERT_TRUE(appendJsonNumber(s, -0.0));
  EXPECT_EQ(s, "-0");
  // Reading the text back must give a double with its sign bit set.
  EXPECT_TRUE(std::signbit(std::strtod(s.c_str(), nullptr)));
}

}  // namespace
}  // namespace orvanel
