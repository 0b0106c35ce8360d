/*
 * Parses a server-sent event stream for black-box tests. Stream drops the response head and the ":
 * connected" comment, then turns each "data: " frame into a Record whose payload is read back
 * through valueAfter. EventReader keeps the head and every body byte, and parses each frame's id,
 * event and data lines into an Event. The read templates in the header drain the parsed queues and
 * call the private parsers between waits.
 */
#include "records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace bb {

namespace {

// The value text after "key": in a compact JSON object, up to the next top-level separator.
std::string valueAfter(const std::string& obj, const std::string& key) {
  const auto at = obj.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  std::size_t i = at + key.size() + 3, start = i;
  if (i < obj.size() && obj[i] == '"') {
    for (++i; i < obj.size() && obj[i] != '"'; ++i)
      if (obj[i] == '\\') ++i;
    return obj.substr(start, i + 1 - start);
  }
  while (i < obj.size() && obj[i] != ',' && obj[i] != '}') ++i;
  return obj.substr(start, i - start);
}

}  // namespace

std::string Record::raw(const std::string& key) const {
  return valueAfter(payload, key);
}

double Record::number(const std::string& key) const {
  const auto v = raw(key);
  // A quoted value counts as not a number.
  if (v.empty() || v[0] == '"') return std::nan("");
  return std::strtod(v.c_str(), nullptr);
}

std::string Record::text(const std::string& key) const {
  const auto v = raw(key);
  // Escapes are left as written.
  return v.size() >= 2 && v[0] == '"' ? v.substr(1, v.size() - 2) : std::string();
}

Stream::Stream(std::uint16_t port) : conn_(port) {
  conn_.send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  conn_.readUntil(": connected\n\n");
  auto& buf = conn_.received();
  const auto at = buf.find(": connected\n\n");
  // The 13 bytes of the marker go too, so buf starts at the first real frame.
  if (at != std::string::npos) buf.erase(0, at + 13);
}

void Stream::parseFrames() {
  auto& buf = conn_.received();
  // Every record parsed in one call gets the same arrival time.
  const auto now = std::chrono::steady_clock::now();
  std::size_t pos = 0;
  for (;;) {
    const auto end = buf.find("\n\n", pos);
    if (end == std::string::npos) break;
    const std::string frame = buf.substr(pos, end - pos);
    pos = end + 2;
    if (frame.rfind("data: ", 0) != 0) continue;  // comments
    Record r;
    r.received = now;
    r.json = frame.substr(6);
    if (r.json.empty()) {
      ++emptyFrames_;
      continue;
    }
    r.seq = std::strtoull(valueAfter(r.json, "seq").c_str(), nullptr, 10);
    r.type = valueAfter(r.json, "type");
    if (r.type.size() >= 2) r.type = r.type.substr(1, r.type.size() - 2);
    r.timestamp = std::strtoll(valueAfter(r.json, "timestamp").c_str(), nullptr, 10);
    const auto p = r.json.find("\"payload\":");
    // This drops the 10-byte key and the outer object's closing brace, so a json ending
    // "payload":{"a":1}} gives {"a":1}.
    if (p != std::string::npos) r.payload = r.json.substr(p + 10, r.json.size() - p - 11);
    parsed_.push_back(std::move(r));
  }
  // A trailing partial frame stays in buf for the next call.
  buf.erase(0, pos);
}

EventReader::EventReader(std::uint16_t port, const std::string& target,
                         const std::vector<std::string>& headers, int receiveBuffer, int maxSegment)
    : conn_(port, "127.0.0.1", receiveBuffer, maxSegment) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  conn_.send(req + "\r\n");
}

void EventReader::readMore(std::chrono::milliseconds timeout) {
  auto& buf = conn_.received();
  // closed_ is refreshed on every call, before the head is looked for.
  closed_ = conn_.closedWithin(timeout);
  if (head_.empty()) {
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
  }
  // All bytes stay in body_, and parsedTo_ marks how far frames were split.
  body_ += buf;
  buf.clear();
  for (;;) {
    const auto end = body_.find("\n\n", parsedTo_);
    if (end == std::string::npos) break;
    const std::string frame = body_.substr(parsedTo_, end - parsedTo_);
    parsedTo_ = end + 2;
    Event e;
    bool any = false;
    // The <= takes in a last line that has no newline.
    for (std::size_t at = 0; at <= frame.size();) {
      const auto eol = std::min(frame.find('\n', at), frame.size());
      const auto line = frame.substr(at, eol - at);
      at = eol + 1;
      const auto colon = line.find(": ");
      if (line.empty() || line[0] == ':' || colon == std::string::npos) continue;
      const auto name = line.substr(0, colon), value = line.substr(colon + 2);
      any = true;
      if (name == "id") e.id = value;
      if (name == "event") e.event = value;
      if (name == "data") e.data = value;
    }
    // Frames holding only comments, such as ": connected", give no event.
    if (!any) continue;
    e.seq = std::strtoull(valueAfter(e.data, "seq").c_str(), nullptr, 10);
    parsed_.push_back(std::move(e));
  }
}

double medianGap(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < values.size(); ++i) gaps.push_back(values[i] - values[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // With an even count this is the upper middle gap: values 0,1,3 give gaps 1,2 and the result 2.
  return gaps[gaps.size() / 2];
}

}  // namespace bb
