/*
 * Checks that StreamId::parse accepts two unsigned decimal 64-bit numbers joined by one dash and
 * refuses everything else: signs, spaces, overflow, a missing part, "*" and the empty string.
 * text() must give back the accepted input exactly, and ids compare numerically, first part first.
 */
#include "redis/stream_id.hpp"

#include <gtest/gtest.h>

namespace orvanel::redis {
namespace {

TEST(RedisStreamId, ParsesWhatRedisWritesAndNothingElse) {
  const struct {
    std::string_view text;
    bool ok;
    StreamId id;
  } cases[] = {
      {"0-0", true, {0, 0}},
      {"1765771272123-42", true, {1765771272123, 42}},
      {"18446744073709551615-18446744073709551615", true, {UINT64_MAX, UINT64_MAX}},
      {"18446744073709551616-0", false, {}},  // beyond 64 bits
      {"12", false, {}},
      {"12-", false, {}},
      {"-12", false, {}},
      {"1-2-3", false, {}},
      {"+1-2", false, {}},
      {"1- 2", false, {}},
      {"a-1", false, {}},
      {"*", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto id = StreamId::parse(c.text);
    // An assert, so a refused parse is never dereferenced below.
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.id);
      // The round trip can only hold for inputs written the way text() writes them, which all
      // accepted cases are.
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

TEST(RedisStreamId, OrdersAsNumbersNotText) {
  // "9-0" sorts after "10-0" as text; the reader decides "the stream started over" by this order.
  EXPECT_LT((StreamId{9, 0}), (StreamId{10, 0}));
  EXPECT_LT((StreamId{5, 9}), (StreamId{5, 10}));
  EXPECT_LT((StreamId{5, 99}), (StreamId{6, 0}));
  EXPECT_EQ((StreamId{7, 3}), (StreamId{7, 3}));
}

}  // namespace
}  // namespace orvanel::redis
