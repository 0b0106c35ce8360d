#include "control/endpoints.hpp"

namespace orvanel {

// Not built yet: both endpoints answer that they are unavailable.
HttpReply handleCmd(const HttpRequest&) { return errorReply(503, "not available"); }
HttpReply handleFastToggle(const HttpRequest&) { return errorReply(503, "not available"); }

}  // namespace orvanel
