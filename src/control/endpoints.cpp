#include "control/endpoints.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "control/decode.hpp"
#include "core/http_server.hpp"
#include "core/json_text.hpp"
#include "sim/random.hpp"
#include "sim/steps.hpp"

namespace orvanel {

namespace asio = boost::asio;

namespace {

// Written once before any request can arrive, read by every command.
std::optional<asio::any_io_executor> ackExecutor;
std::atomic<std::size_t> ackCount{0};

// Takes a place for one more pending acknowledgement; false when the bound is reached.
bool reserveAck() {
  if (ackCount.fetch_add(1, std::memory_order_relaxed) < kMaxPendingAcks) return true;
  ackCount.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

using Clock = std::chrono::steady_clock;

// One place under the bound, given back when the acknowledgement is published or abandoned
// (its loop destroyed, or the handler that would have scheduled it dropped).
class AckPlace {
 public:
  AckPlace() = default;
  AckPlace(AckPlace&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  AckPlace& operator=(AckPlace&& o) noexcept {
    release();
    held_ = std::exchange(o.held_, false);
    return *this;
  }
  ~AckPlace() { release(); }

 private:
  void release() {
    if (std::exchange(held_, false)) ackCount.fetch_sub(1, std::memory_order_relaxed);
  }
  bool held_ = true;
};

struct PendingAck {
  Clock::time_point due;
  nanoseconds delay;
  std::string op;
  std::string body;
  AckPlace place;
};

// The acknowledgement tasks of one event loop: their due times in a heap under one timer. A
// command then costs a heap entry rather than a coroutine and a timer of its own, and all of it
// is allocated and freed on the loop that took the command.
class AckSchedule : public asio::execution_context::service {
 public:
  using key_type = AckSchedule;
  static inline asio::execution_context::id id;

  explicit AckSchedule(asio::execution_context& ctx)
      : service(ctx), phase_(std::chrono::microseconds(nextPhase_.fetch_add(1) % 4 * 250)) {}

  // On the loop's thread.
  void add(const asio::any_io_executor& ex, PendingAck ack) {
    if (!timer_) timer_.emplace(ex);
    heap_.push_back(std::move(ack));
    std::push_heap(heap_.begin(), heap_.end(), later);
    // Only a new earliest entry moves the timer; the others wait their turn in the heap.
    if (tick(heap_.front().due) < armedFor_) arm();
  }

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
      publish("CMD_ACK", cmdAckPayload(ack.op, ack.body, ack.delay));
    }
    if (!heap_.empty()) arm();
  }

  void shutdown() override {
    heap_.clear();
    timer_.reset();
  }

  static inline std::atomic<unsigned> nextPhase_{0};
  const Clock::duration phase_;
  std::vector<PendingAck> heap_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
};

// Now plus d, held at the end of time rather than overflowing (a delay can be 292 years).
Clock::time_point dueAfter(nanoseconds d) {
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Starts the acknowledgement task of a command: on the caller's event loop when it runs one,
// else on the loop given to initControl.
void scheduleAck(PendingAck ack) {
  if (auto* loop = currentLoop()) {
    asio::use_service<AckSchedule>(*loop).add(loop->get_executor(), std::move(ack));
    return;
  }
  asio::post(*ackExecutor, [ack = std::move(ack)]() mutable {
    auto& ctx = asio::query(*ackExecutor, asio::execution::context);
    asio::use_service<AckSchedule>(ctx).add(*ackExecutor, std::move(ack));
  });
}

}  // namespace

void initControl(const asio::any_io_executor& ex) {
  ackExecutor = ex;
}

std::size_t pendingAcks() {
  return ackCount.load(std::memory_order_relaxed);
}

Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay) {
  return {
      {"cmd", std::string(op)},
      {"body", std::string(body)},
      {"delay", round(toSeconds(delay), 2)},
      {"result", std::string("ACK")},
  };
}

std::string fastReplyBody(const FastSettings& settings) {
  std::string out = settings.fast ? R"({"fast":true,"mul":)" : R"({"fast":false,"mul":)";
  appendJsonNumber(out, settings.multiplier);  // always finite: the decoder admits no other
  out.append(",\"ok\":true}\n");
  return out;
}

HttpReply handleCmd(const HttpRequest& request) {
  if (request.method != "POST") return errorReply(405, "POST required");
  auto cmd = decodeCmdRequest(request.body);
  if (!cmd) return errorReply(400, "bad json");
  if (!reserveAck()) return errorReply(503, "too many pending commands");
  recordCommand(cmd->Op, cmd->Body);
  // The delay is fixed now, from the multiplier in force when the command arrives.
  const auto delay = ackDelay(randomFloat(), readMultiplier());
  scheduleAck({dueAfter(delay), delay, std::move(cmd->Op), std::move(cmd->Body), AckPlace{}});
  return HttpReply{200, "application/json", "{\"queued\":true}\n", {}};
}

HttpReply handleFastToggle(const HttpRequest& request) {
  if (request.method != "POST") return errorReply(405, "POST only");
  const auto fast = decodeFastRequest(request.body);
  if (!fast) return errorReply(400, "bad json");
  return HttpReply{
      200, "text/plain; charset=utf-8", fastReplyBody(applyFastToggle(fast->Fast, fast->Mul)), {}};
}

}  // namespace orvanel
