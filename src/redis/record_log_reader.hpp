#pragma once
// An edge's side of the record log: reads the records the origin writes into the Redis stream
// and hands them on in order, saying where the sequence breaks.
//
// On its first connection the reader reads the stream's newest `window` entries (XREVRANGE)
// and delivers them, then follows the stream with XREAD BLOCK from the last id it read. After a
// lost connection it reconnects with back-off and goes on from that id, so a Redis that was
// paused, or restarted with its data, gives neither a gap nor a duplicate. When the stream has
// started over (Redis restarted without its data, the key deleted) it reads the newest
// `window` again. Either way every record is checked against the last one delivered: those
// already delivered are skipped, and a new run or missing seqs are reported on the batch that
// follows the break (see Sequencer).
//
// One connection per reader, one thread of its own. The sink is called on that thread, one
// batch at a time, in order; it should hand the records on quickly (the reader reads nothing
// meanwhile) and must not throw.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "redis/endpoint.hpp"
#include "redis/sequencer.hpp"
#include "redis/stop_signal.hpp"
#include "redis/stream_entry.hpp"
#include "redis/stream_id.hpp"

namespace orvanel::redis {

class Connection;

struct ReaderOptions {
  Endpoint redis;
  std::string key{kDefaultKey};
  std::size_t window = 512;      // entries read at the start and when the stream starts over
  std::size_t batchLimit = 512;  // entries per XREAD
  std::chrono::milliseconds block{
      1000};  // XREAD BLOCK; the reply deadline is this + commandTimeout
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds commandTimeout{2000};
  std::chrono::milliseconds retryFirst{100};
  std::chrono::milliseconds retryCeiling{2000};
  // One line per change of state; called on the reader's thread.
  std::function<void(std::string_view)> log;
};

struct ReaderStats {
  std::uint64_t delivered = 0;  // records handed to the sink
  std::uint64_t batches = 0;
  std::uint64_t newRuns = 0;    // batches that began a new run
  std::uint64_t gaps = 0;       // batches that followed missing records
  std::uint64_t missed = 0;     // seqs missing at those gaps
  std::uint64_t skipped = 0;    // read again after a reconnection, and not delivered twice
  std::uint64_t malformed = 0;  // entries without a seq, run or rec field: passed over
  std::uint64_t restarts = 0;   // times the stream was found to have started over
  std::uint64_t connects = 0;
  std::uint64_t connectionFailures = 0;  // attempts that failed and connections lost
  bool connected = false;
  bool filled = false;  // the first window was delivered
};

class RecordLogReader {
 public:
  using Sink = std::function<void(LogBatch&&)>;

  // Starts the reader's thread. Its first delivery is the window read at the start, a batch
  // with Continuity::first (empty when the stream is).
  RecordLogReader(ReaderOptions options, Sink sink);
  ~RecordLogReader();  // stop()
  RecordLogReader(const RecordLogReader&) = delete;
  RecordLogReader& operator=(const RecordLogReader&) = delete;

  // Ends the thread within moments, whatever Redis is doing (but after a sink call in progress
  // returns); the sink is not called once stop() has returned.
  void stop();
  ReaderStats stats() const;

 private:
  void run();
  bool resume(Connection& c, std::string& error);
  bool fill(Connection& c, std::string& error);
  bool follow(Connection& c, std::string& error);
  void deliver(std::vector<StreamEntry> entries, bool initial);
  void noteConnected();
  void noteLost(const std::string& reason);
  void log(const std::string& line) const;

  const ReaderOptions options_;
  const Sink sink_;
  const std::string windowText_, batchText_, blockText_;
  StopSignal stop_;

  mutable std::mutex m_;
  ReaderStats stats_;

  // The reader thread's own.
  Sequencer sequencer_;
  std::optional<StreamId> position_;  // the newest id read; none before the first fill
  bool lostLogged_ = false;

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace orvanel::redis
