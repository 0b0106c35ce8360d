/*
 * Runs the four generator coroutines on one executor. Each sleeps through the shared Pacer, does
 * its step or publication through the Simulation, then stamps the optional GeneratorWatch.
 * followSpeed posts Pacer::follow onto that same executor, so the Pacer is touched only from the
 * loop. It does nothing until start has stored the executor.
 */
#include "sim/generators.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sim/generator_watch.hpp"
#include "sim/pacer.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "sim/steps.hpp"

namespace orvanel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

void noteActed(GeneratorWatch* watch, Generator g) {
  if (watch) watch->acted(g);
}

asio::awaitable<void> healthLoop(Simulation& sim, Pacer& pace, GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // The probe moves on for the period slept: the new one when a speed change cut it short.
    const auto d = co_await pace.sleep(timer, Scaling::fastMode, 2s, sim.scaledPeriod(2s));
    auto payload = sim.withState([&](SimState& s) { return healthStep(s, d); });
    // Published after withState has returned, so the state lock is not held across the
    // publication.
    sim.publish(record_type::kHealth, std::move(payload));
    noteActed(watch, Generator::health);
  }
}

asio::awaitable<void> attitudeLoop(Simulation& sim, Pacer& pace, GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Attitude attitude;
  for (;;) {
    co_await pace.sleep(timer, Scaling::fastMode, 700ms, sim.scaledPeriod(700ms));
    // The draws are taken before the step, so the attitude update needs no lock; attitude lives
    // only in this coroutine's frame.
    const double r1 = sim.random().nextFloat();
    const double r2 = sim.random().nextFloat();
    const double r3 = sim.random().nextFloat();
    sim.publish(record_type::kAttitude, attitudeStep(attitude, r1, r2, r3, sim.multiplier()));
    noteActed(watch, Generator::attitude);
  }
}

asio::awaitable<void> scheduleScrub(Simulation& sim) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(3s);  // never scaled, so never cut short either
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sim.publish(record_type::kAutocorrect, autocorrectPayload());
}

asio::awaitable<void> cosmicEventLoop(Simulation& sim, Pacer& pace, GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const auto base =
        std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(sim.random().nextInt(16) + 5));
    co_await pace.sleep(timer, Scaling::fastMode, base, sim.scaledPeriod(base));
    // When nextInt(10) is 0, one draw in ten on average, the cycle produces a cosmic-ray spike
    // instead of a space weather reading.
    if (sim.random().nextInt(10) != 0) {
      sim.publish(record_type::kSpaceWeather, spaceWeatherPayload(sim.random().nextFloat()));
    } else {
      // The payload's counts come out between 50 and 499.
      sim.publish(record_type::kCosmicRaySpike, spikePayload(sim.random().nextInt(450)));
      // Detached, so several scrubs can be pending at once when spikes come within 3 s of each
      // other.
      asio::co_spawn(ex, scheduleScrub(sim), asio::detached);
    }
    noteActed(watch, Generator::cosmic);
  }
}

asio::awaitable<void> rtgDecayLoop(Simulation& sim, Pacer& pace, GeneratorWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // Scaling::always with decayPeriod: a simulated day passes every 86,400 s / multiplier, even
    // with fast mode off.
    co_await pace.sleep(timer, Scaling::always, 86400s, decayPeriod(sim.multiplier()));
    sim.withState([](SimState& s) { decayStep(s); });
    noteActed(watch, Generator::decay);
  }
}

}  // namespace

void Generators::start(const asio::any_io_executor& ex) {
  loop_ = ex;
  asio::co_spawn(ex, healthLoop(sim_, pacer_, watch_), asio::detached);
  asio::co_spawn(ex, attitudeLoop(sim_, pacer_, watch_), asio::detached);
  asio::co_spawn(ex, cosmicEventLoop(sim_, pacer_, watch_), asio::detached);
  asio::co_spawn(ex, rtgDecayLoop(sim_, pacer_, watch_), asio::detached);
}

void Generators::followSpeed() {
  if (!loop_) return;
  // The settings are read when the loop gets to it, so of several changes in quick succession
  // the latest is followed whatever order the notices arrive in.
  asio::post(loop_, [this] { pacer_.follow(sim_.settings()); });
}

}  // namespace orvanel
