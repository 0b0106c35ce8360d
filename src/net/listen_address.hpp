#pragma once
// Where the server listens: every interface (the default) or one address of this host, and how
// the start-up line and the listener's errors name it. Free of any network library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel {

// An IPv4 or IPv6 address literal ("127.0.0.1", "::1", "[::1]") in its canonical text, without
// brackets; nothing when it is not one. Host names are not taken: a name can stand for several
// addresses, and the server listens on exactly one.
std::optional<std::string> normalizeBindAddress(std::string_view address);

// The listen address as the log names it: ":8080" for every interface (bindAddress empty),
// "127.0.0.1:8080", "[::1]:8080".
std::string listenAddressText(std::string_view bindAddress, std::int64_t port);

// The console's address for a browser on this machine: http://localhost:port when listening on
// every interface (or on an unspecified address), else the address itself.
std::string consoleUrl(std::string_view bindAddress, std::int64_t port);

}  // namespace orvanel
