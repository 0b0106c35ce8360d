#include "core/telemetry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "core/json_text.hpp"

namespace orvanel {

namespace {

constexpr std::string_view kFramePrefix = "data: {\"seq\":";
// The prefix and the longest number (2^64 - 1 has 20 digits).
constexpr std::size_t kNumberRoom = kFramePrefix.size() + 20;

// Everything of the record's JSON after its sequence number.
bool appendRecordJsonAfterSeq(std::string& out, const Telemetry& t) {
  out.append(R"(,"type":)");
  appendJsonString(out, t.Type);
  out.append(R"(,"timestamp":)");
  appendJsonInt(out, t.Timestamp);
  out.append(R"(,"payload":{)");
  bool first = true;
  for (const auto& [key, value] : t.payload) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (const auto* d = std::get_if<double>(&value)) {
      if (!appendJsonNumber(out, *d)) return false;
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      appendJsonInt(out, *i);
    } else {
      appendJsonString(out, std::get<std::string>(value));
    }
  }
  out.append("}}");
  return true;
}

bool appendRecordJson(std::string& out, const Telemetry& t) {
  out.append(R"({"seq":)");
  appendJsonUint(out, t.Seq);
  return appendRecordJsonAfterSeq(out, t);
}

}  // namespace

std::optional<std::string> encodeTelemetry(const Telemetry& t) {
  std::string out;
  if (!appendRecordJson(out, t)) return std::nullopt;
  return out;
}

std::string encodeFrame(const Telemetry& t) {
  return FrameDraft(t).number(t.Seq);
}

FrameDraft::FrameDraft(const Telemetry& t) {
  bytes_.reserve(192);
  bytes_.resize(kNumberRoom);
  encoded_ = appendRecordJsonAfterSeq(bytes_, t);
  if (encoded_) bytes_.append("\n\n");
}

std::string FrameDraft::number(std::uint64_t seq) && {
  // A record that cannot be encoded has no number to show.
  if (!encoded_) return "data: \n\n";
  // No allocation: the number is written into a buffer on the stack, then into the room.
  std::array<char, kNumberRoom> head;
  std::copy(kFramePrefix.begin(), kFramePrefix.end(), head.begin());
  const auto end =
      std::to_chars(head.data() + kFramePrefix.size(), head.data() + head.size(), seq).ptr;
  bytes_.replace(0, kNumberRoom, head.data(), static_cast<std::size_t>(end - head.data()));
  return std::move(bytes_);
}

}  // namespace orvanel
