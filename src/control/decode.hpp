#pragma once
// Decoding of the control endpoints' request bodies.
//
// One JSON value is read from the start of the body and whatever follows it is not examined.
// The value must be an object or null (null leaves every field at its default). Keys match
// fields without regard to letter case, an exact match winning over a case-folded one; keys
// that match no field are ignored, whatever their value. A field's value must be of the
// field's type or null (null leaves the field as it was). Everything else is a decoding
// failure ("bad json" to the client).

#include <optional>
#include <string>
#include <string_view>

namespace orvanel {

// Deeper nesting than this, even inside an ignored value, fails to decode. No real command
// nests at all; the bound keeps the parser's recursion well inside a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

struct CmdRequest {
  std::string Op;
  std::string Body;
};

struct FastRequest {
  bool Fast = false;
  double Mul = 0;  // not greater than 0 means not given
};

// Strings come out as valid UTF-8: each byte that is not part of a valid sequence becomes
// U+FFFD.
std::optional<CmdRequest> decodeCmdRequest(std::string_view body);

// "mul" is read from its text, correctly rounded; a number beyond the range of a double fails,
// one too small for it reads as 0.
std::optional<FastRequest> decodeFastRequest(std::string_view body);

}  // namespace orvanel
