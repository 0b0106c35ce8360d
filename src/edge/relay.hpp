#pragma once
// An edge's feed: the batches the record log reader hands on, published into the edge's bus as
// the origin numbered and encoded them. Where the log breaks (a new run of the origin, records
// gone from the stream before this edge read them), every open stream is told with a reset
// event and the window starts afresh, so a viewer never skips records without knowing it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "redis/sequencer.hpp"

namespace orvanel {
class Bus;
}

namespace orvanel::edge {

// The reason a reset event gives when records between two that the edge read are gone.
inline constexpr std::string_view kGapReason = "records missed";

struct RelayCounts {
  std::uint64_t records = 0;  // relayed into the bus
  std::uint64_t newRuns = 0;  // resets for a new run of the origin
  std::uint64_t gaps = 0;     // resets for records missed
  std::uint64_t missed = 0;   // seqs missing at those gaps
  std::uint64_t lastSeq = 0;  // of the newest record relayed
};

class Relay {
 public:
  explicit Relay(Bus& bus) : bus_(bus) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The reader's sink: one thread, batches in order.
  void accept(redis::LogBatch&& batch);

  // Blocks the calling thread (never an event loop) until the first batch is in, which is
  // when the window holds what the stream held, or for `most`; whether it is in.
  bool waitForFill(std::chrono::milliseconds most);

  RelayCounts counts() const;

 private:
  Bus& bus_;
  mutable std::mutex m_;
  std::condition_variable filled_;
  bool isFilled_ = false;
  RelayCounts counts_;
};

}  // namespace orvanel::edge
