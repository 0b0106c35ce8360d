#pragma once
#include "core/http_types.hpp"

namespace orvanel {

// The operator console document, the same for every request.
HttpReply handleRoot(const HttpRequest& request);

}  // namespace orvanel
