#include "telemetry/run_token.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace orvanel {
namespace {

TEST(RunToken, ShapeIsOneToSixteenLowerCaseLettersOrDigits) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"a", true},
      {"0", true},
      {"abcdefghijklmnop", true},
      {"abcdefghijklmnopq", false},
      {"", false},
      {"A", false},
      {"ab-c", false},
      {"ab c", false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRunToken(c.text), c.ok) << c.text;

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [t, e, p] : {std::array<std::uint64_t, 3>{0, 0, 0},
                                {kMax, kMax, kMax},
                                {1765771272123456789ULL, 0x1234, 4242}}) {
    const auto token = makeRunToken(t, e, p);
    EXPECT_TRUE(isRunToken(token)) << token;
    EXPECT_LE(token.size(), 13u) << token;  // 64 bits in base 36
  }
}

// Two starts within one clock tick differ by their entropy or their pid; any one source that
// differs by a single unit gives another token.
TEST(RunToken, EachSourceAloneMakesTheTokenDiffer) {
  const std::uint64_t t = 1765771272123456789ULL, e = 0xdeadbeefcafef00dULL, p = 4242;
  const auto base = makeRunToken(t, e, p);
  EXPECT_EQ(makeRunToken(t, e, p), base);  // a pure function of its inputs
  std::set<std::string> seen{base};
  for (const auto& [dt, de, dp] : {std::array<std::uint64_t, 3>{1, 0, 0},
                                   {0, 1, 0},
                                   {0, 0, 1},
                                   {0, 1ULL << 63, 0},
                                   {1ULL << 63, 0, 0}})
    EXPECT_TRUE(seen.insert(makeRunToken(t + dt, e + de, p + dp)).second) << dt << de << dp;
  // Two sources that move together do not cancel out.
  EXPECT_NE(makeRunToken(t + 1, e + 1, p), base);
  EXPECT_NE(makeRunToken(t, e ^ 5, p ^ 5), base);
}

TEST(RunToken, FreshTokensDifferAndTheProcessKeepsOne) {
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) tokens.insert(newRunToken());
  EXPECT_EQ(tokens.size(), 1000u);
  const auto& run = processRunToken();
  EXPECT_TRUE(isRunToken(run)) << run;
  EXPECT_EQ(&processRunToken(), &run);
  EXPECT_EQ(processRunToken(), run);
}

}  // namespace
}  // namespace orvanel
