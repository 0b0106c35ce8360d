#pragma once
// UTF-8 as the records carry it: every text that reaches a record is made valid first, each
// byte that starts no valid sequence becoming U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel {

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the byte there starts
// none: overlong forms, UTF-16 surrogates and code points above U+10FFFF are not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace orvanel
