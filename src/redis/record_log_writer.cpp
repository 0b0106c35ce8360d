#include "redis/record_log_writer.hpp"

#include <hiredis/hiredis.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "redis/backoff.hpp"
#include "redis/connection.hpp"

namespace orvanel::redis {

namespace {

// Redis's answer to an XADD whose id is not above the stream's newest.
constexpr std::string_view kIdNotAbove = "equal or smaller than the target stream top item";

constexpr std::size_t kMinimumHold = 512;  // the viewers' window

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string where(const Endpoint& e) {
  return e.host + ":" + std::to_string(e.port);
}

WriterOptions normalised(WriterOptions o) {
  o.holdLimit = std::max(o.holdLimit, kMinimumHold);
  o.batchLimit = std::max<std::size_t>(o.batchLimit, 1);
  o.maxLength = std::max<std::size_t>(o.maxLength, 1);
  return o;
}

}  // namespace

RecordLogWriter::RecordLogWriter(WriterOptions options)
    : options_(normalised(std::move(options))),
      maxLengthText_(std::to_string(options_.maxLength)),
      thread_([this] { run(); }) {}

RecordLogWriter::~RecordLogWriter() {
  stop();
}

void RecordLogWriter::publish(std::uint64_t seq, std::string_view run,
                              std::string_view recordJson) {
  Held h{seq, std::string(run), std::string(recordJson)};
  bool wake = false;
  {
    std::lock_guard lock(m_);
    ++stats_.published;
    pending_.push_back(std::move(h));
    if (pending_.size() > options_.holdLimit) {
      pending_.pop_front();
      ++stats_.dropped;
    }
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

bool RecordLogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return settled_.wait_for(lock, timeout, [&] { return pending_.empty() && inFlight_ == 0; });
}

void RecordLogWriter::stop() {
  stop_.stop();
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

WriterStats RecordLogWriter::stats() const {
  std::lock_guard lock(m_);
  WriterStats s = stats_;
  s.held = pending_.size() + inFlight_;
  return s;
}

void RecordLogWriter::run() {
  blockBrokenPipeSignal();
  pthread_setname_np(pthread_self(), "redis-log-write");  // as top -H and /proc show it
  // A batch thread: when publish() wakes it, it does not take the CPU from the thread that
  // woke it (a simulation step, an event loop) before that thread's turn is over. Measured with
  // bench/record_log_bench at 22 records/s: publish() p50 8.5 us instead of 160 us. (On Linux,
  // pid 0 means this thread only.)
  const sched_param none{};
  sched_setscheduler(0, SCHED_BATCH, &none);
  Backoff backoff(options_.retryFirst, options_.retryCeiling);
  std::unique_ptr<Connection> conn;
  std::vector<Held> batch;
  while (!stop_.stopped()) {
    if (!conn) {
      conn = connect();
      if (!conn) {
        if (!stop_.sleepFor(backoff.next())) break;
        continue;
      }
      backoff.reset();
    }
    if (!takeBatch(batch)) break;
    const Outcome outcome = send(*conn, batch);
    settle(batch, outcome);
    if (!outcome.connectionGood) {
      noteLost(outcome.failure);
      stop_.detach();
      conn.reset();
      if (!stop_.sleepFor(backoff.next())) break;
    }
  }
  stop_.detach();
  std::lock_guard lock(m_);
  stats_.connected = false;
}

std::unique_ptr<Connection> RecordLogWriter::connect() {
  std::string error;
  auto conn =
      Connection::open(options_.redis, options_.connectTimeout, options_.commandTimeout, error);
  if (conn && !stop_.attach(*conn)) return nullptr;
  if (conn && !placeAfterNewest(*conn, error)) {
    stop_.detach();
    conn.reset();
  }
  if (!conn) {
    noteLost(error);
    return nullptr;
  }
  std::uint64_t held = 0, dropped = 0, connects = 0;
  {
    std::lock_guard lock(m_);
    connects = ++stats_.connects;
    stats_.connected = true;
    held = pending_.size();
    dropped = stats_.dropped - droppedAtLoss_;
  }
  if (connects == 1 || lostLogged_) {
    log("redis record log: connected to " + where(options_.redis) + ", stream " + options_.key +
        (lostLogged_ ? "; writing " + std::to_string(held) + " held records, " +
                           std::to_string(dropped) + " dropped meanwhile"
                     : ""));
  }
  lostLogged_ = false;
  return conn;
}

// Reads the stream's newest entry: when it belongs to another run and its id is not below
// ours, this run's ids move above it (else Redis would refuse every record of this run).
bool RecordLogWriter::placeAfterNewest(Connection& c, std::string& error) {
  const Reply reply = c.command({"XREVRANGE", options_.key, "+", "-", "COUNT", "1"});
  if (!reply || isTransientError(*reply)) {
    error = reply ? std::string(text(*reply)) : c.error();
    return false;
  }
  std::vector<StreamEntry> newest;
  if (isError(*reply) || !decodeEntries(*reply, newest)) {
    log("redis record log: cannot read the newest entry of " + options_.key + ": " +
        std::string(text(*reply)));
    return true;  // the writes will tell (and count) what is wrong with the key
  }
  if (newest.empty()) return true;
  const StreamEntry& top = newest.front();
  if (top.record && top.record->run == epochRun_) return true;
  epochFloor_ = std::max(epochFloor_, top.id.ms + 1);
  if (!epochRun_.empty() && epoch_ < epochFloor_) {
    log("redis record log: " + options_.key + " holds newer entries of another run; run " +
        epochRun_ + " continues at ids " + std::to_string(epochFloor_) + "-<seq>");
    epoch_ = epochFloor_;
  }
  return true;
}

std::uint64_t RecordLogWriter::epochFor(const std::string& run) {
  if (run != epochRun_) {
    epoch_ = std::max({nowMs(), epoch_ + 1, epochFloor_});
    epochRun_ = run;
  }
  return epoch_;
}

bool RecordLogWriter::takeBatch(std::vector<Held>& batch) {
  batch.clear();
  std::unique_lock lock(m_);
  while (pending_.empty() && !stopping_) {
    idle_ = true;
    wake_.wait(lock);
  }
  idle_ = false;
  if (stopping_) return false;
  const std::size_t n = std::min(pending_.size(), options_.batchLimit);
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  inFlight_ = n;
  return true;
}

RecordLogWriter::Outcome RecordLogWriter::send(Connection& c, const std::vector<Held>& batch) {
  for (const Held& h : batch) {
    const std::string id = StreamId{epochFor(h.run), h.seq}.text();
    const std::string seq = std::to_string(h.seq);
    c.append({"XADD", options_.key, "MAXLEN", "~", maxLengthText_, id, kSeqField, seq, kRunField,
              h.run, kRecordField, h.json});
  }
  Outcome out;
  for (; out.settled < batch.size(); ++out.settled) {
    const Reply reply = c.next();
    if (!reply || isTransientError(*reply)) {
      // The replies after this one are not read: the connection goes, and these records are
      // sent again later; any that got in are then refused as already present.
      out.failure = reply ? std::string(text(*reply)) : c.error();
      out.connectionGood = false;
      break;
    }
    if (!isError(*reply)) {
      ++out.written;
    } else if (text(*reply).find(kIdNotAbove) != std::string_view::npos) {
      ++out.alreadyPresent;
    } else {
      ++out.rejected;
      if (text(*reply) != lastRefusal_) {
        lastRefusal_ = std::string(text(*reply));
        log("redis record log: record " + std::to_string(batch[out.settled].seq) +
            " refused: " + lastRefusal_);
      }
    }
  }
  return out;
}

void RecordLogWriter::settle(std::vector<Held>& batch, const Outcome& outcome) {
  {
    std::lock_guard lock(m_);
    stats_.written += outcome.written;
    stats_.alreadyPresent += outcome.alreadyPresent;
    stats_.rejected += outcome.rejected;
    // What was not settled goes back in front of what came meanwhile, and the oldest go if
    // that is more than may be held.
    pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin() + outcome.settled),
                    std::make_move_iterator(batch.end()));
    while (pending_.size() > options_.holdLimit) {
      pending_.pop_front();
      ++stats_.dropped;
    }
    inFlight_ = 0;
  }
  batch.clear();
  settled_.notify_all();
}

void RecordLogWriter::noteLost(const std::string& reason) {
  bool wasConnected = false;
  {
    std::lock_guard lock(m_);
    ++stats_.connectionFailures;
    wasConnected = stats_.connected;
    stats_.connected = false;
    if (!lostLogged_) droppedAtLoss_ = stats_.dropped;
  }
  if (!lostLogged_ && !stop_.stopped()) {
    log("redis record log: " + std::string(wasConnected ? "lost " : "cannot reach ") +
        where(options_.redis) + " (" + reason + "); holding records, retrying");
    lostLogged_ = true;
  }
}

void RecordLogWriter::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

}  // namespace orvanel::redis
