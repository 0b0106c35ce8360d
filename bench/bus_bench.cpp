// Microbenchmarks of the bus: encoding a record, and publishing one record to N subscribers
// (the offer to every queue plus the consumers' take), without any network I/O.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/bus.hpp"

namespace {

using namespace orvanel;

Telemetry healthRecord(std::uint64_t seq) {
  return Telemetry{seq,
                   "HEALTH",
                   1700000000000,
                   {{"distance_km", std::string("2.400e+10")},
                    {"dsn", std::string("DSS-14 (Goldstone)")},
                    {"last_cmd", std::string("SET_MODE SAFE")},
                    {"light_time_s", 80055.81},
                    {"mode", std::string("NOMINAL")},
                    {"rtg_w", 469.99},
                    {"sim_speed", 1.0}}};
}

void encodeHealthFrame(benchmark::State& state) {
  const auto t = healthRecord(12345);
  for (auto _ : state) benchmark::DoNotOptimize(encodeFrame(t));
}
BENCHMARK(encodeHealthFrame);

// One publication offered to N subscribers, each of which then takes what it was given.
void publishToSubscribers(benchmark::State& state) {
  resetWindow();
  std::vector<std::shared_ptr<SseClient>> subs;
  int woken = 0;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(subscribe([&woken] { ++woken; }));
  std::uint64_t seq = 1;
  for (auto _ : state) {
    for (auto& s : subs) s->prepareToWait();
    pushTLM(Telemetry{
        seq++, "ATTITUDE", 1700000000000, {{"pitch", 0.001}, {"roll", 0.01}, {"yaw", -0.2}}});
    for (auto& s : subs) {
      benchmark::DoNotOptimize(s->peek(0).frame.data());
      s->consume(s->pending());
    }
  }
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  for (auto& s : subs) unsubscribe(s);
  resetWindow();
  benchmark::DoNotOptimize(woken);
}
BENCHMARK(publishToSubscribers)->Arg(1)->Arg(200)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
