/*
 * Runs one loop on its own thread: connect, resume from the last id read (or fill a fresh window),
 * then follow with blocking reads until the connection fails, back off and repeat. Entries pass
 * through the Sequencer, which splits them into batches for the sink. stats_ is the only state
 * shared with other threads, always under m_. position_, sequencer_ and lostLogged_ are touched
 * only by the loop. The constructor's member order matters: the option texts are built from the
 * normalised options_ before thread_ starts.
 */
#include "redis/record_log_reader.hpp"

#include <pthread.h>

#include <algorithm>

#include "redis/backoff.hpp"
#include "redis/connection.hpp"

namespace orvanel::redis {

namespace {

std::string where(const Endpoint& e) {
  return e.host + ":" + std::to_string(e.port);
}

ReaderOptions normalised(ReaderOptions o) {
  // A window or batch limit of zero is raised to 1.
  o.window = std::max<std::size_t>(o.window, 1);
  o.batchLimit = std::max<std::size_t>(o.batchLimit, 1);
  o.block = std::max(o.block, std::chrono::milliseconds(1));  // BLOCK 0 would wait for ever
  return o;
}

}  // namespace

RecordLogReader::RecordLogReader(ReaderOptions options, Sink sink)
    : options_(normalised(std::move(options))),
      sink_(std::move(sink)),
      windowText_(std::to_string(options_.window)),
      batchText_(std::to_string(options_.batchLimit)),
      blockText_(std::to_string(options_.block.count())),
      thread_([this] { run(); }) {}

RecordLogReader::~RecordLogReader() {
  stop();
}

void RecordLogReader::stop() {
  stop_.stop();
  // After the first join the thread is no longer joinable, so a second call does not join again.
  if (thread_.joinable()) thread_.join();
}

ReaderStats RecordLogReader::stats() const {
  std::lock_guard lock(m_);
  return stats_;
}

void RecordLogReader::run() {
  blockBrokenPipeSignal();
  pthread_setname_np(pthread_self(), "redis-log-read");  // as top -H and /proc show it
  Backoff backoff(options_.retryFirst, options_.retryCeiling);
  while (!stop_.stopped()) {
    std::string error;
    // The reply deadline adds BLOCK to the command timeout. With 1000 and 2000 ms, an XREAD that
    // waits its full second still has 2000 ms left for its reply.
    auto conn = Connection::open(options_.redis, options_.connectTimeout,
                                 options_.block + options_.commandTimeout, error);
    if (conn) {
      if (!stop_.attach(*conn)) break;
      if (resume(*conn, error)) {
        noteConnected();
        backoff.reset();
        while (follow(*conn, error)) {
        }
      }
      stop_.detach();
    }
    // Checked before noteLost, so a failure caused by stopping is neither counted nor logged as a
    // lost connection.
    if (stop_.stopped()) break;
    noteLost(error);
    conn.reset();
    // The connection is closed first, so no socket is held during the pause.
    if (!stop_.sleepFor(backoff.next())) break;
  }
  // Reached on every way out of the loop.
  std::lock_guard lock(m_);
  stats_.connected = false;
}

// After (re)connecting: the first time, or when the stream no longer reaches the last id read
// (it started over), read the newest window; otherwise go on from that id.
bool RecordLogReader::resume(Connection& c, std::string& error) {
  if (!position_) return fill(c, error);
  // If the newest id is still at or above position_, the stream still holds what was read. For
  // example, position 1700-42 with newest 1700-50 carries on, while newest 1600-3 means the stream
  // started over. An empty stream counts as intact only if the last fill found it empty, which
  // left position {0,0}.
  const Reply reply = c.command({"XREVRANGE", options_.key, "+", "-", "COUNT", "1"});
  std::vector<StreamEntry> newest;
  if (!reply || isError(*reply) || !decodeEntries(*reply, newest)) {
    error = !reply ? c.error() : isError(*reply) ? std::string(text(*reply)) : "unexpected reply";
    return false;
  }
  if (newest.empty() ? *position_ == StreamId{} : newest.front().id >= *position_) return true;
  log("redis record log: stream " + options_.key + " has started over; reading its newest " +
      windowText_ + " entries");
  {
    std::lock_guard lock(m_);
    ++stats_.restarts;
  }
  return fill(c, error);
}

bool RecordLogReader::fill(Connection& c, std::string& error) {
  const Reply reply = c.command({"XREVRANGE", options_.key, "+", "-", "COUNT", windowText_});
  std::vector<StreamEntry> entries;
  if (!reply || isError(*reply) || !decodeEntries(*reply, entries)) {
    error = !reply ? c.error() : isError(*reply) ? std::string(text(*reply)) : "unexpected reply";
    return false;
  }
  // XREVRANGE returns newest first. Reversing puts the entries in stream order for the sequencer
  // and leaves the newest last for position_.
  std::reverse(entries.begin(), entries.end());
  // Before any entry exists, follow from the stream's very start: ids of a new stream may be
  // below those of the one that went.
  position_ = entries.empty() ? StreamId{0, 0} : entries.back().id;
  // A refill after a restart finds filled already set, so it gets no forced empty first batch.
  const bool initial = !stats().filled;
  deliver(std::move(entries), initial);
  return true;
}

bool RecordLogReader::follow(Connection& c, std::string& error) {
  // position_ is always set here, because follow runs only after resume succeeded, and resume
  // either found it set or called fill.
  const Reply reply = c.command({"XREAD", "COUNT", batchText_, "BLOCK", blockText_, "STREAMS",
                                 options_.key, position_->text()});
  std::vector<StreamEntry> entries;
  if (!reply || isError(*reply) || !decodeReadReply(*reply, entries)) {
    error = !reply ? c.error() : isError(*reply) ? std::string(text(*reply)) : "unexpected reply";
    return false;
  }
  if (!entries.empty()) {
    // Taken from the raw entries, so malformed ones also advance the position and are not read
    // again.
    position_ = entries.back().id;
    deliver(std::move(entries), false);
  }
  return true;
}

void RecordLogReader::deliver(std::vector<StreamEntry> entries, bool initial) {
  std::vector<LogRecord> records;
  records.reserve(entries.size());
  std::uint64_t malformed = 0;
  for (auto& e : entries) {
    if (e.record)
      records.push_back(std::move(*e.record));
    else
      ++malformed;
  }
  auto batches = sequencer_.accept(std::move(records));
  if (initial && batches.empty()) batches.push_back(LogBatch{Continuity::first, 0, {}});
  {
    std::lock_guard lock(m_);
    stats_.malformed += malformed;
    // The sequencer keeps a running total, so it is copied rather than added.
    stats_.skipped = sequencer_.skipped();
    for (const auto& b : batches) {
      ++stats_.batches;
      stats_.delivered += b.records.size();
      if (b.continuity == Continuity::newRun) ++stats_.newRuns;
      if (b.continuity == Continuity::gap) {
        ++stats_.gaps;
        stats_.missed += b.missed;
      }
    }
  }
  // The sink is called outside the lock, so stats() callers do not wait on a slow sink.
  for (auto& b : batches) sink_(std::move(b));
  if (initial) {
    std::lock_guard lock(m_);
    // Set only after the sink has returned, so a stop during the first delivery leaves it false.
    stats_.filled = true;
  }
}

void RecordLogReader::noteConnected() {
  std::uint64_t connects = 0;
  {
    std::lock_guard lock(m_);
    connects = ++stats_.connects;
    stats_.connected = true;
  }
  // Pairs with noteLost: one "following" line after each logged loss, however many attempts failed
  // in between.
  if (connects == 1 || lostLogged_)
    log("redis record log: following " + options_.key + " on " + where(options_.redis));
  lostLogged_ = false;
}

void RecordLogReader::noteLost(const std::string& reason) {
  bool wasConnected = false;
  {
    std::lock_guard lock(m_);
    ++stats_.connectionFailures;
    wasConnected = stats_.connected;
    stats_.connected = false;
  }
  // Only the first failure of an outage is logged. Later failed attempts are only counted until
  // noteConnected clears the flag.
  if (!lostLogged_) {
    log("redis record log: " + std::string(wasConnected ? "lost " : "cannot reach ") +
        where(options_.redis) + " (" + reason + "); retrying");
    lostLogged_ = true;
  }
}

void RecordLogReader::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

}  // namespace orvanel::redis
