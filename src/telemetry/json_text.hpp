#pragma once
// The exact JSON text forms of telemetry: numbers in shortest round-trip form and strings
// escaped so that the output is safe to embed in HTML and always valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanel {

// Appends v in its shortest round-trip form; exponent form below 1e-6 and from 1e21 on.
// Returns false, leaving out untouched, when v is infinite or NaN.
bool appendJsonNumber(std::string& out, double v);

void appendJsonInt(std::string& out, std::int64_t v);
void appendJsonUint(std::string& out, std::uint64_t v);

// Appends s as a quoted JSON string. Invalid UTF-8 bytes each become U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace orvanel
