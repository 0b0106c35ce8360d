#include "control/endpoints.hpp"

#include <utility>

#include "control/decode.hpp"
#include "net/reply.hpp"
#include "sim/generators.hpp"
#include "sim/simulation.hpp"
#include "telemetry/json_text.hpp"

namespace orvanel {

std::string fastReplyBody(const FastSettings& settings) {
  std::string out = settings.fast ? R"({"fast":true,"mul":)" : R"({"fast":false,"mul":)";
  appendJsonNumber(out, settings.multiplier);  // always finite: the decoder admits no other
  out.append(",\"ok\":true}\n");
  return out;
}

HttpReply Control::command(const HttpRequest& request) {
  if (request.method != "POST") return errorReply(405, "POST required");
  auto cmd = decodeCmdRequest(request.body);
  if (!cmd) return errorReply(400, "bad json");
  if (cmd->Op.size() > kMaxCommandText) return errorReply(400, "op too long");
  if (cmd->Body.size() > kMaxCommandText) return errorReply(400, "body too long");
  auto place = acks_.tryReserve(cmd->Op, cmd->Body);
  if (!place) return errorReply(503, "too many pending commands");
  sim_.recordCommand(cmd->Op, cmd->Body);
  // The delay is drawn now, at the multiplier in force when the command arrives; a faster one
  // set later shortens it. The acknowledgement waits on the loop that took the command.
  acks_.schedule(request.loop, std::move(*place), std::move(cmd->Op), std::move(cmd->Body),
                 sim_.random().nextFloat(), sim_.multiplier());
  return HttpReply{200, "application/json", "{\"queued\":true}\n", {}};
}

HttpReply Control::fastToggle(const HttpRequest& request) {
  if (request.method != "POST") return errorReply(405, "POST only");
  const auto fast = decodeFastRequest(request.body);
  if (!fast) return errorReply(400, "bad json");
  const auto settings = sim_.applyFastToggle(fast->Fast, fast->Mul);
  // After the change: whatever sleeps it left far too long is cut short.
  if (generators_) generators_->followSpeed();
  acks_.followSpeed();
  return HttpReply{200, "text/plain; charset=utf-8", fastReplyBody(settings), {}};
}

}  // namespace orvanel
