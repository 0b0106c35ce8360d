#include "core/telemetry.hpp"

#include <gtest/gtest.h>

namespace orvanel {
namespace {

TEST(TelemetryJson, RecordForms) {
  const struct {
    Telemetry t;
    const char* json;
  } cases[] = {
      {{1, "HEALTH", 1700000000123, {{"notice", std::string("system startup")}}},
       R"({"seq":1,"type":"HEALTH","timestamp":1700000000123,"payload":{"notice":"system startup"}})"},
      {{42, "ATTITUDE", 5, {{"yaw", 0.0031}, {"pitch", -0.00412}, {"roll", 0.01}}},
       R"({"seq":42,"type":"ATTITUDE","timestamp":5,"payload":{"pitch":-0.00412,"roll":0.01,"yaw":0.0031}})"},
      {{3,
        "COSMIC_RAY_SPIKE",
        -1,
        {{"counts", std::int64_t{137}}, {"note", std::string("a \xE2\x80\x94 b")}}},
       "{\"seq\":3,\"type\":\"COSMIC_RAY_SPIKE\",\"timestamp\":-1,\"payload\":{\"counts\":137,"
       "\"note\":\"a \xE2\x80\x94 b\"}}"},
      {{18446744073709551615ull, "X", 0, {}},
       R"({"seq":18446744073709551615,"type":"X","timestamp":0,"payload":{}})"},
      // Keys in ascending byte order: upper case before lower case, "_" between them.
      {{9, "T", 0, {{"b", std::int64_t{1}}, {"a", 470.0}, {"B", std::int64_t{-3}}, {"_", 1e21}}},
       R"({"seq":9,"type":"T","timestamp":0,"payload":{"B":-3,"_":1e+21,"a":470,"b":1}})"},
      {{10, "CMD_ACK", 0, {{"cmd", std::string("<script>&")}, {"k\"ey", std::string("\n")}}},
       R"({"seq":10,"type":"CMD_ACK","timestamp":0,"payload":{"cmd":"\u003cscript\u003e\u0026","k\"ey":"\n"}})"},
  };
  for (const auto& c : cases) {
    const auto json = encodeTelemetry(c.t);
    ASSERT_TRUE(json.has_value()) << c.json;
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(encodeFrame(c.t), std::string("data: ") + c.json + "\n\n");
  }
}

TEST(TelemetryJson, NonFinitePayloadCannotBeEncoded) {
  for (double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    const Telemetry t{1, "HEALTH", 0, {{"a", std::string("ok")}, {"z", bad}}};
    EXPECT_FALSE(encodeTelemetry(t).has_value());
    EXPECT_EQ(encodeFrame(t), "data: \n\n");
  }
}

}  // namespace
}  // namespace orvanel
