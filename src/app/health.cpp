/*
 * Serves the health check by joining loop heartbeats with an optional extra check. watchLoop posts
 * a first beat onto each loop, and each beat stores the time and rearms its timer. problems()
 * reports any loop whose last stamp is older than kLoopStallAfter, then adds the check's lines.
 * handle() turns the list into a 200 or a 503 reply.
 */
#include "app/health.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace orvanel {

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock time as integer nanoseconds, the form Beat::last keeps so that it fits a
// std::atomic<std::int64_t>.
std::int64_t stamp(SteadyTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Health::Health(Check check) : check_(std::move(check)) {}

Health::Health(const GeneratorWatch& generators, std::function<FastSettings()> settings)
    : Health([&generators, settings = std::move(settings)](SteadyTime now) {
        return generators.stalled(now, settings());
      }) {}

void Health::watchLoop(boost::asio::io_context& loop, std::string name) {
  // The deque keeps each Beat at one address as more are added, so the reference captured here and
  // by every later timer wait stays valid; stamping now means a loop that has not run yet is not
  // reported until kLoopStallAfter passes.
  auto& b = beats_.emplace_back(std::move(name), loop, stamp(Clock::now()));
  // The timer is used on its loop's thread only, from the first beat on.
  boost::asio::post(loop, [&b] { beat(b); });
}

void Health::beat(Beat& b) {
  b.last.store(stamp(Clock::now()), std::memory_order_relaxed);
  b.timer.expires_after(kLoopHeartbeat);
  // Each firing rearms the timer, and a wait ending with an error code ends the chain.
  b.timer.async_wait([&b](const boost::system::error_code& ec) {
    if (!ec) beat(b);
  });
}

std::vector<std::string> Health::problems(SteadyTime now) const {
  std::vector<std::string> out;
  for (const auto& b : beats_) {
    // With a 1 s heartbeat, a stamp 6.2 s old gives late = 6.2 s > 5 s and the line "connection
    // loop 2 has not run for 6.2 s".
    const auto late = nanoseconds(stamp(now) - b.last.load(std::memory_order_relaxed));
    if (late <= kLoopStallAfter) continue;
    char line[160];
    std::snprintf(line, sizeof line, "%s has not run for %.1f s", b.name.c_str(),
                  std::chrono::duration<double>(late).count());
    out.emplace_back(line);
  }
  if (check_) {
    auto more = check_(now);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

HttpReply Health::handle(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") return errorReply(405, "GET only");
  const auto found = problems(Clock::now());
  if (found.empty())
    return HttpReply{200, "text/plain; charset=utf-8", "ok\n", {{"Cache-Control", "no-store"}}};
  std::string text;
  // Joins the problems with "; " between them, with none before the first.
  for (const auto& p : found) text.append(text.empty() ? "" : "; ").append(p);
  auto reply = errorReply(503, text);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace orvanel
