#pragma once
// One blocking connection to Redis (hiredis), owned by one thread. Every read and write has a
// time limit, so a Redis that is stopped or unreachable turns into an error instead of a hang,
// and another thread may interrupt a command in progress.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "redis/endpoint.hpp"

struct redisContext;
struct redisReply;

namespace orvanel::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept;
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class Connection {
 public:
  // Null, with the reason in error, when no connection is made within connectTimeout.
  static std::unique_ptr<Connection> open(const Endpoint& where,
                                          std::chrono::milliseconds connectTimeout,
                                          std::chrono::milliseconds ioTimeout, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a command; nothing is sent until a reply is asked for, so commands appended one
  // after another go out together (a pipeline).
  void append(std::initializer_list<std::string_view> args);
  // The next reply, in the order the commands were appended. Null when the connection failed
  // (closed, timed out, interrupted); it is then of no further use.
  Reply next();
  Reply command(std::initializer_list<std::string_view> args) {
    append(args);
    return next();
  }
  std::string error() const;

  // Ends any read or write in progress and every later one; safe from another thread while
  // the owner is inside a command.
  void interrupt() noexcept;

 private:
  explicit Connection(redisContext* c) : c_(c) {}
  redisContext* c_;
};

// hiredis writes with write(2), so a socket that Redis closed raises SIGPIPE, which would end
// the process. Every thread that uses a Connection calls this first; the failed write then
// reports EPIPE instead.
void blockBrokenPipeSignal() noexcept;

bool isError(const redisReply& r) noexcept;
std::string_view text(const redisReply& r) noexcept;  // a string, status or error reply's text
// An error that says Redis cannot take writes for now (loading its data, busy with a script,
// out of memory, a replica...): the command may succeed when tried again later.
bool isTransientError(const redisReply& r) noexcept;

}  // namespace orvanel::redis
