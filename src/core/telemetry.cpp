#include "core/telemetry.hpp"

#include "core/json_text.hpp"

namespace orvanel {

namespace {

bool appendRecordJson(std::string& out, const Telemetry& t) {
  out.append(R"({"seq":)");
  appendJsonUint(out, t.Seq);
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

std::optional<std::string> encodeTelemetry(const Telemetry& t) {
  std::string out;
  if (!appendRecordJson(out, t)) return std::nullopt;
  return out;
}

std::string encodeFrame(const Telemetry& t) {
  std::string out = "data: ";
  out.reserve(160);
  if (!appendRecordJson(out, t)) out.resize(6);
  out.append("\n\n");
  return out;
}

}  // namespace orvanel
