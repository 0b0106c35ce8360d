/*
 * Walks hiredis reply trees for stream reads. decodeReadReply unwraps the one-stream XREAD
 * envelope and hands its entry list to decodeEntries, which parses each id and passes the field
 * array to decodeFields. A malformed envelope, entry or id fails the whole call, while bad fields
 * only leave that entry's record empty.
 */
#include "redis/stream_entry.hpp"

#include <hiredis/hiredis.h>

#include <charconv>

namespace orvanel::redis {

namespace {

std::string_view str(const redisReply& r) {
  // Non-string replies read as empty, so they match no field name and fail the seq parse.
  return r.type == REDIS_REPLY_STRING ? std::string_view(r.str, r.len) : std::string_view();
}

std::optional<LogRecord> decodeFields(const redisReply& fields) {
  if (fields.type != REDIS_REPLY_ARRAY || fields.elements % 2 != 0) return std::nullopt;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> run, json;
  for (std::size_t i = 0; i + 1 < fields.elements; i += 2) {
    const auto name = str(*fields.element[i]);
    const auto value = str(*fields.element[i + 1]);
    if (name == kSeqField) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Rejects empty text, trailing characters and values over 64 bits; a repeated field keeps
      // the last value that parsed.
      if (ec == std::errc{} && end == value.data() + value.size() && !value.empty()) seq = n;
    } else if (name == kRunField) {
      run = std::string(value);
    } else if (name == kRecordField) {
      json = std::string(value);
    }
  }
  if (!seq || !run || !json) return std::nullopt;
  return LogRecord{*seq, std::move(*run), std::move(*json)};
}

}  // namespace

bool decodeEntries(const redisReply& reply, std::vector<StreamEntry>& out) {
  if (reply.type != REDIS_REPLY_ARRAY) return false;
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply& e = *reply.element[i];
    if (e.type != REDIS_REPLY_ARRAY || e.elements != 2) return false;
    const auto id = StreamId::parse(str(*e.element[0]));
    if (!id) return false;
    // Entries pushed before a later failure stay in out, even though the call returns false.
    out.push_back(StreamEntry{*id, decodeFields(*e.element[1])});
  }
  return true;
}

bool decodeReadReply(const redisReply& reply, std::vector<StreamEntry>& out) {
  if (reply.type == REDIS_REPLY_NIL) return true;
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 1) return false;
  const redisReply& stream = *reply.element[0];
  if (stream.type != REDIS_REPLY_ARRAY || stream.elements != 2) return false;
  return decodeEntries(*stream.element[1], out);
}

}  // namespace orvanel::redis
