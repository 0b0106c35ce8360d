#include "telemetry/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "telemetry/json_text.hpp"

namespace orvanel {

namespace {

constexpr std::string_view kFramePrefix = "data: {\"seq\":";
// The prefix and the longest number (2^64 - 1 has 20 digits).
constexpr std::size_t kNumberRoom = kFramePrefix.size() + 20;
// "id: " + run + "-" + number + "\n" in front of it, for the frame that carries its id.
constexpr std::size_t kIdRoom = 4 + kMaxFrameRunLength + 1 + 20 + 1;
constexpr std::size_t kRoom = kIdRoom + kNumberRoom;
constexpr std::string_view kUnencodable = "data: \n\n";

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

}  // namespace

FrameDraft::FrameDraft(const Telemetry& t) {
  // Room for the head and an attitude reading's JSON, the most frequent record: each record's
  // buffer then takes one heap block of the smallest size that holds it.
  bytes_.reserve(kRoom + 128);
  bytes_.resize(kRoom);
  encoded_ = appendRecordJsonAfterSeq(bytes_, t);
  if (encoded_) bytes_.append("\n\n");
}

std::string FrameDraft::number(std::uint64_t seq) && {
  return std::move(*this).numberWithId(seq, {}, false);
}

std::string FrameDraft::numberWithId(std::uint64_t seq, std::string_view run) && {
  return std::move(*this).numberWithId(seq, run, true);
}

std::string FrameDraft::numberWithId(std::uint64_t seq, std::string_view run, bool withId) && {
  std::array<char, 20> digits;
  const std::string_view number(
      digits.data(), static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), seq).ptr -
                                              digits.data()));
  run = run.substr(0, kMaxFrameRunLength);
  // A record that cannot be encoded has no number to show in its data.
  if (!encoded_) {
    std::string out;
    if (withId) out.append("id: ").append(run).append("-").append(number).append("\n");
    return out.append(kUnencodable);
  }
  // No allocation: the head is written into the end of the room, right before the JSON that
  // follows it, and the room left in front is cut away with one move of the bytes.
  std::size_t start = kRoom;
  const auto putBefore = [&](std::string_view piece) {
    start -= piece.size();
    bytes_.replace(start, piece.size(), piece);
  };
  putBefore(number);
  putBefore(kFramePrefix);
  if (withId) {
    putBefore("\n");
    putBefore(number);
    putBefore("-");
    putBefore(run);
    putBefore("id: ");
  }
  bytes_.erase(0, start);
  return std::move(bytes_);
}

}  // namespace orvanel
