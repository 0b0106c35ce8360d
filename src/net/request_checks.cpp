/*
 * Implements the request-head checks used by the server: the cross-origin test for state-changing
 * routes, the host allow-list, body framing from Transfer-Encoding, and the normalization of
 * configured hosts and origins. Every comparison folds ASCII letters only, through lower.
 * portStart is the one shared rule for where a host's name ends and its port begins.
 */
#include "net/request_checks.hpp"

#include <algorithm>
#include <vector>

namespace orvanel {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHexDigit(char c) {
  return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// Where the port separator of host[:port] is (its size when there is none): after the closing
// bracket of an IPv6 address, else at the first colon.
std::size_t portStart(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    // For example, "[::1]:8080" gives 5 and "example.com:80" gives 11, while "[::1" with no
    // closing bracket gives its size, so the whole text is the name.
    return close == std::string_view::npos ? host.size() : close + 1;
  }
  return std::min(host.find(':'), host.size());
}

bool trusted(std::string_view origin, std::span<const std::string> trustedOrigins) {
  // An empty Origin never counts as trusted.
  return !origin.empty() && std::any_of(trustedOrigins.begin(), trustedOrigins.end(),
                                        [&](const std::string& t) { return iequals(origin, t); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool crossOriginAllowed(std::string_view secFetchSite, std::string_view origin,
                        std::string_view host, std::span<const std::string> trustedOrigins) {
  if (!secFetchSite.empty()) {
    // "same-site" is refused too: a sibling subdomain is another party.
    if (iequals(secFetchSite, "same-origin") || iequals(secFetchSite, "none")) return true;
    return trusted(origin, trustedOrigins);
  }
  if (origin.empty()) return true;
  // The scheme is not compared: Host does not carry it.
  const auto sep = origin.find("://");
  if (sep != std::string_view::npos && !host.empty() && iequals(origin.substr(sep + 3), host))
    return true;
  return trusted(origin, trustedOrigins);
}

bool hostAllowed(std::string_view host, std::span<const std::string> allowedHosts) {
  if (allowedHosts.empty()) return true;
  const auto split = portStart(host);
  const std::string_view name = host.substr(0, split);
  const std::string_view port = host.substr(split);
  // Only a port made of digits lets a portless entry match by name, so "example.com:x" matches no
  // such entry.
  const bool portOk =
      port.empty() || (port[0] == ':' && std::all_of(port.begin() + 1, port.end(), isDigit));
  for (const auto& entry : allowedHosts) {
    const bool entryHasPort = portStart(entry) < entry.size();
    // With entries "localhost" and "example.com:8080", "LOCALHOST:3000" passes by name and
    // "example.com:8080" by exact match, while "example.com" fails because that entry demands its
    // port.
    if (entryHasPort ? iequals(host, entry) : (portOk && !name.empty() && iequals(name, entry)))
      return true;
  }
  return false;
}

Framing requestFraming(std::span<const std::string_view> transferEncodings, bool http11,
                       bool hasContentLength) {
  if (transferEncodings.empty()) return Framing::byLength;
  // HTTP/1.0 has no chunked coding, and a length beside a coding is a smuggling attempt or a
  // broken intermediary: either way the end of this request is not certain.
  if (!http11 || hasContentLength) return Framing::faulty;
  std::vector<std::string_view> codings;
  // Every field is split at commas, each item is trimmed, and empty items are dropped. "gzip,
  // chunked" gives gzip then chunked, while " , " gives nothing, which is faulty.
  for (std::string_view value : transferEncodings) {
    for (;;) {
      const auto comma = value.find(',');
      const auto item = trimmed(value.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !iequals(codings.back(), "chunked")) return Framing::faulty;
  Framing framing = Framing::chunked;
  // For each coding before the last, a second chunked is faulty at once, and any other coding
  // makes the result unsupportedCoding. So "gzip, chunked" yields unsupportedCoding, and "chunked"
  // alone yields chunked.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(codings[i], "chunked")) return Framing::faulty;  // chunked applied twice
    framing = Framing::unsupportedCoding;
  }
  return framing;
}

std::optional<std::string> normalizeHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  const auto split = portStart(host);
  const std::string_view name = host.substr(0, split);
  const std::string_view port = host.substr(split);
  if (name.empty()) return std::nullopt;
  if (name[0] == '[') {
    // A bracketed name needs at least one character between the brackets, and every one of them
    // must be a hex digit, a colon or a dot.
    if (name.size() < 3 || name.back() != ']') return std::nullopt;
    for (char c : name.substr(1, name.size() - 2))
      if (!isHexDigit(c) && c != ':' && c != '.') return std::nullopt;
  } else {
    for (char c : name)
      if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' && c != '~')
        return std::nullopt;
  }
  if (!port.empty()) {
    // A port is the colon followed by 1 to 5 digits.
    if (port.size() < 2 || port.size() > 6) return std::nullopt;
    if (!std::all_of(port.begin() + 1, port.end(), isDigit)) return std::nullopt;
  }
  // The whole host is lowered, port included, so "Example.COM:8080" gives "example.com:8080".
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::optional<std::string> normalizeOrigin(std::string_view origin) {
  const auto sep = origin.find("://");
  // The scheme must start with a letter and may hold only letters, digits, '+', '-' and '.'.
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(origin[0])) return std::nullopt;
  for (char c : origin.substr(0, sep))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  const auto host = normalizeHost(origin.substr(sep + 3));
  if (!host) return std::nullopt;
  std::string out(origin.substr(0, sep + 3));
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out + *host;
}

}  // namespace orvanel
