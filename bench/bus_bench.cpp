// Microbenchmarks of the bus: encoding a record, and publishing one record to N subscribers
// (the offer to every queue plus the consumers' take), without any network I/O; and what a
// record in the window costs in memory.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/bus.hpp"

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
  for (auto _ : state) benchmark::DoNotOptimize(FrameDraft(t).number(t.Seq));
}
BENCHMARK(encodeHealthFrame);

// The frame as publication makes it: one buffer with the id line in front.
void encodeHealthFrameWithId(benchmark::State& state) {
  const auto t = healthRecord(12345);
  for (auto _ : state) benchmark::DoNotOptimize(FrameDraft(t).numberWithId(t.Seq, "abcdefghijklm"));
}
BENCHMARK(encodeHealthFrameWithId);

// Memory of a record in the window, per record of a full window of the simulation's usual mix
// (two attitude readings to one health report): the record's own block in the pool, and the
// heap block holding its frames (with the id line), against the block its frame alone took
// before frames carried ids (a draft of 192 bytes reserved, 33 of them room for the head, grown
// as a string grows).
void windowRecordBytes(benchmark::State& state) {
  Bus bus("bench");
  for (std::uint64_t i = 0; i < kWindowCapacity; ++i)
    bus.publish(i % 3 == 0 ? healthRecord(0)
                           : Telemetry{0,
                                       "ATTITUDE",
                                       1700000000000,
                                       {{"pitch", -0.00412}, {"roll", 0.01}, {"yaw", 0.0031}}});
  const auto window = bus.windowImage();
  const auto blockBefore = [](const PublishedRecord& r) {
    const auto head = 13 + std::to_string(r.record.Seq).size();  // "data: {"seq":" and number
    std::string draft;
    draft.reserve(192);
    draft.resize(33);
    for (std::size_t left = r.frame.size() - head; left > 0;) {
      const auto piece = std::min<std::size_t>(left, 8);
      draft.append(piece, 'x');
      left -= piece;
    }
    return malloc_usable_size(draft.data());
  };
  double now = 0, before = 0, idLine = 0;
  for (auto _ : state) {
    now = before = idLine = 0;
    for (const auto& r : window->records) {
      now += static_cast<double>(malloc_usable_size(const_cast<char*>(r->idFrame.data())));
      before += static_cast<double>(blockBefore(*r));
      idLine += static_cast<double>(r->idFrame.size() - r->frame.size());
    }
  }
  const auto n = static_cast<double>(window->records.size());
  state.counters["record_block_B"] = sizeof(PublishedRecord);
  state.counters["frames_heap_B"] = now / n;
  state.counters["frame_heap_before_B"] = before / n;
  state.counters["id_line_B"] = idLine / n;
}
BENCHMARK(windowRecordBytes)->Iterations(1);

// One publication offered to N subscribers, each of which then takes what it was given.
void publishToSubscribers(benchmark::State& state) {
  Bus bus("bench");
  std::vector<std::shared_ptr<Subscriber>> subs;
  int woken = 0;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe([&woken] { ++woken; }));
  std::uint64_t seq = 1;
  for (auto _ : state) {
    for (auto& s : subs) s->prepareToWait();
    bus.publish(Telemetry{
        seq++, "ATTITUDE", 1700000000000, {{"pitch", 0.001}, {"roll", 0.01}, {"yaw", -0.2}}});
    for (auto& s : subs) {
      benchmark::DoNotOptimize(s->peek(0).frame.data());
      s->consume(s->pending());
    }
  }
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  for (auto& s : subs) bus.unsubscribe(s);
  benchmark::DoNotOptimize(woken);
}
BENCHMARK(publishToSubscribers)->Arg(1)->Arg(200)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
