#include "control/endpoints.hpp"

#include <utility>

#include "control/decode.hpp"
#include "sim/generators.hpp"
#include "sim/random.hpp"
#include "telemetry/json_text.hpp"

namespace orvanel {

void initControl(const boost::asio::any_io_executor& ex) {
  initAcks(ex);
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
  if (cmd->Op.size() > kMaxCommandText) return errorReply(400, "op too long");
  if (cmd->Body.size() > kMaxCommandText) return errorReply(400, "body too long");
  auto place = reserveAck(cmd->Op, cmd->Body);
  if (!place) return errorReply(503, "too many pending commands");
  recordCommand(cmd->Op, cmd->Body);
  // The delay is drawn now, at the multiplier in force when the command arrives; a faster one
  // set later shortens it.
  scheduleAck(std::move(place), std::move(cmd->Op), std::move(cmd->Body), randomFloat(),
              readMultiplier());
  return HttpReply{200, "application/json", "{\"queued\":true}\n", {}};
}

HttpReply handleFastToggle(const HttpRequest& request) {
  if (request.method != "POST") return errorReply(405, "POST only");
  const auto fast = decodeFastRequest(request.body);
  if (!fast) return errorReply(400, "bad json");
  const auto settings = applyFastToggle(fast->Fast, fast->Mul);
  // After the change: whatever sleeps it left far too long is cut short.
  generatorsFollowSpeed();
  acksFollowSpeed();
  return HttpReply{200, "text/plain; charset=utf-8", fastReplyBody(settings), {}};
}

}  // namespace orvanel
