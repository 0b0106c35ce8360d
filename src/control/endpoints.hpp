#pragma once
// The endpoints that change the simulation from outside.

#include "core/http_types.hpp"

namespace orvanel {

HttpReply handleCmd(const HttpRequest& request);         // POST /api/cmd
HttpReply handleFastToggle(const HttpRequest& request);  // POST /api/fast

}  // namespace orvanel
