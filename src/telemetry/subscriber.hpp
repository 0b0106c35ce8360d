#pragma once
// One live subscriber of a bus: a bounded queue of published records, filled by the bus and
// drained by whoever writes them out (an event stream, a test). It knows nothing of HTTP.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "telemetry/record_pool.hpp"

namespace orvanel {

// One live subscriber: a bounded first-in first-out queue of records.
//
// A subscriber either takes the frames with ids or the plain ones. One with ids is never left
// with a silent gap: the first record its queue refuses marks it overflowed, it takes no record
// after that, and its stream is to end once it has written those it holds, so that its client
// reconnects and resumes from the window. One without ids just misses what did not fit.
//
// The queue is bounded twice: at kCapacity records, and at a number of frame bytes (the hold
// limit) that counts the subscriber's replay of the window as well, so that a subscriber that
// stops taking records holds a known amount of memory however large the records are. A record
// that does not fit either bound is dropped for this subscriber only.
//
// The producer side (offer) only ever runs under the bus lock, so the queue has a single
// producer and a single consumer and needs no lock of its own.
class Subscriber {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kNoHoldLimit = static_cast<std::size_t>(-1);

  // pool: where the records offered to it live (the bus's).
  Subscriber(const RecordPool& pool, std::function<void()> wake,
             std::size_t holdLimit = kNoHoldLimit, bool ids = false)
      : holdLimit_(holdLimit), ids_(ids), pool_(pool), wake_(std::move(wake)) {}
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The frame this subscriber is sent for r.
  std::string_view frameOf(const PublishedRecord& r) const noexcept {
    return ids_ ? std::string_view(r.idFrame) : r.frame;
  }
  // A subscriber with ids whose queue refused a record; what it holds is all it will get.
  // Reaching it wakes the consumer, busy or idle, like the hold limit.
  bool overflowed() const noexcept { return overflowed_.load(std::memory_order_acquire); }

  // Consumer side: records waiting, oldest first.
  std::size_t pending() const noexcept;
  const PublishedRecord& peek(std::size_t i) const noexcept;
  // Discards the n oldest records (after they have been written).
  void consume(std::size_t n) noexcept;

  // Consumer side, before it waits: marks the consumer idle so that the next offer wakes it.
  // Returns false, and stays busy, when records are already waiting.
  bool prepareToWait() noexcept;

  // Records dropped because the queue was full, in records or in bytes.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Consumer side: frame bytes held, the replay not yet written plus the queued records.
  std::size_t heldBytes() const noexcept;
  // Consumer side: the replay is written (or given up); its bytes no longer count.
  void replayDone() noexcept;
  // Consumer side: whether a record was dropped for lack of bytes since the last clear, i.e.
  // the subscriber has been at its hold limit. Reaching it wakes the consumer, busy or idle.
  bool atHoldLimit() const noexcept { return atHoldLimit_.load(std::memory_order_relaxed); }
  void clearAtHoldLimit() noexcept {
    // Written only when set: the flag shares the producer's cache line.
    if (atHoldLimit_.load(std::memory_order_relaxed))
      atHoldLimit_.store(false, std::memory_order_relaxed);
  }

 private:
  friend class Bus;

  enum class Offer : std::uint8_t {
    taken,
    refused,     // dropped for this subscriber
    overflowed,  // refused, and with that a subscriber with ids has just overflowed
  };
  // Producer side, under the bus lock: appends r unless the queue is full. The caller has
  // already counted the queue's reference to r and takes it back unless it was taken.
  Offer offer(const PublishedRecord* r) noexcept;
  Offer refuse() noexcept;   // producer: r did not fit
  bool takeIdle() noexcept;  // producer: true once per idle period

  // What the producer touches on every publication comes first, and what the consumer writes
  // comes 64 bytes later, so the two never share a cache line; no alignment beyond malloc's is
  // asked for, which would cost padding in every subscriber. Bytes are counted as running
  // totals on each side, like the positions: what is held is bytesIn_ - bytesOut_.
  std::atomic<std::uint32_t> head_{0};     // written by the producer
  std::uint32_t tailSeen_ = 0;             // producer's last look at tail_
  std::atomic<std::uint64_t> bytesIn_{0};  // written by the producer; starts at the replay's
  std::uint64_t bytesOutSeen_ = 0;         // producer's last look at bytesOut_
  const std::size_t holdLimit_;
  const bool ids_;
  bool limitNews_ = false;  // the consumer is to be woken: it has just reached its limit
  std::atomic<bool> idle_{false};
  std::atomic<bool> atHoldLimit_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::size_t index_ = 0;  // position in the subscriber set
  const RecordPool& pool_;
  std::function<void()> wake_;
  std::atomic<std::uint32_t> tail_{0};      // written by the consumer
  std::atomic<std::uint64_t> bytesOut_{0};  // written by the consumer
  std::size_t replayBytes_ = 0;
  std::array<std::uint32_t, kCapacity> slots_{};  // record handles
};

}  // namespace orvanel
