#pragma once
// The one record type of the system and its JSON form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace orvanel {

// A payload value: a 64-bit float, a signed integer or a string.
using PayloadValue = std::variant<double, std::int64_t, std::string>;

// std::string orders keys by unsigned byte value, which is the order the JSON form needs.
using Payload = std::map<std::string, PayloadValue>;

struct Telemetry {
  std::uint64_t Seq = 0;
  std::string Type;
  std::int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  Payload payload;
};

// The longest run name an id frame has room for.
inline constexpr std::size_t kMaxFrameRunLength = 16;

// The Server-Sent Events frame of a record: "data: " + JSON + "\n\n", the JSON being
// {"seq":..,"type":..,"timestamp":..,"payload":{..}} with no white space; a record that cannot
// be encoded (a payload number that is not finite) yields "data: \n\n".
//
// A frame encoded in two steps, so that the sequence number can be given last: the bus numbers
// a record under its lock, at the moment it enters the window, and must not encode there.
// The draft is the whole frame after the number, with room for the number in front of it;
// numbering it writes the number into that room and moves the rest up, in place.
class FrameDraft {
 public:
  explicit FrameDraft(const Telemetry& t);  // t.Seq is not used
  // The finished frame of the record numbered seq.
  std::string number(std::uint64_t seq) &&;
  // The same frame preceded by its id line, "id: <run>-<seq>\n": one buffer holds both forms,
  // the frame being everything after the first line feed. run is at most kMaxFrameRunLength
  // characters (longer is cut).
  std::string numberWithId(std::uint64_t seq, std::string_view run) &&;

 private:
  std::string numberWithId(std::uint64_t seq, std::string_view run, bool withId) &&;
  std::string bytes_;
  bool encoded_ = false;
};

}  // namespace orvanel
