/*
 * Checks when a header block is taken to carry a Last-Event-ID field.
 */
#include "net/last_event_id.hpp"

#include <gtest/gtest.h>

namespace orvanel {
namespace {

// The name counts only at the start of a line, in any case, and only when its colon follows;
// longer names, prefixed names and mentions inside a value do not count.
TEST(LastEventIdHeader, FoundAtTheStartOfAnyFieldLineInAnyCase) {
  const struct {
    const char* fields;
    bool found;
  } cases[] = {
      {"Last-Event-ID: a-1\r\n", true},
      {"Host: x\r\nlast-event-id: a-1\r\n", true},
      {"Host: x\r\nLAST-EVENT-ID:", true},
      {"Host: x\r\nLast-Event-ID", false},  // the name is cut off: nothing to go on
      {"Host: x\r\nX-Last-Event-ID: a-1\r\n", false},
      {"Host: x\r\nX-Note: Last-Event-ID: a-1\r\n", false},
      {"Last-Event-Identity: 1\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsMentionLastEventId(c.fields), c.found) << c.fields;
}

}  // namespace
}  // namespace orvanel
