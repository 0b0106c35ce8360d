#pragma once
// An independent reading of the control request rules, on top of Boost.JSON's value parser, for
// the decoder fuzz targets. Where the rules leave room for more than one reading (several keys
// naming one field, Unicode case folding, surrogate escapes, the exact depth bound) it gives no
// verdict, and the target only checks what holds for every reading.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/decode.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

namespace json = boost::json;

enum class Verdict { accept, reject, unknown };

struct Reference {
  Verdict verdict = Verdict::unknown;
  // On accept: the value of each asked field, null when absent or null.
  std::vector<const json::value*> fields;
  std::vector<std::string> numberText;  // the text of each field that is a number
  json::value root;
};

inline std::size_t depthOf(const json::value& v) {
  std::size_t d = 0;
  if (v.is_array())
    for (const auto& e : v.get_array()) d = std::max(d, depthOf(e));
  else if (v.is_object())
    for (const auto& kv : v.get_object()) d = std::max(d, depthOf(kv.value()));
  else
    return 0;
  return d + 1;
}

// What the value tree forgets: the keys of the outermost object as written, duplicates
// included, and the text of each number directly inside it.
struct Scan {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::size_t depth = 0, keys = 0;
  std::string key, number;
  std::map<std::string, std::string> numberText;

  bool number_done(std::string_view last) {
    number.append(last);
    if (depth == 1) numberText[key] = number;
    number.clear();
    return true;
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return ++depth; }
  bool on_object_end(std::size_t, json::error_code&) { return depth--; }
  bool on_array_begin(json::error_code&) { return ++depth; }
  bool on_array_end(std::size_t, json::error_code&) { return depth--; }
  bool on_key_part(std::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) key.clear();
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) key.clear();
    key.append(s);
    if (depth == 1) ++keys;
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(std::string_view s, json::error_code&) {
    number.append(s);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, json::error_code&) { return number_done(s); }
  bool on_uint64(std::uint64_t, std::string_view s, json::error_code&) { return number_done(s); }
  bool on_double(double, std::string_view s, json::error_code&) { return number_done(s); }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }
};

inline Scan scan(std::string_view body, const json::parse_options& opt) {
  json::basic_parser<Scan> p(opt);
  json::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  return std::move(p.handler());
}

inline bool foldEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Reads the first JSON value of body and finds the named fields in it (lower-case names).
inline Reference readReference(std::string_view body, const std::vector<std::string>& names) {
  Reference ref;
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 2 * orvanel::kMaxJsonDepth;
  json::parser p(json::storage_ptr(), opt);
  json::error_code ec;
  // Reads the first complete value; an incomplete one is an error.
  p.write_some(body.data(), body.size(), ec);
  if (ec) {
    // Surrogate escapes and nesting depth are read differently by different parsers.
    const bool disputed = ec == json::error::too_deep ||
                          ec == json::error::illegal_leading_surrogate ||
                          ec == json::error::illegal_trailing_surrogate;
    ref.verdict = disputed ? Verdict::unknown : Verdict::reject;
    return ref;
  }
  ref.root = p.release();
  if (depthOf(ref.root) + 2 >= orvanel::kMaxJsonDepth) return ref;  // near the bound: no verdict
  static const json::value null;
  ref.fields.assign(names.size(), &null);
  ref.numberText.assign(names.size(), {});
  if (ref.root.is_null()) {
    ref.verdict = Verdict::accept;
    return ref;
  }
  if (!ref.root.is_object()) {
    ref.verdict = Verdict::reject;
    return ref;
  }
  // With a key written twice, a later null keeps the earlier value: a sequence Boost.JSON's
  // object no longer shows.
  const Scan written = scan(body, opt);
  if (written.keys != ref.root.get_object().size()) return ref;
  std::vector<int> matches(names.size(), 0);
  for (const auto& kv : ref.root.get_object()) {
    const std::string_view key = kv.key();
    // Unicode folds the Kelvin sign to k and the long s to s; readings differ on those.
    if (key.find("\xE2\x84\xAA") != std::string_view::npos ||
        key.find("\xC5\xBF") != std::string_view::npos)
      return ref;
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (!foldEquals(key, names[f])) continue;
      ++matches[f];
      ref.fields[f] = &kv.value();
      if (const auto t = written.numberText.find(std::string(key)); t != written.numberText.end())
        ref.numberText[f] = t->second;
    }
  }
  for (int m : matches)
    if (m > 1) return ref;  // which of several keys wins is a matter of reading
  ref.verdict = Verdict::accept;
  return ref;
}

}  // namespace fuzz
