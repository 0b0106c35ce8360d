/*
 * Turns a history request into a JSON reply. parseHistoryQuery reads the query string into a
 * HistoryQuery or a reason, historyJson filters one window image by it, and handleHistory ties
 * both to the bus. The image is taken once per request, so the body and the X-Last-Event-ID header
 * describe the same records.
 */
#include "stream/history.hpp"

#include <algorithm>
#include <charconv>

namespace orvanel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value; false on a bad escape.
bool decodeComponent(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // A '%' needs two more bytes, so a trailing "%4" or a lone "%" is rejected rather than
      // copied.
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

std::optional<std::uint64_t> wholeNumber(std::string_view s) {
  std::uint64_t v = 0;
  // A leading sign or space is refused here, but leading zeros pass, so "007" reads as 7.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past the 64-bit range, or one with trailing bytes such as "12x", yields nothing.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::variant<HistoryQuery, std::string> parseHistoryQuery(std::string_view query) {
  HistoryQuery q;
  std::string name, value;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;  // "a=1&&b=2", a trailing '&'
    // An item without '=' is a name with an empty value, so a bare "since" fails as not a whole
    // number.
    const auto eq = item.find('=');
    if (!decodeComponent(item.substr(0, eq), name) ||
        !decodeComponent(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1),
                         value))
      return std::string("malformed query: bad percent escape");
    if (name == "since" || name == "limit") {
      auto& slot = name == "since" ? q.since : q.limit;
      // A duplicate is caught before the slot is overwritten; a repeated type is allowed and
      // simply listed twice.
      if (slot) return name + " given more than once";
      slot = wholeNumber(value);
      if (!slot) return name + " must be a whole number";
    } else if (name == "type") {
      if (value.empty()) return std::string("type must not be empty");
      q.types.push_back(value);
    } else {
      return std::string("unknown parameter (known: since, type, limit)");
    }
  }
  return q;
}

std::string historyJson(const WindowImage& image, const HistoryQuery& q) {
  std::vector<std::string_view> picked;
  picked.reserve(image.records.size());
  for (const auto& r : image.records) {
    // since is exclusive: since=5 keeps records numbered 6 and up.
    if (q.since && r->record.Seq <= *q.since) continue;
    if (!q.types.empty() &&
        std::find(q.types.begin(), q.types.end(), r->record.Type) == q.types.end())
      continue;
    const auto json = r->json();
    if (!json.empty()) picked.push_back(json);
  }
  std::size_t first = 0;
  // limit trims from the oldest end after filtering: with five picked and limit=2, output starts
  // at index 3, and limit=0 gives "[]".
  if (q.limit && *q.limit < picked.size()) first = picked.size() - *q.limit;
  // The size is two brackets plus each frame and one comma per frame, one comma more than needed,
  // so the string never grows while being appended.
  std::size_t bytes = 2;
  for (std::size_t i = first; i < picked.size(); ++i) bytes += picked[i].size() + 1;
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (std::size_t i = first; i < picked.size(); ++i) {
    if (i > first) out.push_back(',');
    out.append(picked[i]);
  }
  out.push_back(']');
  return out;
}

HttpReply handleHistory(Bus& bus, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD")
    return errorReply(405, "GET or HEAD only");
  auto parsed = parseHistoryQuery(request.query);
  if (const auto* reason = std::get_if<std::string>(&parsed)) return errorReply(400, *reason);
  const auto image = bus.windowImage();
  HttpReply reply;
  reply.contentType = "application/json";
  reply.body = historyJson(*image, std::get<HistoryQuery>(parsed));
  // Uses lastSeq of the same image, which is set even when the window is empty: run "a1" with
  // lastSeq 40 gives "a1-40".
  reply.headers.emplace_back("X-Last-Event-ID", image->run + "-" + std::to_string(image->lastSeq));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace orvanel
