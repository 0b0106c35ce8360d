// The command request decoder against an independent reading of its rules; whatever it
// accepts comes out as valid UTF-8, and bytes after the first value change nothing.

#include "decode_reference.hpp"

namespace {

// A null field must decode as an empty string. A string field must equal the reference's bytes
// after U+FFFD replacement. This means the decoder is held to replacing invalid bytes in an
// accepted field, not to rejecting them.
bool sameString(const fuzz::json::value& v, const std::string& decoded) {
  if (v.is_null()) return decoded.empty();
  const auto& s = v.get_string();
  return decoded == fuzz::replaceInvalidUtf8(std::string_view(s.data(), s.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = orvanel::decodeCmdRequest(body);
  if (got) {
    fuzz::check(fuzz::isValidUtf8(got->Op) && fuzz::isValidUtf8(got->Body), "valid UTF-8 out");
    // The appended tail would be malformed, and it would give "op" a number, if the decoder read
    // past the first value. Equal results show that it stops there.
    const auto again = orvanel::decodeCmdRequest(std::string(body) + " }{\"op\":1 ");
    fuzz::check(again && again->Op == got->Op && again->Body == got->Body,
                "what follows the first value is not examined");
  }

  const auto ref = fuzz::readReference(body, {"op", "body"});
  // Without a verdict from the reference, only the decoder-side checks above apply.
  if (ref.verdict == fuzz::Verdict::unknown) return 0;
  if (ref.verdict == fuzz::Verdict::accept) {
    // The fields come in the order the names were passed: index 0 is "op", index 1 is "body".
    const bool typesOk = (ref.fields[0]->is_null() || ref.fields[0]->is_string()) &&
                         (ref.fields[1]->is_null() || ref.fields[1]->is_string());
    fuzz::check(typesOk == got.has_value(), "accepted exactly when the fields are strings or null");
    if (got)
      fuzz::check(sameString(*ref.fields[0], got->Op) && sameString(*ref.fields[1], got->Body),
                  "fields decoded as the reference reads them");
  } else {
    fuzz::check(!got, "rejected like the reference");
  }
  return 0;
}
