#pragma once
// The endpoints that change the simulation from outside.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string_view>

#include "control/acks.hpp"
#include "net/http_types.hpp"
#include "sim/state.hpp"
#include "telemetry/record.hpp"

namespace orvanel {

// A command's operation and body each hold at most this many bytes of UTF-8, counted as
// recorded (after invalid bytes have become U+FFFD, 3 bytes each). The text goes into every
// health report and into the acknowledgement, so a longer one is refused with 400 ("op too
// long" or "body too long") and changes nothing.
inline constexpr std::size_t kMaxCommandText = 256;

// Acknowledgements of commands taken on a thread that runs no loop of IoPool (tests call the
// handlers directly) wait on ex. Called once at start-up, before the listener opens.
void initControl(const boost::asio::any_io_executor& ex);

// The fast-mode reply body: {"fast":..,"mul":..,"ok":true} and a line feed.
std::string fastReplyBody(const FastSettings& settings);

HttpReply handleCmd(const HttpRequest& request);         // POST /api/cmd
HttpReply handleFastToggle(const HttpRequest& request);  // POST /api/fast

}  // namespace orvanel
