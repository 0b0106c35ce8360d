#include "sim/generators.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sim/random.hpp"
#include "sim/steps.hpp"

namespace orvanel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Sleeps on the task's timer. Even a 1 ns period completes through the event loop, so a task
// running flat out still lets every other handler on its loop take turns.
asio::awaitable<void> sleepFor(asio::steady_timer& timer, nanoseconds d) {
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> telemetryLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto d = scaledPeriod(2s);
    co_await sleepFor(timer, d);
    auto payload = withState([&](SimState& s) { return healthStep(s, d); });
    publish("HEALTH", std::move(payload));
  }
}

asio::awaitable<void> attitudeLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Attitude attitude;
  for (;;) {
    co_await sleepFor(timer, scaledPeriod(700ms));
    const double r1 = randomFloat();
    const double r2 = randomFloat();
    const double r3 = randomFloat();
    publish("ATTITUDE", attitudeStep(attitude, r1, r2, r3, readMultiplier()));
  }
}

asio::awaitable<void> scheduleScrub() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await sleepFor(timer, 3s);  // never scaled
  publish("AUTOCORRECT", autocorrectPayload());
}

asio::awaitable<void> cosmicEventLoop() {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const auto k = randomInt(16);
    co_await sleepFor(timer, scaledPeriod(std::chrono::seconds(k + 5)));
    if (randomInt(10) != 0) {
      publish("SPACE_WEATHER", spaceWeatherPayload(randomFloat()));
    } else {
      publish("COSMIC_RAY_SPIKE", spikePayload(randomInt(450)));
      asio::co_spawn(ex, scheduleScrub(), asio::detached);
    }
  }
}

asio::awaitable<void> rtgDecayLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await sleepFor(timer, decayPeriod(readMultiplier()));
    withState(decayStep);
  }
}

}  // namespace

void startGenerators(const asio::any_io_executor& ex) {
  asio::co_spawn(ex, telemetryLoop(), asio::detached);
  asio::co_spawn(ex, attitudeLoop(), asio::detached);
  asio::co_spawn(ex, cosmicEventLoop(), asio::detached);
  asio::co_spawn(ex, rtgDecayLoop(), asio::detached);
}

}  // namespace orvanel
