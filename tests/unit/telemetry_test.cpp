#include "support/record_text.hpp"
#include "telemetry/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanel {
namespace {

// Whole doubles print without a fraction (470.0 as 470), 1e21 prints as 1e+21, and the largest
// unsigned seq prints in full.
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
    // The same bytes after an id line, in one buffer.
    EXPECT_EQ(FrameDraft(c.t).numberWithId(c.t.Seq, "r7"),
              "id: r7-" + std::to_string(c.t.Seq) + "\ndata: " + c.json + "\n\n");
  }
  // A run longer than the room for it is cut (the bus's runs never are).
  const Telemetry t{5, "X", 0, {}};
  // The twenty-character run is cut to its first sixteen characters before the dash and sequence
  // number.
  EXPECT_EQ(FrameDraft(t).numberWithId(5, std::string(20, 'r')).substr(0, 24),
            "id: " + std::string(16, 'r') + "-5\nd");
}

TEST(TelemetryJson, NonFinitePayloadCannotBeEncoded) {
  for (double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    const Telemetry t{1, "HEALTH", 0, {{"a", std::string("ok")}, {"z", bad}}};
    EXPECT_FALSE(encodeTelemetry(t).has_value());
    EXPECT_EQ(encodeFrame(t), "data: \n\n");
    EXPECT_EQ(FrameDraft(t).numberWithId(1, "r7"), "id: r7-1\ndata: \n\n");
  }
}

}  // namespace
}  // namespace orvanel
