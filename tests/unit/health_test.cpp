// The health check: a loop's heartbeat and a generator's pace, and the replies they give.

#include "app/health.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpRequest get(const char* method = "GET") {
  HttpRequest r;
  r.method = method;
  r.target = r.path = "/healthz";
  return r;
}

TEST(Health, OkWhileTheLoopTurnsThenTheStoppedLoopIsNamed) {
  GeneratorWatch generators;
  boost::asio::io_context loop;
  // Paused, so that only the loop is judged.
  Health health(generators, [] { return FastSettings{true, 1e-300}; });
  health.watchLoop(loop, "connection loop 7");
  const auto start = Clock::now();
  std::thread runner([&loop] { loop.run_for(2500ms); });
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(health.problems(Clock::now()).empty());
  runner.join();
  // The last beat came between the start (the first) and the loop's end, 2.5 s later.
  EXPECT_TRUE(health.problems(start + kLoopStallAfter).empty());
  const auto late = health.problems(start + 2500ms + kLoopStallAfter + 1s);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].rfind("connection loop 7 has not run for ", 0), 0u) << late[0];
}

TEST(Health, Replies) {
  const auto now = Clock::now();
  GeneratorWatch fresh(now);
  FastSettings speed{};
  Health ok(fresh, [&speed] { return speed; });
  const auto r = ok.handle(get());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_EQ(ok.handle(get("HEAD")).status, 200u);
  const auto post = ok.handle(get("POST"));
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "GET only\n");

  // Quiet for 100 s: at real time every generator but the power decay has stopped; paused, none.
  GeneratorWatch quiet(now - 100s);
  Health stuck(quiet, [&speed] { return speed; });
  const auto bad = stuck.handle(get());
  EXPECT_EQ(bad.status, 503u);
  EXPECT_EQ(bad.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body.rfind("health report generator has not run for 100.0 s (period now 2 s); "
                           "attitude reading generator has not run for 100.0 s",
                           0),
            0u)
      << bad.body;
  EXPECT_NE(bad.body.find("space weather"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.body.find("power decay"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.body.back(), '\n');
  speed = FastSettings{true, 1e-300};
  EXPECT_EQ(stuck.handle(get()).status, 200u);
}

}  // namespace
}  // namespace orvanel
