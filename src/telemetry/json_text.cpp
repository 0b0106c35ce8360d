#include "telemetry/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "telemetry/utf8.hpp"

namespace orvanel {

bool appendJsonNumber(std::string& out, double v) {
  // NaN and infinities have no JSON form: out is left untouched.
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The shortest round-trip digits come from the scientific form ("-1.2345e+20"); the fixed
  // form is laid out from them by hand, since to_chars would print every digit of a large
  // integer rather than the shortest ones.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exp10 = 0;
  // The exponent follows 'e'. A '+' is skipped because from_chars for int accepts '-' but not '+':
  // "e+03" reads 3 and "e-07" reads -7.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);

  if (negative) out.push_back('-');
  const double mag = std::fabs(v);
  // Outside [1e-6, 1e21) the mantissa is kept and the exponent loses its padding: 1e21 gives
  // "1e+21" and 2.5e-7 gives "2.5e-7".
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    out.append(std::to_string(exp10 < 0 ? -exp10 : exp10));
    return true;
  }
  std::string digits;
  digits.push_back(mantissa.front());
  // The mantissa's point is dropped: "1.2345" gives digits "12345", while "7" stays "7".
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  const int ndigits = static_cast<int>(digits.size());
  // The decimal point goes after digit exp10+1: 0.00125 (exponent -3) gives "0.00125", 1.5e3 gives
  // "1500", and 1234.5 gives "1234.5".
  if (exp10 < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits);
  } else if (exp10 + 1 >= ndigits) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp10 + 1 - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  }
  return true;
}

void appendJsonInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendJsonUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (c < 0x20) {
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, sizeof esc);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    // A byte that starts no valid sequence becomes one U+FFFD and the scan moves on by a single
    // byte, so each bad byte is replaced separately.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask in the test accepts both A8 and A9; the third byte then picks which escape is
      // written.
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace orvanel
