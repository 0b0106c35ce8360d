/*
 * Turns command-line text into an Endpoint without any lookup. A bracketed host is checked by
 * inet_pton as IPv6, with an optional zone made of name characters. Any other host is checked by
 * its characters alone. Whatever follows the host must be empty, or a colon and a port that
 * parsePort accepts.
 */
#include "redis/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace orvanel::redis {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // from_chars alone would take a leading '-' and stop at the first non-digit.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  // At most five digits fit in unsigned, so this cannot overflow. "70000" parses and is then
  // refused by the range test below, as is "0".
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[]" the host is empty, and inet_pton then refuses it.
    ep.host = std::string(text.substr(1, close - 1));
    // A link-local address may name its interface after '%'.
    const auto percent = ep.host.find('%');
    const std::string address = ep.host.substr(0, percent);
    in6_addr addr{};
    if (inet_pton(AF_INET6, address.c_str(), &addr) != 1) return std::nullopt;
    if (percent != std::string::npos) {
      const std::string_view zone = std::string_view(ep.host).substr(percent + 1);
      if (zone.empty() || !std::all_of(zone.begin(), zone.end(), isNameChar)) return std::nullopt;
    }
    rest = text.substr(close + 1);
    // Text such as "[::1]x" is refused here. Only nothing or ":port" may follow the bracket.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;  // an IPv6 address needs its brackets
    const auto host = text.substr(0, colon);
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), isNameChar))
      return std::nullopt;
    ep.host = std::string(host);
    // rest keeps the colon, which substr(1) below drops. "host:" therefore leaves an empty port,
    // and parsePort refuses it.
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    const auto port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    ep.port = *port;
  }
  return ep;
}

}  // namespace orvanel::redis
