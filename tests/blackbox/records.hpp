#pragma once
// Reading telemetry records from a live event stream in black-box tests.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "harness.hpp"

namespace bb {

struct Record {
  std::uint64_t seq = 0;
  std::string type;
  std::int64_t timestamp = 0;
  std::string json;     // the frame's data, "" for a record that could not be encoded
  std::string payload;  // the payload object's text
  std::chrono::steady_clock::time_point received;

  // The text of a payload value as written ("470", "\"NORMAL\""), "" when absent.
  std::string raw(const std::string& key) const;
  double number(const std::string& key) const;     // NaN when absent or not a number
  std::string text(const std::string& key) const;  // a string value without its quotes
};

// An open event stream; frames are parsed as they arrive.
class Stream {
 public:
  explicit Stream(std::uint16_t port);
  // Reads for up to timeout, stopping early once `until` returns true for a new record, which
  // is then the last one returned. Records that arrived after it are kept for the next call.
  template <class Pred>
  std::vector<Record> read(std::chrono::milliseconds timeout, Pred until);
  std::vector<Record> read(std::chrono::milliseconds timeout) {
    return read(timeout, [](const Record&) { return false; });
  }
  std::size_t emptyFrames() const { return emptyFrames_; }

 private:
  void parseFrames();
  Conn conn_;
  std::deque<Record> parsed_;
  std::size_t emptyFrames_ = 0;
};

template <class Pred>
std::vector<Record> Stream::read(std::chrono::milliseconds timeout, Pred until) {
  std::vector<Record> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    parseFrames();
    while (!parsed_.empty()) {
      out.push_back(std::move(parsed_.front()));
      parsed_.pop_front();
      if (until(out.back())) return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    conn_.readUntil("\n\n", std::min(left, std::chrono::milliseconds(50)));
  }
}

// Median of the gaps between consecutive values, 0 with fewer than two values.
double medianGap(const std::vector<double>& values);

}  // namespace bb
