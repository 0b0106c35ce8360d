// The event streams' own limits, in process with small values: the byte bound and the stall
// close, and the cap on open streams.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "robust_support.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"

namespace robust {
namespace {

using orvanel::EventStreams;
using orvanel::HttpReply;
using orvanel::HttpRequest;
using orvanel::PlainHandler;
using orvanel::RouteTable;
using orvanel::StreamLimits;

constexpr std::string_view kStream = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";

RouteTable routesWith(EventStreams& streams) {
  RouteTable routes;
  routes.add({"/", orvanel::PathMatch::fallback, PlainHandler([](const HttpRequest&) {
                HttpReply reply;
                reply.contentType = "text/plain";
                reply.body = "plain\n";
                return reply;
              })});
  routes.add({"/events", orvanel::PathMatch::exact, streams.handler()});
  return routes;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each test has a bus of its own.
class StreamLimitsTest : public ::testing::Test {
 protected:
  void publish(int count, std::size_t bytes) {
    const std::string filler(bytes, 'f');
    for (int i = 0; i < count; ++i)
      bus.publish({0, "ATTITUDE", orvanel::nowMs(), {{"fill", filler}}});
  }
  orvanel::Bus bus{"stream-limits-test"};
};

// A stream is let go only when both hold: it is at its byte bound, and its socket has taken
// nothing for the stall time. A client that stops reading small records, or that reads large
// ones slowly, stays.
TEST_F(StreamLimitsTest, OnlyAStreamStalledAtItsByteBoundIsClosed) {
  StreamLimits limits;
  limits.holdBytes = 256 * 1024;
  limits.stallTimeout = 1000ms;
  struct Case {
    const char* name;
    std::function<void()> publishing;        // runs once the client is connected
    std::function<void(Client&)> meanwhile;  // every 50 ms for 5 s
    bool closed;
  };
  const Case cases[] = {
      // Records keep coming after its socket is full, so some do not fit while it waits.
      {"stops reading, large records", [this] { publish(100, 64 * 1024); },
       [this](Client&) { publish(1, 64 * 1024); }, true},
      {"stops reading, small records", [this] { publish(2000, 100); }, {}, false},
      // A short start, so that the reads (on this thread) begin at once even where publishing
      // is slow, as under a sanitizer; what follows soon fills its socket and its bound.
      {"reads slowly, large records", [this] { publish(8, 64 * 1024); },
       [this](Client& c) {
         // At most 8 KiB a turn: far less than is published, far more than the odd bytes of
         // a window probe, even if this thread is late for some turns.
         char tmp[2048];
         for (int k = 0; k < 4 && ::recv(c.fd(), tmp, sizeof tmp, MSG_DONTWAIT) > 0; ++k) {
         }
         publish(2, 64 * 1024);  // always far more than it can take
       },
       false},
  };
  for (const auto& c : cases) {
    EventStreams streams(bus, limits);
    InProcessServer server(routesWith(streams), {}, 1);
    Client client(server.port(), 4096);
    client.send(kStream);
    ASSERT_TRUE(client.waitFor(": connected\n\n")) << c.name;
    ASSERT_EQ(streams.open(), 1u) << c.name;
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);

    const auto start = Clock::now();
    c.publishing();
    bool closed = false;
    while (Clock::now() - start < 5s && !closed) {
      std::this_thread::sleep_for(50ms);
      if (c.meanwhile) c.meanwhile(client);
      closed = streams.stalledOut() > 0;
    }
    const auto after = Clock::now() - start;
    EXPECT_EQ(closed, c.closed) << c.name;
    if (c.closed) {
      // Not before the stall time; its socket stopped taking bytes right after the burst.
      EXPECT_GE(after, 950ms) << c.name;
      // A stream is counted open until it has unsubscribed.
      EXPECT_TRUE(eventually([&] { return streams.open() == 0; })) << c.name;
      EXPECT_TRUE(client.closedWithin(2s)) << c.name;
      std::printf("[ figure ] %s: closed %.2f s after it stopped reading (stall time 1 s)\n",
                  c.name, seconds(after));
    } else {
      EXPECT_EQ(streams.open(), 1u) << c.name;
      // And it still gets records once it reads.
      client.received().clear();
      publish(1, 10);
      EXPECT_TRUE(client.waitFor("data: ", 5s)) << c.name;
    }
  }
}

// Past the cap a stream gets a plain 503 and is closed, while plain requests go on being
// served; a stream that ends makes room for the next.
TEST_F(StreamLimitsTest, StreamsPastTheCapAreRefusedWith503) {
  StreamLimits limits;
  limits.maxStreams = 3;
  EventStreams streams(bus, limits);
  InProcessServer server(routesWith(streams), {}, 2);

  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    open.back()->send(kStream);
    ASSERT_TRUE(open.back()->waitFor(": connected\n\n")) << i;
  }
  EXPECT_EQ(streams.open(), 3u);

  for (int i = 0; i < 2; ++i) {
    Client refused(server.port());
    refused.send(kStream);
    EXPECT_TRUE(refused.closedWithin(5s));
    EXPECT_EQ(refused.received(),
              "HTTP/1.1 503 Service Unavailable\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n"
              "Content-Length: 17\r\n"
              "\r\n"
              "too many streams\n");
  }
  EXPECT_EQ(streams.refused(), 2u);

  Client plain(server.port());
  plain.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plain.waitFor("plain\n"));

  open.front()->reset();
  ASSERT_TRUE(eventually([&] { return streams.open() == 2; }));
  Client next(server.port());
  next.send(kStream);
  EXPECT_TRUE(next.waitFor(": connected\n\n"));
  EXPECT_EQ(streams.open(), 3u);
}

// The cap leaves the reserve for plain requests, and still lets the benchmark's 19,900 streams
// in under the usual limit of 20,000 descriptors.
TEST(StreamCap, LeavesAReserveForPlainRequests) {
  const struct {
    std::uint64_t limit;
    std::size_t inUse;
    std::size_t cap;
  } cases[] = {
      {20000, 19, 20000 - 19 - 64},
      {128, 19, 128 - 19 - 32},  // a quarter of a small limit
      {64, 19, 64 - 19 - 16},
      {30, 29, 1},  // no room at all: one stream still works
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvanel::streamCapForDescriptors(c.limit, c.inUse), c.cap) << c.limit;
  EXPECT_GE(orvanel::streamCapForDescriptors(20000, 19), 19900u);
}

}  // namespace
}  // namespace robust
