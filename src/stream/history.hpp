#pragma once
// GET /api/history: the window's records as one JSON array, oldest first, with optional
// filters, for a page that fills a plot before it follows the live stream.
//
//   since=SEQ   only records numbered above SEQ
//   type=TYPE   only records of this type (repeatable: any of them)
//   limit=N     only the newest N of what is left
//
// The reply's X-Last-Event-ID names the newest record the window held when it was read: sent
// as Last-Event-ID to /events, it continues exactly after the records this reply considered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http_types.hpp"
#include "telemetry/bus.hpp"

namespace orvanel {

struct HistoryQuery {
  std::optional<std::uint64_t> since;
  std::vector<std::string> types;  // empty: every type
  std::optional<std::uint64_t> limit;
};

// The query string (without '?'), percent-decoded, '+' read as a space. An unknown parameter,
// a repeated since or limit, a value that is not a whole number, an empty type or a bad
// escape yields the reason, a short plain text.
std::variant<HistoryQuery, std::string> parseHistoryQuery(std::string_view query);

// The records of image that pass q, as a JSON array of their JSON forms, oldest first. A record
// without a JSON form (a number that is not finite) has no place in it.
std::string historyJson(const WindowImage& image, const HistoryQuery& q);

// The route's handler: 405 for methods other than GET and HEAD, 400 with the reason for a bad
// query, else 200 application/json.
HttpReply handleHistory(Bus& bus, const HttpRequest& request);

}  // namespace orvanel
