#pragma once
// The endpoints that change the simulation from outside.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string_view>

#include "core/http_types.hpp"
#include "core/telemetry.hpp"
#include "sim/state.hpp"

namespace orvanel {

// Commands accepted but not yet acknowledged, at most. Each costs a timer and two coroutine
// frames, about 1.9 KiB as measured in the running server; with a tiny multiplier an
// acknowledgement waits practically forever, so without a bound a client could grow the
// process without limit. At the bound the pending acknowledgements hold about 19 MiB; beyond it
// a command is refused with 503 and changes nothing.
inline constexpr std::size_t kMaxPendingAcks = 10'000;

// The acknowledgement tasks run on ex. Called once at start-up, before the listener opens.
void initControl(const boost::asio::any_io_executor& ex);

std::size_t pendingAcks();

// The CMD_ACK payload after a wait of delay.
Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay);

// The fast-mode reply body: {"fast":..,"mul":..,"ok":true} and a line feed.
std::string fastReplyBody(const FastSettings& settings);

HttpReply handleCmd(const HttpRequest& request);         // POST /api/cmd
HttpReply handleFastToggle(const HttpRequest& request);  // POST /api/fast

}  // namespace orvanel
