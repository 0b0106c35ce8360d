/*
 * Checks the resume rules of the event stream. parseEventId takes only a run of 1 to 16 lower-case
 * letters or digits, one dash and a decimal 64-bit seq with no sign or leading zero. wantsIds
 * reports whether ids were asked for. planResume turns a Last-Event-ID, the current run and the
 * held window of seqs into replayAll, resume, wait or reset with a reason, and resetFrame writes
 * the reset event.
 */
#include "stream/resume.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvanel {
namespace {

TEST(EventId, ParsesOnlyRunDashNumber) {
  const struct {
    std::string text;
    bool ok;
    const char* run;
    std::uint64_t seq;
  } cases[] = {
      {"abc-1", true, "abc", 1},
      {"0-0", true, "0", 0},
      {"abcdefghijklmnop-18446744073709551615", true, "abcdefghijklmnop", 18446744073709551615ULL},
      {"abcdefghijklmnopq-1", false, "", 0},       // run too long
      {"abc-18446744073709551616", false, "", 0},  // beyond 64 bits
      {"abc-01", false, "", 0},
      {"abc-+1", false, "", 0},
      {"abc--1", false, "", 0},
      {"abc-1 ", false, "", 0},
      {" abc-1", false, "", 0},
      {"abc-", false, "", 0},
      {"-1", false, "", 0},
      {"ABC-1", false, "", 0},
      {"abc-1-2", false, "", 0},
      {"abc1", false, "", 0},
      {"", false, "", 0},
      {std::string("ab\0c-1", 6), false, "", 0},
      {"abc-1\r\n", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto id = parseEventId(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (!id) continue;
    EXPECT_EQ(id->run, c.run);
    EXPECT_EQ(id->seq, c.seq);
  }
}

// The header alone is enough. Otherwise the query needs exactly "ids=1" as one of its parameters:
// "ids=10", "xids=1" and a bare "ids" do not count.
TEST(EventId, AskedForByQueryOrHeader) {
  const struct {
    const char* query;
    bool header;
    bool ids;
  } cases[] = {
      {"", false, false},         {"ids=1", false, true},  {"a=2&ids=1", false, true},
      {"ids=1&a=2", false, true}, {"ids=0", false, false}, {"ids=10", false, false},
      {"xids=1", false, false},   {"ids", false, false},   {"", true, true},
      {"ids=0", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(wantsIds(c.query, c.header), c.ids) << c.query;
}

// With oldest 100, id 99 resumes because the next record, 100, is still held, while 98 resets as
// "too old" because 99 is lost. Seqs up to 512 past newest wait, and 513 past resets as "too far
// ahead". A run that differs, even as a prefix like "k3ru", is "new run", and unparsable text is
// "malformed".
TEST(Resume, PlanByIdAndWindow) {
  using A = ResumePlan::Action;
  const std::string run = "k3run";
  // Builds event ids of this run, for example "k3run-300".
  const auto id = [&](std::uint64_t seq) { return run + "-" + std::to_string(seq); };
  const struct {
    std::optional<std::string> lastEventId;
    std::uint64_t oldest, newest;
    A action;
    std::uint64_t after;
    std::string reason;
  } cases[] = {
      {std::nullopt, 100, 611, A::replayAll, 0, ""},
      {id(300), 100, 611, A::resume, 300, ""},
      {id(99), 100, 611, A::resume, 99, ""},    // the record after it is the oldest held
      {id(611), 100, 611, A::resume, 611, ""},  // up to date: only live records
      {id(98), 100, 611, A::reset, 0, "too old"},
      {id(0), 1, 1, A::resume, 0, ""},  // before the first record of the run
      {id(612), 100, 611, A::wait, 612, ""},
      {id(611 + 512), 100, 611, A::wait, 611 + 512, ""},
      {id(611 + 513), 100, 611, A::reset, 0, "too far ahead"},
      {id(18446744073709551615ULL), 100, 611, A::reset, 0, "too far ahead"},
      {"other-300", 100, 611, A::reset, 0, "new run"},
      {"k3ru-300", 100, 611, A::reset, 0, "new run"},
      {"", 100, 611, A::reset, 0, "malformed"},
      {"k3run-3x", 100, 611, A::reset, 0, "malformed"},
      {std::string(10'000, '\xff'), 100, 611, A::reset, 0, "malformed"},
      // An empty window (oldest = newest + 1): the next record is the first to send.
      {id(40), 41, 40, A::resume, 40, ""},
      {id(38), 41, 40, A::reset, 0, "too old"},
  };
  for (const auto& c : cases) {
    const auto plan =
        planResume(c.lastEventId ? std::optional<std::string_view>(*c.lastEventId) : std::nullopt,
                   run, c.oldest, c.newest);
    // Cut to 40 characters, so the 10,000-byte row does not flood the failure output.
    const auto label = c.lastEventId.value_or("(none)").substr(0, 40);
    EXPECT_EQ(plan.action, c.action) << label;
    EXPECT_EQ(plan.after, c.after) << label;
    EXPECT_EQ(plan.reason, c.reason) << label;
  }
}

// Whatever a header holds, the plan is one of the four and nothing breaks; only a well-formed
// id of this run avoids a reset.
TEST(Resume, ArbitraryBytesAreAResetOrAWellFormedId) {
  // A fixed seed, so every run tries the same inputs and a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20'000; ++i) {
    std::string text(rng() % 64, '\0');
    // The literal holds 11 characters, so index 11 is its terminating NUL, and NUL bytes occur in
    // the texts too.
    for (auto& ch : text) ch = "ab1-0\xff\r\n 9z"[rng() % 12];
    // One text in four gets the "ab-" prefix, so many inputs reach the run and seq checks instead
    // of failing at once.
    if (rng() % 4 == 0) text = "ab-" + text;
    const auto plan = planResume(text, "ab", 10, 20);
    // A plan other than reset is only allowed for text that parses as an event id of run "ab".
    if (plan.action != ResumePlan::Action::reset) {
      ASSERT_TRUE(parseEventId(text).has_value()) << text;
      ASSERT_EQ(parseEventId(text)->run, "ab");
    } else {
      ASSERT_FALSE(plan.reason.empty());
    }
  }
}

TEST(Resume, ResetFrameIsAnEventOfItsOwnWithoutId) {
  // A reset event has an event line and a JSON data line with the run and the reason, no id line,
  // and ends with the blank line that closes an event.
  EXPECT_EQ(resetFrame("k3run", "too old"),
            "event: reset\ndata: {\"run\":\"k3run\",\"reason\":\"too old\"}\n\n");
}

}  // namespace
}  // namespace orvanel
