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

// One event of a stream: a frame that is not only comments, with its fields as sent.
struct Event {
  std::string id;     // "" without an id line
  std::string event;  // "" for a plain message
  std::string data;
  std::uint64_t seq = 0;  // the record's, from its data; 0 when it has none
};

// A stream request sent as given (target, extra header lines), read as raw events. Nothing is
// read until the first read, so a client can stall from the start.
class EventReader {
 public:
  EventReader(std::uint16_t port, const std::string& target,
              const std::vector<std::string>& headers = {}, int receiveBuffer = 0,
              int maxSegment = 0);
  // Reads for up to timeout, stopping once `until` holds for a new event (then the last
  // returned), or the server closes the stream. Events after it are kept for the next call.
  template <class Pred>
  std::vector<Event> read(std::chrono::milliseconds timeout, Pred until);
  std::vector<Event> readEvents(std::size_t n, std::chrono::milliseconds timeout) {
    std::size_t got = 0;
    return read(timeout, [&](const Event&) { return ++got >= n; });
  }
  const std::string& head() const { return head_; }  // the response head, once read
  bool closed() const { return closed_; }
  // Every byte after the response head received so far.
  const std::string& body() const { return body_; }

 private:
  void readMore(std::chrono::milliseconds timeout);
  Conn conn_;
  std::string head_;
  std::string body_;
  std::size_t parsedTo_ = 0;
  std::deque<Event> parsed_;
  bool closed_ = false;
};

template <class Pred>
std::vector<Event> EventReader::read(std::chrono::milliseconds timeout, Pred until) {
  std::vector<Event> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!parsed_.empty()) {
      out.push_back(std::move(parsed_.front()));
      parsed_.pop_front();
      if (until(out.back())) return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return out;
    readMore(std::min(left, std::chrono::milliseconds(50)));
  }
}

// Median of the gaps between consecutive values, 0 with fewer than two values.
double medianGap(const std::vector<double>& values);

}  // namespace bb
