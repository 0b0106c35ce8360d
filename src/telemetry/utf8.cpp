/*
 * Repairs UTF-8: utf8SequenceLength measures the valid sequence at an index, and toValidUtf8
 * copies such sequences and swaps every other byte for U+FFFD.
 */
#include "telemetry/utf8.hpp"

namespace orvanel {

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    len = 4;
  else
    return 0;
  if (lead == 0xE0) lo = 0xA0;  // overlong
  if (lead == 0xED) hi = 0x9F;  // UTF-16 surrogates
  if (lead == 0xF0) lo = 0x90;  // overlong
  if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  // The length is checked before any continuation byte is read, so a sequence cut short at the end
  // of s returns 0.
  if (s.size() - i < len || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return len;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8SequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Advancing by one byte lets a valid sequence start right after the bad byte.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace orvanel
