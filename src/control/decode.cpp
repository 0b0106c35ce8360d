#include "control/decode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include "telemetry/utf8.hpp"

namespace orvanel {

namespace json = boost::json;

namespace {

enum class FieldKind { String, Bool, Number };

struct FieldSpec {
  std::string_view name;  // lower-case ASCII letters
  FieldKind kind;
};

struct FieldValue {
  bool exact = false;  // set by a key that matched the name exactly
  std::string text;
  bool flag = false;
  double number = 0;
};

// key equals name without regard to letter case. Besides the ASCII letters, Unicode's simple
// case folding takes two non-ASCII letters onto ASCII ones: U+017F (long s) to s and U+212A
// (Kelvin sign) to k.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c == n || (c >= 'A' && c <= 'Z' && c - 'A' + 'a' == n)) {
      ++i;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Event handler for Boost.JSON's basic_parser: fills the fields of the top-level object and
// skips everything else, so that no document tree is built and any number's text is at hand.
class RequestHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  RequestHandler(std::span<const FieldSpec> fields, std::span<FieldValue> values)
      : fields_(fields), values_(values) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 1 && current_) return fail(ec);  // an object for a field
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && current_)) return fail(ec);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    matchKey();
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!expect(FieldKind::String, ec)) return false;
    if (capturing()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!expect(FieldKind::String, ec)) return false;
    if (capturing()) {
      text_.append(s.data(), s.size());
      if (assign_) current_->text = toValidUtf8(text_);
    }
    return done();
  }

  bool on_number_part(json::string_view s, json::error_code& ec) {
    if (!expect(FieldKind::Number, ec)) return false;
    if (capturing()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) {
    return number(s, 0, ec);
  }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) {
    return number(s, 0, ec);
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) { return number(s, d, ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (!expect(FieldKind::Bool, ec)) return false;
    if (capturing() && assign_) current_->flag = b;
    return done();
  }
  bool on_null(json::error_code&) { return done(); }  // accepted anywhere; changes nothing

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  void matchKey() {
    current_ = nullptr;
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      const bool exact = key_ == fields_[f].name;
      if (!exact && !equalFold(key_, fields_[f].name)) continue;
      current_ = &values_[f];
      kind_ = fields_[f].kind;
      // A case-folded key still has its value checked, but never replaces an exact key's.
      assign_ = exact || !current_->exact;
      if (exact) current_->exact = true;
      return;
    }
  }

  // A scalar is arriving: it must not be the whole document, and a field's value must be of
  // the field's kind. Values of unknown keys and of nested containers pass unexamined.
  bool expect(FieldKind kind, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && current_ && kind_ != kind) return fail(ec);
    return true;
  }

  bool capturing() const { return depth_ == 1 && current_; }

  bool done() {
    if (depth_ == 1) {
      current_ = nullptr;
      text_.clear();
    }
    return true;
  }

  // The number's whole text is read with from_chars, which rounds correctly. A value beyond
  // the range of a double fails; one below it underflows to zero (from_chars reports both as
  // out of range; the parser's own approximation d tells them apart).
  bool number(json::string_view last, double d, json::error_code& ec) {
    if (!expect(FieldKind::Number, ec)) return false;
    if (!capturing()) return done();
    text_.append(last.data(), last.size());
    double v = 0;
    const auto [ptr, err] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    if (err == std::errc::result_out_of_range) {
      if (!(std::fabs(d) < 1)) return fail(ec);
      v = text_.front() == '-' ? -0.0 : 0.0;
    } else if (err != std::errc() || ptr != text_.data() + text_.size() || !std::isfinite(v)) {
      return fail(ec);
    }
    if (assign_) current_->number = v;
    return done();
  }

  std::span<const FieldSpec> fields_;
  std::span<FieldValue> values_;
  std::size_t depth_ = 0;
  FieldValue* current_ = nullptr;  // the field whose value comes next, at depth 1
  FieldKind kind_ = FieldKind::String;
  bool assign_ = false;
  std::string key_;
  std::string text_;  // the current field's string or number text, gathered from its parts
};

// Decodes one JSON value from the start of body into values; false when it is not decodable.
bool decodeFields(std::string_view body, std::span<const FieldSpec> fields,
                  std::span<FieldValue> values) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<RequestHandler> parser(options, fields, values);
  json::error_code ec;
  // With more = false the parser stops after the first complete value and its trailing white
  // space, reporting an incomplete value as an error; what follows is never looked at.
  parser.write_some(false, body.data(), body.size(), ec);
  return !ec && parser.done();
}

}  // namespace

std::optional<CmdRequest> decodeCmdRequest(std::string_view body) {
  static constexpr FieldSpec fields[] = {{"op", FieldKind::String}, {"body", FieldKind::String}};
  FieldValue values[2];
  if (!decodeFields(body, fields, values)) return std::nullopt;
  return CmdRequest{std::move(values[0].text), std::move(values[1].text)};
}

std::optional<FastRequest> decodeFastRequest(std::string_view body) {
  static constexpr FieldSpec fields[] = {{"fast", FieldKind::Bool}, {"mul", FieldKind::Number}};
  FieldValue values[2];
  if (!decodeFields(body, fields, values)) return std::nullopt;
  return FastRequest{values[0].flag, values[1].number};
}

}  // namespace orvanel
