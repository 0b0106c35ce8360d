// The generators' sleeps under speed changes: a sleep far longer than its new period is cut
// short, an ordinary one is not, and a slower speed never lengthens one. Each case runs real
// timers on a loop of its own; the bounds are generous, and the lower ones cannot be met early.

#include "sim/pacer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>

namespace orvanel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::optional<nanoseconds> slept;  // the period sleep returned, once it has
  Clock::duration took{};
  Clock::time_point ended{};
};

asio::awaitable<void> sleepOnce(Pacer& pacer, Scaling scaling, nanoseconds base, nanoseconds d,
                                Outcome& out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  out.slept = co_await pacer.sleep(timer, scaling, base, d);
  out.ended = Clock::now();
  out.took = out.ended - start;
}

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(Pacer, SpeedChangesAndTheSleepsTheyCut) {
  const nanoseconds never = nanoseconds::max();
  const struct {
    const char* what;
    Scaling scaling;
    nanoseconds base, d;
    FastSettings after;   // applied 50 ms into the sleep
    nanoseconds wantMin;  // the sleep lasts at least this, from its start (a cut one: from the
                          // change, less the 50 ms it had slept by then)
    bool cut;             // returns less than d
  } cases[] = {
      // 292 years at multiplier 5e-324, then back to real time: one real-time period later.
      {"frozen, fast off", Scaling::fastMode, 300ms, never, {false, 1}, 350ms, true},
      {"frozen, fast x10", Scaling::fastMode, 300ms, never, {true, 10}, 80ms, true},
      {"frozen decay, x10", Scaling::always, 300ms, never, {false, 10}, 80ms, true},
      // A sleep begun at real time waits for its end whatever the new period.
      {"real time, then 1 ns", Scaling::fastMode, 300ms, 300ms, {true, 1e300}, 300ms, false},
      {"real time, then fast x10", Scaling::fastMode, 300ms, 300ms, {true, 10}, 300ms, false},
      // Slower never lengthens.
      {"fast x3, then frozen", Scaling::fastMode, 300ms, 100ms, {true, 5e-324}, 100ms, false},
      // Fast mode plays no part in a task scaled always. 550 ms left of a sleep at 0.5x is not
      // more than 300 ms past the new period: it waits; 2.95 s left at 0.1x is cut.
      {"decay at 0.5x, back to 1", Scaling::always, 300ms, 600ms, {false, 1}, 600ms, false},
      {"decay at 0.1x, back to 1", Scaling::always, 300ms, 3s, {true, 1}, 350ms, true},
  };
  for (const auto& c : cases) {
    Pacer pacer;
    asio::io_context io(1);
    Outcome out;
    asio::co_spawn(io, sleepOnce(pacer, c.scaling, c.base, c.d, out), asio::detached);
    io.run_for(50ms);
    ASSERT_FALSE(out.slept) << c.what;
    EXPECT_EQ(pacer.sleeping(), 1u) << c.what;
    // The sleep began a little after run_for did: a cut sleep's length counts from the change.
    Clock::time_point changedAt{};
    asio::post(io, [&] {
      changedAt = Clock::now();
      pacer.follow(c.after);
    });
    const auto deadline = Clock::now() + 5s;
    while (!out.slept && Clock::now() < deadline) io.run_one_for(100ms);

    ASSERT_TRUE(out.slept) << c.what << ": still asleep 5 s after the change";
    if (c.cut)
      EXPECT_GE(out.ended - changedAt, c.wantMin - 50ms) << c.what;
    else
      EXPECT_GE(out.took, c.wantMin) << c.what;
    EXPECT_LT(secondsOf(out.took), 4) << c.what;
    if (c.cut) {
      // It stands for one period at the new speed.
      EXPECT_EQ(*out.slept, periodAt(c.scaling, c.base, c.after)) << c.what;
    } else {
      EXPECT_EQ(*out.slept, c.d) << c.what;
    }
    EXPECT_EQ(pacer.sleeping(), 0u) << c.what;
  }
}

// Several tasks asleep at once each get their own new period; a loop destroyed with sleeps in
// progress leaves nothing behind (the sanitizer builds check the memory).
TEST(Pacer, EachSleepGetsItsOwnPeriod) {
  Pacer pacer;
  asio::io_context io(1);
  Outcome fastTask, slowTask, scaledAlways;
  const nanoseconds never = nanoseconds::max();
  asio::co_spawn(io, sleepOnce(pacer, Scaling::fastMode, 100ms, never, fastTask), asio::detached);
  asio::co_spawn(io, sleepOnce(pacer, Scaling::fastMode, 20s, never, slowTask), asio::detached);
  asio::co_spawn(io, sleepOnce(pacer, Scaling::always, 20s, never, scaledAlways), asio::detached);
  io.run_for(20ms);
  ASSERT_EQ(pacer.sleeping(), 3u);
  // Fast mode off, multiplier 1000: 100 ms and 20 s for the first two, 20 ms for the third.
  pacer.follow({false, 1000});
  const auto deadline = Clock::now() + 5s;
  while (!(fastTask.slept && scaledAlways.slept) && Clock::now() < deadline) io.run_one_for(100ms);
  ASSERT_TRUE(fastTask.slept && scaledAlways.slept);
  EXPECT_GE(fastTask.took, 100ms);
  EXPECT_GE(scaledAlways.took, 20ms);
  EXPECT_EQ(*fastTask.slept, 100ms);
  EXPECT_EQ(*scaledAlways.slept, 20ms);
  EXPECT_FALSE(slowTask.slept);  // its new period is 20 s
  EXPECT_EQ(pacer.sleeping(), 1u);
}

// Two simulations on one loop: a speed change of one cuts only its own sleeps.
TEST(Pacer, CutsOnlyItsOwnSleeps) {
  Pacer mine, another;
  asio::io_context io(1);
  Outcome ours, theirs;
  const nanoseconds never = nanoseconds::max();
  asio::co_spawn(io, sleepOnce(mine, Scaling::fastMode, 100ms, never, ours), asio::detached);
  asio::co_spawn(io, sleepOnce(another, Scaling::fastMode, 100ms, never, theirs), asio::detached);
  io.run_for(20ms);
  mine.follow({true, 10});  // 10 ms from now
  const auto deadline = Clock::now() + 2s;
  while (!ours.slept && Clock::now() < deadline) io.run_one_for(100ms);
  io.run_for(200ms);
  EXPECT_TRUE(ours.slept);
  EXPECT_FALSE(theirs.slept);
  EXPECT_EQ(another.sleeping(), 1u);
}

TEST(Pacer, PeriodAt) {
  EXPECT_EQ(periodAt(Scaling::fastMode, 2s, {true, 4}), 500ms);
  EXPECT_EQ(periodAt(Scaling::fastMode, 2s, {false, 4}), 2s);
  EXPECT_EQ(periodAt(Scaling::always, 86400s, {false, 4}), 21600s);
  EXPECT_EQ(periodAt(Scaling::always, 86400s, {true, 5e-324}), nanoseconds::max());
}

}  // namespace
}  // namespace orvanel
