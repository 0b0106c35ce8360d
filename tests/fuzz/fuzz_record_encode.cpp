// The record encoder: arbitrary records are encoded, the text is read back with Boost.JSON's
// strict parser, and every value must come back as it went in (strings after U+FFFD
// replacement of invalid bytes, numbers bit for bit through their own text).

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/record_text.hpp"
#include "telemetry/record.hpp"

namespace {

namespace json = boost::json;

// One token of the parsed text; numbers keep their text so that no parser rounding intervenes.
struct Token {
  // Literals keep no text, so true, false and null compare only by kind.
  enum Kind { objectBegin, objectEnd, arrayBegin, arrayEnd, key, string, number, literal } kind;
  std::string text;
};

// Serves as the handler for basic_parser. The max_* limits are raised to the largest size_t so
// that long keys and strings never end the parse. Each callback returns true to continue.
struct Collector {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Token> tokens;
  // Collects a key, string or number that the parser hands over in pieces. add appends the last
  // piece, moves the whole into a token and clears part, since a moved-from string has no
  // specified contents.
  std::string part;

  bool add(Token::Kind k, std::string_view last) {
    part.append(last);
    tokens.push_back({k, std::move(part)});
    part.clear();
    return true;
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return add(Token::objectBegin, {}); }
  bool on_object_end(std::size_t, json::error_code&) { return add(Token::objectEnd, {}); }
  bool on_array_begin(json::error_code&) { return add(Token::arrayBegin, {}); }
  bool on_array_end(std::size_t, json::error_code&) { return add(Token::arrayEnd, {}); }
  bool on_key_part(std::string_view s, std::size_t, json::error_code&) {
    part.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, json::error_code&) { return add(Token::key, s); }
  bool on_string_part(std::string_view s, std::size_t, json::error_code&) {
    part.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, json::error_code&) {
    return add(Token::string, s);
  }
  bool on_number_part(std::string_view s, json::error_code&) {
    part.append(s);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, json::error_code&) {
    return add(Token::number, s);
  }
  bool on_uint64(std::uint64_t, std::string_view s, json::error_code&) {
    return add(Token::number, s);
  }
  bool on_double(double, std::string_view s, json::error_code&) { return add(Token::number, s); }
  bool on_bool(bool, json::error_code&) { return add(Token::literal, {}); }
  bool on_null(json::error_code&) { return add(Token::literal, {}); }
  // Returning false stops the parse with an error, so a comment would fail the "one valid JSON
  // value" check.
  bool on_comment_part(std::string_view, json::error_code&) { return false; }
  bool on_comment(std::string_view, json::error_code&) { return false; }
};

// from_chars must succeed and consume the whole text. Its correctly rounded reading makes the bit
// comparison below exact.
double numberFromText(const std::string& text) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  fuzz::check(ec == std::errc() && p == text.data() + text.size(), "number text reads back");
  return v;
}

// Outside strings the text has no white space at all.
bool noWhiteSpaceBetweenTokens(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Inside a string, a backslash skips the next byte, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// A repeated key overwrites its earlier value without growing the map. The loop therefore runs
// until there are 12 distinct keys or the bytes run out.
orvanel::Telemetry recordFrom(FuzzedDataProvider& in) {
  orvanel::Telemetry t;
  t.Seq = in.ConsumeIntegral<std::uint64_t>();
  t.Timestamp = in.ConsumeIntegral<std::int64_t>();
  t.Type = in.ConsumeRandomLengthString(48);
  while (in.remaining_bytes() > 0 && t.payload.size() < 12) {
    std::string key = in.ConsumeRandomLengthString(24);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:  // any bit pattern: NaN, infinities, subnormals, negative zero
        // Reinterprets raw bits, so NaN payloads and infinities reach the encoder as well as
        // ordinary values.
        t.payload[std::move(key)] = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
        break;
      case 1:
        t.payload[std::move(key)] = in.ConsumeFloatingPoint<double>();
        break;
      case 2:
        t.payload[std::move(key)] = in.ConsumeIntegral<std::int64_t>();
        break;
      default:
        t.payload[std::move(key)] = in.ConsumeRandomLengthString(96);
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const orvanel::Telemetry t = recordFrom(in);

  // Only double entries can clear this; int64 and string values always count as finite.
  bool finite = true;
  for (const auto& [k, v] : t.payload)
    if (const double* d = std::get_if<double>(&v); d && !std::isfinite(*d)) finite = false;

  const auto text = orvanel::encodeTelemetry(t);
  const auto frame = orvanel::encodeFrame(t);
  if (!finite) {
    fuzz::check(!text.has_value(), "a non-finite number yields no text");
    // encodeFrame still returns a frame when encoding fails, with nothing after "data: ".
    fuzz::check(frame == "data: \n\n", "a non-finite number yields an empty data frame");
    return 0;
  }
  fuzz::check(text.has_value(), "a finite record encodes");
  fuzz::check(frame == "data: " + *text + "\n\n", "the frame wraps the text");
  // These characters may appear only in escaped form.
  fuzz::check(text->find_first_of("<>&") == std::string::npos, "no raw < > &");
  fuzz::check(text->find("\xE2\x80\xA8") == std::string::npos &&
                  text->find("\xE2\x80\xA9") == std::string::npos,
              "no raw line or paragraph separator");
  fuzz::check(noWhiteSpaceBetweenTokens(*text), "no white space between tokens");

  // Strict parsing: invalid UTF-8 in the output is an error.
  json::basic_parser<Collector> parser(json::parse_options{});
  json::error_code ec;
  // more=false marks this as the whole input. used equal to the size shows that nothing follows
  // the value.
  const auto used = parser.write_some(false, text->data(), text->size(), ec);
  fuzz::check(!ec && parser.done() && used == text->size(), "the text is one valid JSON value");
  const auto& tokens = parser.handler().tokens;

  // The fixed head takes indices 0 to 8. The first payload key falls at 9 and its value at 10.
  std::vector<Token> expected = {
      {Token::objectBegin, {}}, {Token::key, "seq"},     {Token::number, {}},
      {Token::key, "type"},     {Token::string, {}},     {Token::key, "timestamp"},
      {Token::number, {}},      {Token::key, "payload"}, {Token::objectBegin, {}},
  };
  // seq and timestamp are integers, so their text must equal to_string exactly, for example a
  // timestamp of -42 gives "-42".
  expected[2].text = std::to_string(t.Seq);
  expected[4].text = fuzz::replaceInvalidUtf8(t.Type);
  expected[6].text = std::to_string(t.Timestamp);
  // The payload in ascending byte order of its keys (the map's order).
  for (const auto& [k, v] : t.payload) {
    expected.push_back({Token::key, fuzz::replaceInvalidUtf8(k)});
    if (const auto* s = std::get_if<std::string>(&v))
      expected.push_back({Token::string, fuzz::replaceInvalidUtf8(*s)});
    else if (const auto* i = std::get_if<std::int64_t>(&v))
      expected.push_back({Token::number, std::to_string(*i)});
    else
      expected.push_back({Token::number, {}});  // compared by value below
  }
  // One end for the payload object and one for the record.
  expected.push_back({Token::objectEnd, {}});
  expected.push_back({Token::objectEnd, {}});

  // Checking the count first keeps expected[i] in range in the loop below.
  fuzz::check(tokens.size() == expected.size(), "token count");
  // The map's iteration order is the order in which keys were pushed into expected, so value stays
  // paired with its token.
  auto value = t.payload.begin();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    fuzz::check(tokens[i].kind == expected[i].kind, "token kind");
    // i > 9 excludes the head values at 2, 4, 6 and the payload object at 8, which also follow a
    // key. For payload {"a": 1.5}, index 9 is key "a" and index 10 is its value.
    if (i > 9 && tokens[i - 1].kind == Token::key) {
      // A payload value.
      const auto& v = (value++)->second;
      if (const double* d = std::get_if<double>(&v)) {
        const auto& txt = tokens[i].text;
        fuzz::check(
            std::bit_cast<std::uint64_t>(numberFromText(txt)) == std::bit_cast<std::uint64_t>(*d),
            "a float reads back to the same bits");
        // With integral true and no exponent, 3.0 must be written "3".
        const bool integral = std::trunc(*d) == *d;
        const double mag = std::fabs(*d);
        // Zero, including negative zero, never takes the exponent form. For example, 1e21 must
        // contain 'e', while 1e20 is written out in full digits.
        const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
        fuzz::check(exponent == (txt.find('e') != std::string::npos),
                    "exponent form exactly outside [1e-6, 1e21)");
        if (integral && !exponent)
          fuzz::check(txt.find('.') == std::string::npos, "an integral float has no fraction");
        continue;
      }
    }
    // Doubles have already left via continue. Strings, keys and int64 numbers are compared by
    // text.
    if (tokens[i].kind == Token::string || tokens[i].kind == Token::key ||
        tokens[i].kind == Token::number)
      fuzz::check(tokens[i].text == expected[i].text, "value comes back unchanged");
  }
  return 0;
}
