#pragma once
// The telemetry bus: sequence numbers, the clock, the window of recent records and the live
// subscribers. Records are encoded once here, at publication, and shared read-only by the
// window and every subscriber queue. Nothing here knows about HTTP.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/record.hpp"

namespace orvanel {

class Metrics;

// A published record with its Server-Sent Events frames, immutable once published. Records live
// in a pool of their own, where a 32-bit handle names each one: a subscriber's queue of 256
// then costs 1 KiB instead of 2, which is most of what an idle stream costs.
//
// Both frames live in one buffer: a stream that asked for ids is sent all of it, any other the
// part after the id line, so neither form is ever encoded per client.
struct PublishedRecord {
  Telemetry record;
  std::string idFrame;     // "id: <run>-<seq>\n" + frame
  std::string_view frame;  // "data: " + JSON + "\n\n", within idFrame
  mutable std::atomic<std::uint32_t> refs{0};
  std::uint32_t handle = 0;
};

// A new record in the pool, with no references yet; and back to the pool.
PublishedRecord* allocateRecord();
void freeRecord(const PublishedRecord* p) noexcept;
// The record a handle names; valid while the record is referenced.
const PublishedRecord& recordAt(std::uint32_t handle) noexcept;

// Shared ownership of a published record; one pointer wide.
class RecordRef {
 public:
  RecordRef() = default;
  explicit RecordRef(const PublishedRecord* p) noexcept : p_(p) { retain(); }
  RecordRef(const RecordRef& o) noexcept : p_(o.p_) { retain(); }
  RecordRef(RecordRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  RecordRef& operator=(RecordRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RecordRef() { release(p_); }

  const PublishedRecord* get() const noexcept { return p_; }
  const PublishedRecord* operator->() const noexcept { return p_; }
  const PublishedRecord& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Raw reference counting for containers that store bare pointers or handles.
  static void retainRaw(const PublishedRecord* p) noexcept {
    p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const PublishedRecord* p) noexcept {
    if (p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeRecord(p);
  }

 private:
  void retain() const noexcept {
    if (p_) retainRaw(p_);
  }
  const PublishedRecord* p_ = nullptr;
};

struct Subscription;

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
class SseClient {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kNoHoldLimit = static_cast<std::size_t>(-1);

  explicit SseClient(std::function<void()> wake, std::size_t holdLimit = kNoHoldLimit,
                     bool ids = false)
      : holdLimit_(holdLimit), ids_(ids), wake_(std::move(wake)) {}
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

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
  friend void pushTLM(Telemetry t);
  friend std::shared_ptr<SseClient> subscribe(std::function<void()> wake, std::size_t holdLimit);
  friend Subscription subscribeWithWindow(std::function<void()> wake, std::size_t holdLimit,
                                          bool ids);
  friend void narrowReplay(Subscription& s, std::size_t from);
  friend void unsubscribe(const std::shared_ptr<SseClient>& c);

  // Producer side, under the bus lock: appends r unless the queue is full. The caller has
  // already counted the queue's reference to r and takes it back when this returns false.
  bool offer(const PublishedRecord* r) noexcept;
  void refuse() noexcept;    // producer: r did not fit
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
  std::function<void()> wake_;
  std::atomic<std::uint32_t> tail_{0};      // written by the consumer
  std::atomic<std::uint64_t> bytesOut_{0};  // written by the consumer
  std::size_t replayBytes_ = 0;
  std::array<std::uint32_t, kCapacity> slots_{};  // record handles
};

inline constexpr std::size_t kWindowCapacity = 512;

// The number the next publication will carry, unless another comes first. Publication itself
// numbers each record (see pushTLM); the first of a run is 1.
std::uint64_t nextSeq();

// Wall-clock milliseconds since the Unix epoch.
std::int64_t nowMs();

// Publishes a record: numbers it, appends it to the window, then offers it to every subscriber
// without waiting. Idle subscribers are woken through their wake function, outside every lock.
//
// The record's Seq is replaced by the next sequence number, taken under the bus lock together
// with the window append and the offers. Records therefore enter the window and every queue in
// number order, whichever threads publish them. The frame is encoded before the lock, with room
// for the number, which is written in under it.
void pushTLM(Telemetry t);

// A new subscriber that receives every record published from now on. wake is called (from
// the publishing thread, holding no lock) when a record arrives for an idle subscriber.
std::shared_ptr<SseClient> subscribe(std::function<void()> wake = {},
                                     std::size_t holdLimit = SseClient::kNoHoldLimit);
void unsubscribe(const std::shared_ptr<SseClient>& c);

// The window, oldest first.
std::vector<RecordRef> snapshotWindow();

// The window as one immutable block: its records, oldest first, and the size of their frames.
// Every caller between two publications shares the same block, and the frames themselves are
// those of the records, shared with the window and every queue: a crowd of clients arriving at
// once costs one list of references, and no client ever copies a frame.
struct WindowImage {
  std::vector<RecordRef> records;
  std::size_t bytes = 0;    // of all the frames
  std::size_t idBytes = 0;  // of all the frames with ids
  // The number of the newest record published when the image was taken, also when the window
  // is empty: the records are numbered up to it, without a gap.
  std::uint64_t lastSeq = 0;
};
std::shared_ptr<const WindowImage> windowImage();

// A subscriber together with the window as it stood when it joined, taken under the same lock:
// the window holds every record up to some number and the queue receives every record after
// it, so a client that replays the one and then drains the other sees each record once.
struct Subscription {
  std::shared_ptr<SseClient> client;
  // What to replay: the window (the shared image), or, when its frames exceed the hold limit
  // (only records far larger than usual do that), the newest of its records that fit. Its
  // bytes count as held until client->replayDone().
  std::shared_ptr<const WindowImage> window;
};
// ids: the subscriber takes the frames with ids (SseClient::frameOf), and its bytes count so.
Subscription subscribeWithWindow(std::function<void()> wake, std::size_t holdLimit,
                                 bool ids = false);

// Consumer side, before the replay is written: replays only the records of s.window from index
// `from` on (none when from is past the end); those left out no longer count as held.
void narrowReplay(Subscription& s, std::size_t from);

// Empties the window.
void resetWindow();

// Counts every later publication, by type, and the subscribers it was dropped for, in
// metrics (null: in none). Called by the entry point before anything is published.
void observePublications(Metrics* metrics);

std::size_t subscriberCount();

// The run that every record's id names (the process's run token).
const std::string& currentRun();

// Losses since the process started, for a metrics endpoint to read.
struct LossCounts {
  // Records refused by the full queue of a subscriber without ids: its client never sees them.
  std::uint64_t plainRecordsDropped = 0;
  // Subscribers with ids whose queue overflowed; their streams end and their clients resume.
  std::uint64_t idQueuesOverflowed = 0;
};
LossCounts lossCounts();

}  // namespace orvanel
