// SIGTERM and SIGINT stop the real binary cleanly: streams end after a whole frame, a request
// in flight is answered, idle connections close, a log line says so, and the exit status is 0.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "harness.hpp"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kStreamRequest = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

// How a connection ended, with everything it received.
struct Ending {
  std::string received;
  bool endOfFile = false;  // an orderly close
  int error = 0;           // errno of a failed read, such as ECONNRESET
};

// Reads until the server ends the connection or the time runs out.
Ending readToEnd(Conn& c, std::chrono::milliseconds timeout) {
  Ending e;
  e.received = c.received();
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const auto n = recv(c.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      e.received.append(buf, static_cast<std::size_t>(n));
    } else {
      if (n == 0)
        e.endOfFile = true;
      else
        e.error = errno;
      break;
    }
  }
  return e;
}

bool endsWithWholeFrame(const std::string& s) {
  return s.size() >= 2 && s.compare(s.size() - 2, 2, "\n\n") == 0;
}

struct StopCase {
  int signal;
  const char* name;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class SignalStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(SignalStop, EndsStreamsAfterWholeFramesFinishesRepliesAndExitsZero) {
  const auto [sig, name] = GetParam();
  Server server;
  // Records come thick and fast, so that frames are being written when the signal arrives.
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":1000})").status, 200);

  Conn reader(server.port());
  reader.send(kStreamRequest);
  ASSERT_NE(reader.readUntil(": connected\n\n").find(": connected\n\n"), std::string::npos);
  // A stream client that does not read for now: with its small buffers full, the server is in
  // the middle of a write to it when the signal comes.
  Conn slow(server.port(), "127.0.0.1", 4096, 536);
  slow.send(kStreamRequest);
  // A kept-alive connection, idle after one reply.
  Conn idle(server.port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.readUntil("\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  // A request whose head is still incomplete: it is finished after the signal.
  Conn pending(server.port());
  pending.send("GET /api/history HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto signalled = Clock::now();
  server.signal(sig);
  auto exited = std::async(std::launch::async, [&server] {
    const auto status = server.waitForExit(std::chrono::seconds(5));
    return std::make_pair(status, Clock::now());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pending.send("\r\n");

  const Ending fromReader = readToEnd(reader, std::chrono::seconds(4));
  const Ending fromSlow = readToEnd(slow, std::chrono::seconds(4));
  const Ending fromPending = readToEnd(pending, std::chrono::seconds(4));
  const Ending fromIdle = readToEnd(idle, std::chrono::seconds(4));
  const auto [status, gone] = exited.get();

  for (const auto& [who, e] : {std::pair{"reader", &fromReader}, std::pair{"slow", &fromSlow}}) {
    SCOPED_TRACE(who);
    EXPECT_TRUE(e->endOfFile) << "read error " << e->error;
    EXPECT_NE(e->received.find("data: "), std::string::npos);
    EXPECT_TRUE(endsWithWholeFrame(e->received))
        << e->received.substr(e->received.size() > 200 ? e->received.size() - 200 : 0);
  }
  // The request in flight is answered in full, then the connection closes.
  EXPECT_TRUE(fromPending.endOfFile) << "read error " << fromPending.error;
  const auto reply = parseResponse(fromPending.received);
  ASSERT_TRUE(reply) << fromPending.received;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), fromPending.received.size() - reply->head.size() - 2);
  EXPECT_TRUE(fromIdle.endOfFile) << "read error " << fromIdle.error;

  ASSERT_TRUE(status) << "still running 5 s after " << name;
  EXPECT_EQ(*status, 0);
  EXPECT_LT(gone - signalled, std::chrono::seconds(2));
  EXPECT_NE(server.stderrText().find(std::string("Orvanel Sim stopping (") + name + ")"),
            std::string::npos)
      << server.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"},
                                           StopCase{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bb
