/*
 * Wraps a hiredis context: open connects and sets the I/O timeout, append queues commands that
 * next sends and reads back in order, and free functions classify replies.
 */
#include "redis/connection.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <vector>

namespace orvanel::redis {

namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  // Splits milliseconds into whole seconds and a remainder in microseconds: 2500 ms gives 2 s and
  // 500000 µs.
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

void ReplyDeleter::operator()(redisReply* r) const noexcept {
  freeReplyObject(r);
}

std::unique_ptr<Connection> Connection::open(const Endpoint& where,
                                             std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds ioTimeout,
                                             std::string& error) {
  redisContext* c =
      redisConnectWithTimeout(where.host.c_str(), where.port, toTimeval(connectTimeout));
  if (c == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  // A context can come back with err set, so a failed connect still has its context freed, and
  // errstr is copied before redisFree.
  if (c->err != 0 || redisSetTimeout(c, toTimeval(ioTimeout)) != REDIS_OK) {
    error = c->errstr;
    redisFree(c);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(c));
}

Connection::~Connection() {
  redisFree(c_);
}

void Connection::append(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  // Pointers go with their lengths, so arguments need not end in a null byte and may contain zero
  // bytes.
  for (const auto a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // Fails only when out of memory; the reply that never comes then reports the error.
  redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

Reply Connection::next() {
  void* reply = nullptr;
  // Once err is set the context is of no further use, so no further read is tried.
  if (c_->err != 0 || redisGetReply(c_, &reply) != REDIS_OK) return nullptr;
  return Reply(static_cast<redisReply*>(reply));
}

std::string Connection::error() const {
  return c_->err != 0 ? c_->errstr : "no error";
}

// Shuts the socket down without closing it, so the descriptor stays the context's to close in
// redisFree and cannot be reused while the owner is still inside a command.
void Connection::interrupt() noexcept {
  ::shutdown(c_->fd, SHUT_RDWR);
}

void blockBrokenPipeSignal() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool isError(const redisReply& r) noexcept {
  return r.type == REDIS_REPLY_ERROR;
}

std::string_view text(const redisReply& r) noexcept {
  if (r.type != REDIS_REPLY_STRING && r.type != REDIS_REPLY_STATUS && r.type != REDIS_REPLY_ERROR)
    return {};
  return {r.str, r.len};
}

bool isTransientError(const redisReply& r) noexcept {
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "LOADING", "BUSY",       "MASTERDOWN",  "TRYAGAIN", "READONLY",
      "OOM",     "NOREPLICAS", "CLUSTERDOWN", "MISCONF"};
  if (!isError(r)) return false;
  const auto t = text(r);
  // A prefix counts only as a whole word: BUSY matches "BUSY ..." or a bare "BUSY", but not
  // "BUSYKEY ...".
  for (const auto p : kPrefixes)
    if (t.starts_with(p) && (t.size() == p.size() || t[p.size()] == ' ')) return true;
  return false;
}

}  // namespace orvanel::redis
