#include "sim/generators.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "sim/generator_watch.hpp"
#include "sim/pacer.hpp"
#include "sim/random.hpp"
#include "sim/steps.hpp"

namespace orvanel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The generators' loop. Written once at start-up, before any request can arrive.
std::optional<asio::any_io_executor> generatorLoop;

Pacer& pacerOf(const asio::any_io_executor& ex) {
  return asio::use_service<Pacer>(asio::query(ex, asio::execution::context));
}

FastSettings readSettings() {
  return withState([](const SimState& s) { return FastSettings{s.simFast, s.simMultiplier}; });
}

void noteActed(GeneratorWatch* watch, Generator g) {
  if (watch) watch->acted(g);
}

asio::awaitable<void> telemetryLoop(GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Pacer& pace = pacerOf(ex);
  for (;;) {
    // The probe moves on for the period slept: the new one when a speed change cut it short.
    const auto d = co_await pace.sleep(timer, Scaling::fastMode, 2s, scaledPeriod(2s));
    auto payload = withState([&](SimState& s) { return healthStep(s, d); });
    publish("HEALTH", std::move(payload));
    noteActed(watch, Generator::health);
  }
}

asio::awaitable<void> attitudeLoop(GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Pacer& pace = pacerOf(ex);
  Attitude attitude;
  for (;;) {
    co_await pace.sleep(timer, Scaling::fastMode, 700ms, scaledPeriod(700ms));
    const double r1 = randomFloat();
    const double r2 = randomFloat();
    const double r3 = randomFloat();
    publish("ATTITUDE", attitudeStep(attitude, r1, r2, r3, readMultiplier()));
    noteActed(watch, Generator::attitude);
  }
}

asio::awaitable<void> scheduleScrub() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(3s);  // never scaled, so never cut short either
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  publish("AUTOCORRECT", autocorrectPayload());
}

asio::awaitable<void> cosmicEventLoop(GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Pacer& pace = pacerOf(ex);
  for (;;) {
    const auto base =
        std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(randomInt(16) + 5));
    co_await pace.sleep(timer, Scaling::fastMode, base, scaledPeriod(base));
    if (randomInt(10) != 0) {
      publish("SPACE_WEATHER", spaceWeatherPayload(randomFloat()));
    } else {
      publish("COSMIC_RAY_SPIKE", spikePayload(randomInt(450)));
      asio::co_spawn(ex, scheduleScrub(), asio::detached);
    }
    noteActed(watch, Generator::cosmic);
  }
}

asio::awaitable<void> rtgDecayLoop(GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Pacer& pace = pacerOf(ex);
  for (;;) {
    co_await pace.sleep(timer, Scaling::always, 86400s, decayPeriod(readMultiplier()));
    withState(decayStep);
    noteActed(watch, Generator::decay);
  }
}

}  // namespace

void startGenerators(const asio::any_io_executor& ex, GeneratorWatch* watch) {
  generatorLoop = ex;
  asio::co_spawn(ex, telemetryLoop(watch), asio::detached);
  asio::co_spawn(ex, attitudeLoop(watch), asio::detached);
  asio::co_spawn(ex, cosmicEventLoop(watch), asio::detached);
  asio::co_spawn(ex, rtgDecayLoop(watch), asio::detached);
}

void generatorsFollowSpeed() {
  if (!generatorLoop) return;
  // The settings are read when the loop gets to it, so of several changes in quick succession
  // the latest is followed whatever order the notices arrive in.
  asio::post(*generatorLoop, [] { pacerOf(*generatorLoop).follow(readSettings()); });
}

}  // namespace orvanel
