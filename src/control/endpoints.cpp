#include "control/endpoints.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

#include "control/decode.hpp"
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

asio::awaitable<void> ackCommand(std::string op, std::string body) {
  struct Release {
    ~Release() { ackCount.fetch_sub(1, std::memory_order_relaxed); }
  } release;
  const double mult = readMultiplier();
  const auto delay = ackDelay(randomFloat(), mult);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  publish("CMD_ACK", cmdAckPayload(op, body, delay));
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
  asio::co_spawn(*ackExecutor, ackCommand(std::move(cmd->Op), std::move(cmd->Body)),
                 asio::detached);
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
