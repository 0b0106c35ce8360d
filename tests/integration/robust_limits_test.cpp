// The server's limits against slow, idle and vanishing clients, measured on an in-process server
// with short limits so that each case takes about a second.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "robust_support.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"

namespace robust {
namespace {

using orvanel::HttpReply;
using orvanel::HttpRequest;
using orvanel::PlainHandler;
using orvanel::Route;
using orvanel::RouteTable;
using orvanel::ServerLimits;
using orvanel::StreamHandler;

constexpr auto kHead = 1000ms;
constexpr auto kBody = 1600ms;
constexpr auto kIdle = 2200ms;
constexpr auto kWrite = 1300ms;

ServerLimits shortLimits() {
  ServerLimits l;
  l.headTimeout = kHead;
  l.bodyTimeout = kBody;
  l.idleTimeout = kIdle;
  l.writeTimeout = kWrite;
  l.lingerTimeout = 300ms;
  return l;
}

constexpr std::size_t kBigReply = 32u << 20;

RouteTable testRoutes(orvanel::EventStreams& streams) {
  RouteTable routes;
  routes.add({"/", orvanel::PathMatch::fallback, PlainHandler([](const HttpRequest& r) {
                HttpReply reply;
                reply.contentType = "text/plain";
                reply.body = "path=" + r.path + " body=" + std::to_string(r.body.size()) + "\n";
                return reply;
              })});
  routes.add({"/big", orvanel::PathMatch::exact, PlainHandler([](const HttpRequest&) {
                HttpReply reply;
                reply.contentType = "application/octet-stream";
                reply.body.assign(kBigReply, 'x');
                return reply;
              })});
  routes.add({"/events", orvanel::PathMatch::exact, streams.handler()});
  return routes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep their own heap
#else
constexpr bool kSanitized = false;
#endif

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each test has a bus of its own and the streams that follow it.
class Limits : public ::testing::Test {
 protected:
  void publish(orvanel::Payload payload) {
    bus.publish({0, "ATTITUDE", orvanel::nowMs(), std::move(payload)});
  }
  orvanel::Bus bus{"limits-test"};
  orvanel::EventStreams streams{bus};
};

// Each kind of slow client is closed once its phase's limit has passed, and not before.
TEST_F(Limits, SlowClientsAreClosedAtTheirLimit) {
  InProcessServer server(testRoutes(streams), shortLimits());
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    // Sets the client up; the limit runs from the moment this returns.
    std::function<void(Client&)> start;
    // Called every 100 ms while the connection stays open.
    std::function<void(Client&)> meanwhile;
  };
  const Case cases[] = {
      {"nothing sent", kHead, [](Client&) {}, {}},
      {"half a request line", kHead, [](Client& c) { c.send("GET /ind"); }, {}},
      // Bytes keep coming, but the head never completes.
      {"drip-fed head", kHead, [](Client& c) { c.send("GET / HTTP/1.1\r\nX-Slow: "); },
       [](Client& c) { c.send("a"); }},
      {"idle after a reply",
       kIdle,
       [](Client& c) {
         c.send(kGet);
         ASSERT_TRUE(c.waitFor("body=0\n"));
       },
       {}},
      {"half a head after a reply",
       kHead,
       [](Client& c) {
         c.send(kGet);
         ASSERT_TRUE(c.waitFor("body=0\n"));
         c.send("GET /next HTTP/1.1\r\n");
       },
       {}},
      {"slow body", kBody,
       [](Client& c) { c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc"); },
       [](Client& c) { c.send("d"); }},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    c.start(client);
    const auto started = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - started < c.limit + 4s) {
      closed = client.closedWithin(100ms);
      if (!closed && c.meanwhile) c.meanwhile(client);
    }
    const auto took = Clock::now() - started;
    EXPECT_TRUE(closed) << c.name;
    // Deadlines fire late, never early; the server's clock started a moment before ours. The
    // limits differ by more than this margin, so a wrong one would show.
    EXPECT_GE(took, c.limit - 150ms) << c.name;
    std::printf("[ figure ] %-26s limit %.1f s, closed after %.2f s\n", c.name, seconds(c.limit),
                seconds(took));
  }
}

// Each request restarts the clock: requests spread over longer than every limit all succeed.
TEST_F(Limits, KeptAliveConnectionServesRequestsSpreadOverTime) {
  InProcessServer server(testRoutes(streams), shortLimits());
  Client client(server.port());
  const auto started = Clock::now();
  for (int i = 0; i < 8; ++i) {
    client.received().clear();
    ASSERT_TRUE(client.send(kGet));
    ASSERT_TRUE(client.waitFor("body=0\n")) << i;
    std::this_thread::sleep_for(kHead / 2);
  }
  EXPECT_GT(Clock::now() - started, kIdle + kHead);
}

// A client that never takes its reply is let go after the write limit, the reply unfinished.
TEST_F(Limits, UnreadReplyIsAbandonedAfterTheWriteLimit) {
  InProcessServer server(testRoutes(streams), shortLimits());
  Client client(server.port(), 4096);
  client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(kWrite + 1500ms);
  EXPECT_TRUE(client.closedWithin(20s));
  EXPECT_LT(client.received().size(), kBigReply);
}

// The event stream has no limit: it stays open past every one of them and still delivers.
TEST_F(Limits, EventStreamOutlivesEveryLimit) {
  InProcessServer server(testRoutes(streams), shortLimits());
  Client client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.waitFor(": connected\n\n"));
  std::this_thread::sleep_for(kIdle + kHead + 500ms);
  publish({{"late", std::int64_t{1}}});
  EXPECT_TRUE(client.waitFor("\"late\":1"));
  EXPECT_FALSE(client.closedNow());
}

// Many connections stalled halfway through a request line do not hold up a normal request, and
// are all closed by the head limit.
TEST_F(Limits, ThousandStalledHeadsDoNotDelayARequest) {
  auto limits = shortLimits();
  limits.headTimeout = 3s;
  InProcessServer server(testRoutes(streams), limits);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 1000; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port()));
    stalled.back()->send("GET /some");
  }
  const auto opened = Clock::now();

  Client normal(server.port());
  const auto sent = Clock::now();
  normal.send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(normal.waitFor("body=0\n", limits.headTimeout));
  const auto served = Clock::now() - sent;
  // Served well before any stalled connection is let go.
  EXPECT_LT(served, limits.headTimeout / 2);

  std::size_t closed = 0;
  for (auto& c : stalled)
    if (c->closedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
            limits.headTimeout + 5s - (Clock::now() - opened))))
      ++closed;
  const auto allClosed = Clock::now() - opened;
  EXPECT_EQ(closed, stalled.size());
  std::printf(
      "[ figure ] normal request served in %.3f s beside 1000 stalled heads; "
      "all stalled closed %.2f s after opening (limit %.1f s)\n",
      seconds(served), seconds(allClosed), seconds(limits.headTimeout));
}

// A stream client that stops reading receives, once it reads again, no more than its byte bound
// of queued records plus what the socket buffers held: the server kept no growing backlog for
// it. With 64 KiB records the byte bound, not the queue's 256 records, is what stops it.
TEST_F(Limits, StalledStreamClientHoldsAtMostItsByteBound) {
  // Publishing takes longer than the stall time under a sanitizer; this case is about the bound.
  orvanel::StreamLimits limits;
  limits.stallTimeout = std::chrono::minutes(10);
  orvanel::EventStreams stalling(bus, limits);
  RouteTable routes;
  routes.add({"/events", orvanel::PathMatch::exact, stalling.handler()});
  InProcessServer server(std::move(routes), shortLimits());
  Client client(server.port(), 4096);
  client.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.waitFor(": connected\n\n"));
  ASSERT_EQ(stalling.open(), 1u);

  // 64 KiB frames: the socket buffers (at most a few MiB on loopback) hold only dozens.
  const std::string filler(64 * 1024, 'f');
  constexpr int kPublished = 2000;
  for (int i = 0; i < kPublished; ++i) publish({{"fill", filler}});

  // Still connected: it stalled for less than the stall time.
  EXPECT_TRUE(client.readUntilQuiet(2s));
  std::size_t frames = 0;
  const auto& r = client.received();
  for (auto pos = r.find("data: "); pos != std::string::npos; pos = r.find("data: ", pos + 1))
    ++frames;
  const std::size_t bound = orvanel::kStreamHoldBytes / (filler.size() + 100);
  EXPECT_GE(frames, bound);  // what it held was delivered once the client read again
  EXPECT_LT(frames, 256u);
  std::printf(
      "[ figure ] stalled stream client: %d records of 64 KiB published, %zu delivered after "
      "it resumed (byte bound %zu records)\n",
      kPublished, frames, bound);
}

// Stream clients that vanish in every abrupt way leave no subscriber and no descriptor behind.
TEST_F(Limits, VanishingStreamClientsLeaveNothingBehind) {
  // A full window makes the replay long enough to be cut in the middle.
  const std::string filler(2048, 'w');
  for (std::size_t i = 0; i < orvanel::kWindowCapacity; ++i) publish({{"fill", filler}});

  InProcessServer server(testRoutes(streams), shortLimits());
  // Each loop opens its reactor's descriptors with its first connection: count after that.
  for (int i = 0; i < 4; ++i) {
    Client warm(server.port());
    warm.send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(warm.closedWithin(5s));
  }
  const auto baseline = openDescriptors();
  constexpr std::string_view request = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::function<void(Client&)> endings[] = {
      [&](Client& c) {  // reset right after the request
        c.send(request);
        c.reset();
      },
      [&](Client& c) {  // half-close after the first frame
        c.send(request);
        c.waitFor(": connected\n\n");
        c.halfClose();
        c.closedWithin(5s);
      },
      [&](Client& c) {  // reset in the middle of the replay
        c.send(request);
        c.waitFor("\"fill\"");
        c.reset();
      },
      [&](Client& c) {  // close after part of the request
        c.send("GET /events HTTP/1.1\r\n");
      },
      [&](Client& c) {  // orderly close in the middle of the replay
        c.send(request);
        c.waitFor("\"fill\"");
      },
  };
  const auto churn = [&](int clients) {
    for (int i = 0; i < clients; ++i) {
      Client c(server.port());
      endings[i % std::size(endings)](c);
    }
    // A stream is counted open until it has unsubscribed.
    EXPECT_TRUE(eventually([&] { return streams.open() == 0; }))
        << streams.open() << " streams left";
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }))
        << openDescriptors() << " descriptors open, " << baseline << " before";
    std::this_thread::sleep_for(200ms);  // the last frames finish unwinding
    return mallinfo2().uordblks;
  };
  // The first round brings the loops' caches to their size; the second must leave the heap
  // where the first did, or something stays behind per client.
  const auto heapAfterFirst = churn(1500);
  const auto heapAfterSecond = churn(1500);
  std::printf(
      "[ figure ] heap in use after 1500 vanishing stream clients: %zu bytes; after 1500 "
      "more: %zu bytes\n",
      heapAfterFirst, heapAfterSecond);
  if (!kSanitized) {
    EXPECT_LT(static_cast<long>(heapAfterSecond) - static_cast<long>(heapAfterFirst), 32 * 1024);
  }
}

}  // namespace
}  // namespace robust
