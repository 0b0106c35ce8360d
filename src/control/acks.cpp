#include "control/acks.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/loop_pool.hpp"
#include "sim/state.hpp"
#include "sim/steps.hpp"

namespace orvanel {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constinit AckBudget ackBudget{kMaxPendingAcks, kMaxPendingAckBytes};

// Written once before any request can arrive, read by every command taken off the pool.
std::optional<asio::any_io_executor> ackExecutor;

struct PendingAck {
  SteadyTime due;
  SteadyTime taken;
  double r;  // the draw that fixes the delay at any multiplier
  std::string op;
  std::string body;
  AckPlace place;
};

class AckSchedule;

// Every loop's schedule, so that a speed change reaches them all. A schedule joins when it
// takes its first acknowledgement and leaves when its loop shuts down; a notice is posted to
// its loop under this lock, so never to a loop already gone.
std::mutex registryLock;
std::vector<AckSchedule*> registry;

// The acknowledgement tasks of one event loop: their due times in a heap under one timer. A
// command then costs a heap entry rather than a coroutine and a timer of its own, and all of it
// is allocated and freed on the loop that took the command. Every member is used on that loop's
// thread only, ex_ also under registryLock.
class AckSchedule : public asio::execution_context::service {
 public:
  using key_type = AckSchedule;
  static inline asio::execution_context::id id;

  explicit AckSchedule(asio::execution_context& ctx)
      : service(ctx), phase_(std::chrono::microseconds(nextPhase_.fetch_add(1) % 4 * 250)) {}

  void add(const asio::any_io_executor& ex, PendingAck ack, double mul) {
    if (!ex_) {
      std::lock_guard lock(registryLock);
      ex_ = ex;
      timer_.emplace(ex);
      registry.push_back(this);
    }
    // A change that came after the command read the multiplier, but whose notice this loop may
    // never get (this schedule had not joined yet) or got first (a command posted from off the
    // pool), is caught here.
    const double now = readMultiplier();
    if (now > mul) {
      ack.due = ackDueAfterChange(ack.due, ack.taken, ack.r, now, Clock::now());
      mul = now;
    }
    followed_ = std::min(followed_, mul);
    heap_.push_back(std::move(ack));
    std::push_heap(heap_.begin(), heap_.end(), later);
    // Only a new earliest entry moves the timer; the others wait their turn in the heap.
    if (tick(heap_.front().due) < armedFor_) arm();
  }

  // The multiplier is now mul: every entry becomes due no later than its delay at mul.
  void follow(double mul) {
    // Each entry is already due no later than its delay at followed_, and so at any slower
    // multiplier: only a faster one can move anything.
    if (!(mul > followed_)) return;
    const auto now = Clock::now();
    for (auto& a : heap_) a.due = ackDueAfterChange(a.due, a.taken, a.r, mul, now);
    followed_ = mul;
    std::make_heap(heap_.begin(), heap_.end(), later);
    if (tick(heap_.front().due) < armedFor_) arm();
  }

  const std::optional<asio::any_io_executor>& executor() const { return ex_; }

 private:
  static bool later(const PendingAck& a, const PendingAck& b) { return a.due > b.due; }

  // Acknowledgements go out on ticks 1 ms apart, at most 1 ms after their time, so that under a
  // stream of commands one expiry serves all that fall due within it: each expiry costs system
  // calls that on a virtual machine take microseconds. Each loop's ticks are offset from the
  // others', so that their bursts of publications do not meet on the bus's locks.
  Clock::time_point tick(Clock::time_point t) const {
    constexpr Clock::duration ms = std::chrono::milliseconds(1);
    if (t >= Clock::time_point::max() - 2 * ms) return Clock::time_point::max();
    const auto sincePhase = t.time_since_epoch() - phase_;
    return Clock::time_point(std::chrono::ceil<std::chrono::milliseconds>(sincePhase) + phase_);
  }

  void arm() {
    armedFor_ = tick(heap_.front().due);
    timer_->expires_at(armedFor_);  // cancels the wait for a later time, if any
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) fire();
    });
  }

  void fire() {
    armedFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      PendingAck ack = std::move(heap_.back());
      heap_.pop_back();
      // The delay actually waited: the one drawn, or less when a speed change shortened it.
      publish("CMD_ACK", cmdAckPayload(ack.op, ack.body, ack.due - ack.taken));
    }
    if (heap_.empty()) {
      followed_ = kNone;
    } else {
      arm();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(registryLock);
      std::erase(registry, this);
    }
    heap_.clear();
    timer_.reset();
  }

  static constexpr double kNone = std::numeric_limits<double>::infinity();
  static inline std::atomic<unsigned> nextPhase_{0};
  const Clock::duration phase_;
  std::optional<asio::any_io_executor> ex_;
  std::vector<PendingAck> heap_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  double followed_ = kNone;  // every entry is due no later than its delay at this multiplier
};

}  // namespace

Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay) {
  return {
      {"cmd", std::string(op)},
      {"body", std::string(body)},
      {"delay", round(toSeconds(delay), 2)},
      {"result", std::string("ACK")},
  };
}

std::size_t ackCharge(std::string_view op, std::string_view body) {
  return sizeof(PendingAck) + op.size() + body.size();
}

bool AckBudget::reserve(std::size_t bytes) {
  if (count_.fetch_add(1, std::memory_order_relaxed) >= maxCount_) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > maxBytes_) {
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void AckBudget::release(std::size_t bytes) {
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

AckPlace::AckPlace(AckPlace&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}

AckPlace& AckPlace::operator=(AckPlace&& o) noexcept {
  release();
  bytes_ = std::exchange(o.bytes_, 0);
  return *this;
}

void AckPlace::release() {
  if (const auto b = std::exchange(bytes_, 0)) ackBudget.release(b);
}

AckPlace reserveAck(std::string_view op, std::string_view body) {
  const auto bytes = ackCharge(op, body);
  return ackBudget.reserve(bytes) ? AckPlace(bytes) : AckPlace();
}

void scheduleAck(AckPlace place, std::string op, std::string body, double r, double mul) {
  const auto taken = Clock::now();
  // Stored at their length: the byte bound counts what they hold.
  op.shrink_to_fit();
  body.shrink_to_fit();
  PendingAck ack{addSaturated(taken, ackDelay(r, mul)),
                 taken,
                 r,
                 std::move(op),
                 std::move(body),
                 std::move(place)};
  if (auto* loop = currentLoop()) {
    asio::use_service<AckSchedule>(*loop).add(loop->get_executor(), std::move(ack), mul);
    return;
  }
  asio::post(*ackExecutor, [ack = std::move(ack), mul]() mutable {
    auto& ctx = asio::query(*ackExecutor, asio::execution::context);
    asio::use_service<AckSchedule>(ctx).add(*ackExecutor, std::move(ack), mul);
  });
}

void acksFollowSpeed() {
  std::lock_guard lock(registryLock);
  for (AckSchedule* s : registry) {
    // The multiplier is read when the loop gets to it: of several changes in quick succession
    // the latest is followed.
    asio::post(*s->executor(), [s] { s->follow(readMultiplier()); });
  }
}

void initAcks(const asio::any_io_executor& ex) {
  ackExecutor = ex;
}

std::size_t pendingAcks() {
  return ackBudget.count();
}

std::size_t pendingAckBytes() {
  return ackBudget.bytes();
}

}  // namespace orvanel
