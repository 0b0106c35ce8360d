#pragma once
// A record's frame and its JSON form on their own, for tests to compare: built from the encoder
// the bus uses (FrameDraft), which the server only ever calls with the number and the run.

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/record.hpp"

namespace orvanel {

// "data: " + JSON + "\n\n", or "data: \n\n" when a payload number is not finite.
inline std::string encodeFrame(const Telemetry& t) {
  return FrameDraft(t).number(t.Seq);
}

// {"seq":..,"type":..,"timestamp":..,"payload":{..}}, or nothing when a payload number is not
// finite.
inline std::optional<std::string> encodeTelemetry(const Telemetry& t) {
  constexpr std::string_view head = "data: ", tail = "\n\n";
  const auto frame = encodeFrame(t);
  if (frame.size() == head.size() + tail.size()) return std::nullopt;
  return frame.substr(head.size(), frame.size() - head.size() - tail.size());
}

}  // namespace orvanel
