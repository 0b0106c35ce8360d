#pragma once
// The record log's entry in the Redis stream, and reading entries out of Redis's replies.
//
// One entry per record: id `<epoch>-<seq>` and the fields `seq` (decimal), `run` (the run
// token) and `rec` (the record's JSON text, as served). The epoch is a millisecond time the
// writer fixes for each run, so ids grow across runs while the id still names the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/stream_id.hpp"

struct redisReply;

namespace orvanel::redis {

inline constexpr std::string_view kDefaultKey = "orvanel:records";
inline constexpr std::string_view kSeqField = "seq";
inline constexpr std::string_view kRunField = "run";
inline constexpr std::string_view kRecordField = "rec";

struct LogRecord {
  std::uint64_t seq = 0;
  std::string run;
  std::string json;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

struct StreamEntry {
  StreamId id;
  std::optional<LogRecord> record;  // empty when the entry lacks a field or its seq is not a number
};

// The entries of an XRANGE/XREVRANGE reply, in the reply's order; false when the reply is not
// an array of entries.
bool decodeEntries(const redisReply& reply, std::vector<StreamEntry>& out);
// The entries of an XREAD reply for one stream (none when it timed out); false when the reply
// has another shape.
bool decodeReadReply(const redisReply& reply, std::vector<StreamEntry>& out);

}  // namespace orvanel::redis
