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

#include "net/loop_service.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "sim/state.hpp"

namespace orvanel {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

struct PendingAck {
  SteadyTime due;
  SteadyTime taken;
  double r;  // the draw that fixes the delay at any multiplier
  std::string op;
  std::string body;
  AckPlace place;
  std::shared_ptr<AckOwner> owner;  // whose simulation it is published to
};

// The acknowledgement tasks of one event loop: their due times in a heap under one timer. A
// command then costs a heap entry rather than a coroutine and a timer of its own, and all of it
// is allocated and freed on the loop that took the command. Every member is used on that loop's
// thread only; other threads reach it through its executor, under the registry locks of its
// owners. One schedule serves every Acks that schedules on its loop; each entry names its owner.
class AckSchedule : public LoopService<AckSchedule> {
 public:
  explicit AckSchedule(asio::execution_context& ctx)
      : LoopService(ctx), phase_(std::chrono::microseconds(nextPhase_.fetch_add(1) % 4 * 250)) {}

  void add(PendingAck ack, double mul) {
    AckOwner& owner = *ack.owner;
    if (std::none_of(owners_.begin(), owners_.end(),
                     [&](const auto& o) { return o.get() == &owner; })) {
      std::lock_guard lock(owner.registryLock);
      owner.registry.push_back(this);
      owners_.push_back(ack.owner);
    }
    // A change that came after the command read the multiplier, but whose notice this loop may
    // never get (this schedule had not joined yet) or got first (a command posted from off the
    // pool), is caught here.
    const double now = owner.sim.multiplier();
    if (now > mul) {
      ack.due = ackDueAfterChange(ack.due, ack.taken, ack.r, now, Clock::now());
      mul = now;
    }
    double& followed = followedBy(&owner);
    followed = std::min(followed, mul);
    heap_.push_back(std::move(ack));
    std::push_heap(heap_.begin(), heap_.end(), later);
    // Only a new earliest entry moves the timer; the others wait their turn in the heap.
    if (tick(heap_.front().due) < armedFor_) arm();
  }

  // owner's multiplier is now mul: each of its entries becomes due no later than its delay at mul.
  void follow(const AckOwner* owner, double mul) {
    // Each entry is already due no later than its delay at the multiplier followed, and so at
    // any slower multiplier: only a faster one can move anything.
    double& followed = followedBy(owner);
    if (!(mul > followed)) return;
    const auto now = Clock::now();
    for (auto& a : heap_)
      if (a.owner.get() == owner) a.due = ackDueAfterChange(a.due, a.taken, a.r, mul, now);
    followed = mul;
    std::make_heap(heap_.begin(), heap_.end(), later);
    if (tick(heap_.front().due) < armedFor_) arm();
  }

  using LoopService::executor;  // for the owners' speed changes, from any thread

 private:
  double& followedBy(const AckOwner* owner) {
    for (auto& [o, mul] : followed_)
      if (o == owner) return mul;
    return followed_.emplace_back(owner, kNone).second;
  }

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
      ack.owner->sim.publish(record_type::kCmdAck,
                             cmdAckPayload(ack.op, ack.body, ack.due - ack.taken));
    }
    if (heap_.empty()) {
      for (auto& f : followed_) f.second = kNone;
    } else {
      arm();
    }
  }

  void shutdown() override {
    for (const auto& owner : owners_) {
      std::lock_guard lock(owner->registryLock);
      std::erase(owner->registry, this);
    }
    owners_.clear();
    heap_.clear();
    LoopService::shutdown();
  }

  static constexpr double kNone = std::numeric_limits<double>::infinity();
  static inline std::atomic<unsigned> nextPhase_{0};
  const Clock::duration phase_;
  std::vector<std::shared_ptr<AckOwner>> owners_;  // whose registries list this schedule
  std::vector<PendingAck> heap_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  // Per owner: each of its entries is due no later than its delay at this multiplier.
  std::vector<std::pair<const AckOwner*, double>> followed_;
};

Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay) {
  return {
      {"cmd", std::string(op)},
      {"body", std::string(body)},
      {"delay", roundToPlaces(toSeconds(delay), 2)},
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

std::optional<AckPlace> AckPlace::tryReserve(AckBudget& budget, std::string_view op,
                                             std::string_view body) {
  const auto bytes = ackCharge(op, body);
  if (!budget.reserve(bytes)) return std::nullopt;
  return AckPlace(budget, bytes);
}

AckPlace::AckPlace(AckPlace&& o) noexcept
    : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}

AckPlace& AckPlace::operator=(AckPlace&& o) noexcept {
  release();
  budget_ = o.budget_;
  bytes_ = std::exchange(o.bytes_, 0);
  return *this;
}

void AckPlace::release() {
  if (const auto b = std::exchange(bytes_, 0)) budget_->release(b);
}

void Acks::schedule(asio::io_context* loop, AckPlace place, std::string op, std::string body,
                    double r, double mul) {
  const auto taken = Clock::now();
  // Stored at their length: the byte bound counts what they hold.
  op.shrink_to_fit();
  body.shrink_to_fit();
  PendingAck ack{addSaturated(taken, ackDelay(r, mul)),
                 taken,
                 r,
                 std::move(op),
                 std::move(body),
                 std::move(place),
                 owner_};
  if (loop) {
    asio::use_service<AckSchedule>(*loop).add(std::move(ack), mul);
    return;
  }
  asio::post(fallback_, [ack = std::move(ack), mul, ex = fallback_]() mutable {
    auto& ctx = asio::query(ex, asio::execution::context);
    asio::use_service<AckSchedule>(ctx).add(std::move(ack), mul);
  });
}

void Acks::followSpeed() {
  std::lock_guard lock(owner_->registryLock);
  for (AckSchedule* s : owner_->registry) {
    // The multiplier is read when the loop gets to it: of several changes in quick succession
    // the latest is followed.
    asio::post(s->executor(),
               [s, owner = owner_] { s->follow(owner.get(), owner->sim.multiplier()); });
  }
}

}  // namespace orvanel
