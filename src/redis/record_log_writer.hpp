#pragma once
// The origin's side of the record log: every published record goes once into a Redis stream
// (XADD <key> MAXLEN ~ <maxLength> <epoch>-<seq> seq <seq> run <run> rec <json>), in order.
//
// publish() may be called from any thread and never waits for Redis: it copies the record
// into a queue under a short lock. One thread of the writer's own takes what is queued and
// writes it in pipelined batches. While Redis is slow, stopped or gone, records stay queued
// (at most holdLimit; beyond that the oldest are dropped and counted), the thread reconnects
// with back-off, and on return writes what it holds in order.
//
// A batch whose replies were lost (a timeout, a broken connection) is sent again. Its records
// must not then appear twice: every entry carries an explicit id, `<epoch>-<seq>`, and Redis
// refuses an id that is not above the stream's newest, so a record that got in the first time
// is refused the second time (counted as alreadyPresent). The epoch is a millisecond time fixed
// for each run, above every id of another run already in the stream, so ids keep growing when
// the origin restarts and its seq starts again at 1.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis/endpoint.hpp"
#include "redis/stop_signal.hpp"
#include "redis/stream_entry.hpp"

namespace orvanel::redis {

class Connection;

struct WriterOptions {
  Endpoint redis;
  std::string key{kDefaultKey};
  std::size_t maxLength = 4096;  // MAXLEN ~: the stream keeps at least this many entries
  std::size_t holdLimit = 4096;  // records queued while Redis cannot take them; at least 512
  std::size_t batchLimit = 256;  // records per pipelined batch
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds commandTimeout{2000};  // a reply later than this ends the connection
  std::chrono::milliseconds retryFirst{100};       // back-off: first pause, doubling up to...
  std::chrono::milliseconds retryCeiling{2000};    // ...this one
  // One line per change of state (connected, lost, a refusal); called on the writer's thread.
  std::function<void(std::string_view)> log;
};

// Every published record is, at any moment, exactly one of: written, alreadyPresent, dropped,
// rejected or held.
struct WriterStats {
  std::uint64_t published = 0;
  std::uint64_t written = 0;         // XADD accepted
  std::uint64_t alreadyPresent = 0;  // sent again after a lost reply, and found in the stream
  std::uint64_t dropped = 0;         // the oldest, discarded while more than holdLimit were held
  std::uint64_t rejected = 0;        // refused by Redis for good (e.g. the key is not a stream)
  std::uint64_t held = 0;            // queued or in flight now
  std::uint64_t connects = 0;        // connections made (the first and every reconnection)
  std::uint64_t connectionFailures = 0;  // attempts that failed and connections lost
  bool connected = false;
};

class RecordLogWriter {
 public:
  // Starts the writer's thread, which connects at once.
  explicit RecordLogWriter(WriterOptions options);
  ~RecordLogWriter();  // stop()
  RecordLogWriter(const RecordLogWriter&) = delete;
  RecordLogWriter& operator=(const RecordLogWriter&) = delete;

  // Queues one record; seq grows within a run. Never blocks on Redis.
  void publish(std::uint64_t seq, std::string_view run, std::string_view recordJson);
  // Waits until every record published so far is written (or settled otherwise); false when
  // some are still held after timeout.
  bool flush(std::chrono::milliseconds timeout);
  // Ends the thread within moments, whatever Redis is doing; records still held stay unwritten.
  void stop();
  WriterStats stats() const;

 private:
  struct Held {
    std::uint64_t seq = 0;
    std::string run;
    std::string json;
  };
  struct Outcome {
    std::size_t settled = 0;  // replies read, from the start of the batch
    std::uint64_t written = 0, alreadyPresent = 0, rejected = 0;
    bool connectionGood = true;
    std::string failure;  // why not, when the connection is no longer good
  };

  void run();
  std::unique_ptr<Connection> connect();
  bool placeAfterNewest(Connection& c, std::string& error);
  std::uint64_t epochFor(const std::string& run);
  bool takeBatch(std::vector<Held>& batch);
  Outcome send(Connection& c, const std::vector<Held>& batch);
  void settle(std::vector<Held>& batch, const Outcome& outcome);
  void noteLost(const std::string& reason);
  void log(const std::string& line) const;

  const WriterOptions options_;
  const std::string maxLengthText_;
  StopSignal stop_;

  mutable std::mutex m_;
  std::condition_variable wake_;     // records queued, or stopping
  std::condition_variable settled_;  // a batch settled
  std::deque<Held> pending_;
  std::size_t inFlight_ = 0;
  bool idle_ = false;  // the thread waits for records: publish() must wake it
  bool stopping_ = false;
  WriterStats stats_;

  // The writer thread's own.
  std::string epochRun_;
  std::uint64_t epoch_ = 0;
  std::uint64_t epochFloor_ = 0;  // above the newest id of another run seen in the stream
  bool lostLogged_ = false;
  std::uint64_t droppedAtLoss_ = 0;
  std::string lastRefusal_;

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace orvanel::redis
