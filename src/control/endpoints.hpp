#pragma once
// The endpoints that change the simulation from outside.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string_view>

#include "control/acks.hpp"
#include "net/http_types.hpp"
#include "sim/state.hpp"

namespace orvanel {

// A command's operation and body each hold at most this many bytes of UTF-8, counted as
// recorded (after invalid bytes have become U+FFFD, 3 bytes each). The text goes into every
// health report and into the acknowledgement, so a longer one is refused with 400 ("op too
// long" or "body too long") and changes nothing.
inline constexpr std::size_t kMaxCommandText = 256;

// The fast-mode reply body: {"fast":..,"mul":..,"ok":true} and a line feed.
std::string fastReplyBody(const FastSettings& settings);

class Generators;
class Simulation;

// The command and fast-mode endpoints of one simulation.
class Control {
 public:
  // generators, when given, follow a speed change at once. Acknowledgements of commands taken
  // on a thread that runs no loop of IoPool (tests call the handlers directly) wait on
  // fallback. The simulation, the generators and this object must outlive every loop.
  Control(Simulation& sim, Generators* generators, boost::asio::any_io_executor fallback)
      : sim_(sim), generators_(generators), acks_(sim, std::move(fallback)) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  HttpReply command(const HttpRequest& request);     // POST /api/cmd
  HttpReply fastToggle(const HttpRequest& request);  // POST /api/fast

  const Acks& acks() const { return acks_; }

 private:
  Simulation& sim_;
  Generators* const generators_;
  Acks acks_;
};

}  // namespace orvanel
