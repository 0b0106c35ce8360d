/*
 * Turns an operator's bind address into canonical text and builds the log and browser forms of the
 * listen address from it. An IPv6 literal is recognised by its colon and is bracketed whenever a
 * port is joined to it.
 */
#include "net/listen_address.hpp"

#include <arpa/inet.h>

namespace orvanel {

namespace {

bool isIpv6(std::string_view address) {
  return address.find(':') != std::string_view::npos;
}

// "0.0.0.0" or "::": every interface of that family (of both, for "::").
bool isUnspecified(std::string_view address) {
  return address == "0.0.0.0" || address == "::";
}

std::string hostPart(std::string_view address) {
  return isIpv6(address) ? "[" + std::string(address) + "]" : std::string(address);
}

}  // namespace

std::optional<std::string> normalizeBindAddress(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  // One bracket pair is stripped first, so "[::1]" parses; text of INET6_ADDRSTRLEN characters or
  // more cannot be a literal and is refused before parsing.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(address);
  char canonical[INET6_ADDRSTRLEN];
  // IPv4 is tried before IPv6, and inet_ntop rewrites the parsed bytes, so "0:0:0:0:0:0:0:1" comes
  // back as "::1".
  if (in_addr a4{}; inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    if (!inet_ntop(AF_INET, &a4, canonical, sizeof canonical)) return std::nullopt;
    return std::string(canonical);
  }
  if (in6_addr a6{}; inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (!inet_ntop(AF_INET6, &a6, canonical, sizeof canonical)) return std::nullopt;
    return std::string(canonical);
  }
  return std::nullopt;
}

std::string listenAddressText(std::string_view bindAddress, std::int64_t port) {
  return hostPart(bindAddress) + ":" + std::to_string(port);
}

std::string consoleUrl(std::string_view bindAddress, std::int64_t port) {
  const std::string host =
      bindAddress.empty() || isUnspecified(bindAddress) ? "localhost" : hostPart(bindAddress);
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace orvanel
