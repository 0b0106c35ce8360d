#pragma once
// The acknowledgement schedule: commands accepted but not yet acknowledged, their bounds, and
// how a speed change reaches them.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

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

// One place under the process's bounds, given back when the acknowledgement is published or
// abandoned (its loop destroyed, or the handler that would have scheduled it dropped).
class AckPlace {
 public:
  AckPlace() = default;
  AckPlace(AckPlace&& o) noexcept;
  AckPlace& operator=(AckPlace&& o) noexcept;
  ~AckPlace() { release(); }
  explicit operator bool() const { return bytes_ != 0; }

 private:
  friend AckPlace reserveAck(std::string_view op, std::string_view body);
  explicit AckPlace(std::size_t bytes) : bytes_(bytes) {}
  void release();
  std::size_t bytes_ = 0;  // 0: holds no place
};

// A place for the acknowledgement of op and body; empty when the bounds are reached.
AckPlace reserveAck(std::string_view op, std::string_view body);

// Starts the acknowledgement of a command taken now with the draw r (uniform in [0, 1)) at
// multiplier mul: on the caller's event loop when it runs one, else on the loop given to
// initAcks. It is published after ackDelay(r, mul), or sooner if the speed rises meanwhile.
void scheduleAck(AckPlace place, std::string op, std::string body, double r, double mul);

// After a change of the multiplier (from any thread): every loop's pending acknowledgements
// become due no later than their delay at the new multiplier, counted from when each was taken.
void acksFollowSpeed();

// Acknowledgements of commands taken on a thread that runs no loop of IoPool wait on ex.
void initAcks(const boost::asio::any_io_executor& ex);

std::size_t pendingAcks();
std::size_t pendingAckBytes();

}  // namespace orvanel
