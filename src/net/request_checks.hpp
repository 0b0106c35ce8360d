#pragma once
// Who may ask what, decided from a request's head: the cross-origin rule of the routes that
// change state, the allow-list of host names, and the body framing that a Transfer-Encoding
// implies. Free of any network library, so that tests call these directly.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanel {

// Whether a request to a state-changing route may go on. A browser names where a request comes
// from (Sec-Fetch-Site, else Origin); a page of another site must not be able to make the
// operator's browser change the simulation. Empty arguments stand for absent headers; host is
// the request's host (Host, or the authority of an absolute target). Passes:
// - Sec-Fetch-Site "same-origin" or "none" (typed in, a bookmark);
// - Sec-Fetch-Site of any other value only when the Origin is trusted;
// - no Sec-Fetch-Site: no Origin (curl, scripts, older browsers' same-origin requests), an
//   Origin whose host and port equal host, or a trusted Origin.
// trustedOrigins hold normalized origins (normalizeOrigin).
bool crossOriginAllowed(std::string_view secFetchSite, std::string_view origin,
                        std::string_view host, std::span<const std::string> trustedOrigins);

// Whether a request for host may be served. An entry with a port must match host exactly, one
// without matches that name on any port; letter case does not count. An empty list allows
// every host, a missing host (empty) none of a non-empty list. Entries are normalized
// (normalizeHost).
bool hostAllowed(std::string_view host, std::span<const std::string> allowedHosts);

// How a request's body is delimited, from its Transfer-Encoding values (every field, in order).
enum class Framing {
  byLength,           // no Transfer-Encoding: Content-Length, or no body
  chunked,            // Transfer-Encoding exactly "chunked"
  faulty,             // the length cannot be known reliably: 400, then close
  unsupportedCoding,  // chunked last, but after a coding this server cannot undo: 501
};
Framing requestFraming(std::span<const std::string_view> transferEncodings, bool http11,
                       bool hasContentLength);

// An operator's origin ("scheme://host[:port]") or host ("host" or "host:port", a name, IPv4
// address or bracketed IPv6 address) in lower case, or nothing when it is not of that form.
std::optional<std::string> normalizeOrigin(std::string_view origin);
std::optional<std::string> normalizeHost(std::string_view host);

}  // namespace orvanel
