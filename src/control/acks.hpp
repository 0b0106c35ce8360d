#pragma once
// The acknowledgement schedule: commands accepted but not yet acknowledged, their bounds, and
// how a speed change reaches them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/state.hpp"
#include "telemetry/record.hpp"

namespace orvanel {

// The CMD_ACK payload after a wait of delay.
Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay);

// Commands accepted but not yet acknowledged, at most, in count and in bytes. With a tiny
// multiplier an acknowledgement waits practically forever until the speed changes, so without
// a bound a client could grow the process without limit; beyond either bound a command is
// refused with 503 and changes nothing. The count is what ordinary commands meet; the bytes
// keep the cap's memory bounded whatever the texts (with operation and body at their limit of
// 256 bytes each, about 6,700 fit).
inline constexpr std::size_t kMaxPendingAcks = 10'000;
inline constexpr std::size_t kMaxPendingAckBytes = 4 * 1024 * 1024;

// What one pending acknowledgement counts against the byte bound: its texts and its entry.
std::size_t ackCharge(std::string_view op, std::string_view body);

// Places under a count and a byte bound, taken and given back from any thread.
class AckBudget {
 public:
  constexpr AckBudget(std::size_t maxCount, std::size_t maxBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}
  // Takes a place of `bytes`; false, taking nothing, when either bound would be passed.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const std::size_t maxCount_;
  const std::size_t maxBytes_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> bytes_{0};
};

// One place under an AckBudget, given back when the acknowledgement is published or abandoned
// (its loop destroyed, or the handler that would have scheduled it dropped). Only tryReserve
// makes one holding a place, so a place exists exactly while it is reserved.
class AckPlace {
 public:
  // A place for the acknowledgement of op and body; nothing when the bounds are reached.
  static std::optional<AckPlace> tryReserve(AckBudget& budget, std::string_view op,
                                            std::string_view body);
  AckPlace(AckPlace&& o) noexcept;
  AckPlace& operator=(AckPlace&& o) noexcept;
  ~AckPlace() { release(); }

 private:
  AckPlace(AckBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  void release();
  AckBudget* budget_;
  std::size_t bytes_;  // 0: moved from
};

class AckSchedule;
class Simulation;

// What one Acks shares with the loops' schedules, which may outlive it: its simulation, its
// bounds and the schedules that hold (or held) its acknowledgements, so that a speed change
// reaches them all. A schedule joins when it takes the owner's first acknowledgement and leaves
// when its loop shuts down; a notice is posted to its loop under the lock, so never to a loop
// already gone. The simulation must outlive every loop.
struct AckOwner {
  explicit AckOwner(Simulation& s) : sim(s) {}
  Simulation& sim;
  AckBudget budget{kMaxPendingAcks, kMaxPendingAckBytes};
  std::mutex registryLock;
  std::vector<AckSchedule*> registry;
};

// The acknowledgements of one simulation's commands. Each is scheduled on the event loop that
// took the command (a per-loop schedule, so that a command's entry is allocated and freed on
// one thread), or on a fallback loop for a command taken off every loop (tests call the
// handlers directly).
class Acks {
 public:
  Acks(Simulation& sim, boost::asio::any_io_executor fallback)
      : owner_(std::make_shared<AckOwner>(sim)), fallback_(std::move(fallback)) {}
  Acks(const Acks&) = delete;
  Acks& operator=(const Acks&) = delete;

  std::optional<AckPlace> tryReserve(std::string_view op, std::string_view body) {
    return AckPlace::tryReserve(owner_->budget, op, body);
  }

  // Starts the acknowledgement of a command taken now with the draw r (uniform in [0, 1)) at
  // multiplier mul, on loop (null: the fallback loop). It is published after ackDelay(r, mul),
  // or sooner if the speed rises meanwhile.
  void schedule(boost::asio::io_context* loop, AckPlace place, std::string op, std::string body,
                double r, double mul);

  // After a change of the multiplier (from any thread): every pending acknowledgement becomes
  // due no later than its delay at the new multiplier, counted from when it was taken.
  void followSpeed();

  std::size_t pending() const { return owner_->budget.count(); }
  std::size_t pendingBytes() const { return owner_->budget.bytes(); }

 private:
  const std::shared_ptr<AckOwner> owner_;
  const boost::asio::any_io_executor fallback_;
};

}  // namespace orvanel
