#pragma once
// Limits that protect the process from misbehaving clients.

#include <chrono>
#include <cstddef>

namespace orvanel {

// None of them applies to a stream handler once it has the connection.
struct ServerLimits {
  std::size_t headerLimit = 8 * 1024;  // request line and headers
  std::size_t bodyLimit = 64 * 1024;   // request bodies of the plain handlers
  // A request head must be complete this long after the connection opened, or after the first
  // byte of a later request on a kept-alive connection.
  std::chrono::milliseconds headTimeout{30'000};
  // The body of a plain request must be complete this long after its head.
  std::chrono::milliseconds bodyTimeout{30'000};
  // A kept-alive connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // A plain reply must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout{30'000};
  // After an error reply, what the client still sends is discarded for at most this long before
  // the close, so that the reply is not lost to a reset.
  std::chrono::milliseconds lingerTimeout{2'000};
};

}  // namespace orvanel
