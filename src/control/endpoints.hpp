#pragma once
// The endpoints that change the simulation from outside.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string_view>

#include "core/http_types.hpp"
#include "core/telemetry.hpp"
#include "sim/state.hpp"

namespace orvanel {

// Commands accepted but not yet acknowledged, at most. With a tiny multiplier an
// acknowledgement waits practically forever, so without a bound a client could grow the process
// without limit; beyond it a command is refused with 503 and changes nothing.
inline constexpr std::size_t kMaxPendingAcks = 10'000;

// Acknowledgements of commands taken on a thread that runs no loop of IoPool (tests call the
// handlers directly) wait on ex. Called once at start-up, before the listener opens.
void initControl(const boost::asio::any_io_executor& ex);

std::size_t pendingAcks();

// The CMD_ACK payload after a wait of delay.
Payload cmdAckPayload(std::string_view op, std::string_view body, nanoseconds delay);

// The fast-mode reply body: {"fast":..,"mul":..,"ok":true} and a line feed.
std::string fastReplyBody(const FastSettings& settings);

HttpReply handleCmd(const HttpRequest& request);         // POST /api/cmd
HttpReply handleFastToggle(const HttpRequest& request);  // POST /api/fast

}  // namespace orvanel
