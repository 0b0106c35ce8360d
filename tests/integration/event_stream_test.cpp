// The event stream under load, in process: many clients and fast publication, and a client
// whose socket fills up. Publication is paced in bursts smaller than a subscriber's queue, so
// no record may be dropped and any gap or reordering is a fault of the delivery path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <charconv>
#include <functional>
#include <vector>

#include "robust_support.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"

namespace {

using namespace std::chrono_literals;
using robust::Clock;

orvanel::RouteTable streamRoutes(orvanel::EventStreams& streams) {
  orvanel::RouteTable routes;
  routes.add({"/events", orvanel::PathMatch::exact, streams.handler()});
  return routes;
}

// One stream client on a non-blocking socket, keeping the sequence numbers it received.
struct StreamClient {
  testsupport::SocketClient socket;
  int fd;
  std::string buf;
  bool connected = false;  // ": connected" seen
  std::vector<std::uint64_t> seqs;
  std::size_t badFrames = 0;

  explicit StreamClient(std::uint16_t port, int rcvbuf = 0)
      : socket(port, rcvbuf), fd(socket.fd()) {
    if (!socket.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"))
      throw std::runtime_error("send failed");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // Reads what is there and parses every complete frame.
  void drain() {
    char tmp[65536];
    for (;;) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t pos = 0;
    if (!connected) {
      const auto head = buf.find("\r\n\r\n");
      if (head == std::string::npos) return;
      pos = head + 4;
    }
    for (;;) {
      const auto end = buf.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string_view frame(buf.data() + pos, end - pos);
      pos = end + 2;
      if (frame == ": connected") {
        connected = true;
        continue;
      }
      constexpr std::string_view prefix = "data: {\"seq\":";
      std::uint64_t seq = 0;
      if (frame.substr(0, prefix.size()) != prefix || frame.substr(frame.size() - 2) != "}}" ||
          std::from_chars(frame.data() + prefix.size(), frame.data() + frame.size(), seq).ec !=
              std::errc{}) {
        ++badFrames;
        continue;
      }
      seqs.push_back(seq);
    }
    buf.erase(0, pos);
  }
};

// Reads from every client until done() holds or the time runs out.
bool pumpUntil(std::vector<std::unique_ptr<StreamClient>>& clients,
               const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back({c->fd, POLLIN, 0});
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(fds.data(), fds.size(), 5);
    for (auto& c : clients) c->drain();
  }
  return true;
}

// Numbered as the bus will number it when published next from this thread alone.
orvanel::Telemetry record(const orvanel::Bus& bus, std::size_t payloadBytes) {
  return {bus.nextSeq(),
          "ATTITUDE",
          orvanel::nowMs(),
          {{"fill", std::string(payloadBytes, 'x')}, {"yaw", 0.25}}};
}

TEST(EventStreamLoad, EveryClientGetsEveryRecordInOrderUnderFastPublication) {
  orvanel::Bus bus("stream-load-test");
  orvanel::EventStreams streams(bus);
  robust::InProcessServer server(streamRoutes(streams), {}, 2);
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<StreamClient>(server.port()));
  ASSERT_TRUE(pumpUntil(clients, [&] {
    for (auto& c : clients)
      if (!c->connected) return false;
    return true;
  }));

  // Bursts published from this thread while the loops deliver the previous ones: wake-ups,
  // rounds and publications race in every combination, and no queue can overflow.
  std::uint64_t first = 0, last = 0;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 200; ++i) {
      auto t = record(bus, 40);
      if (!first) first = t.Seq;
      last = t.Seq;
      bus.publish(std::move(t));
      if (i % 10 == 0) std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(pumpUntil(clients,
                          [&] {
                            for (auto& c : clients)
                              if (c->seqs.empty() || c->seqs.back() != last) return false;
                            return true;
                          }))
        << "burst " << burst << " did not reach every client";
  }
  for (std::size_t k = 0; k < clients.size(); ++k) {
    const auto& s = clients[k]->seqs;
    ASSERT_EQ(s.size(), last - first + 1) << "client " << k;
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], first + i) << "client " << k;
    EXPECT_EQ(clients[k]->badFrames, 0u);
  }
}

TEST(EventStreamLoad, StalledClientDelaysNobodyAndGetsItsQueueIntactOnceItReads) {
  orvanel::Bus bus("stream-load-test");
  orvanel::EventStreams streams(bus);
  robust::InProcessServer server(streamRoutes(streams), {}, 1);  // both on one loop
  std::vector<std::unique_ptr<StreamClient>> reader, stalled;
  reader.push_back(std::make_unique<StreamClient>(server.port()));
  stalled.push_back(std::make_unique<StreamClient>(server.port(), 4096));
  auto connected = [](auto& cs) { return [&cs] { return cs.front()->connected; }; };
  ASSERT_TRUE(pumpUntil(reader, connected(reader)));
  ASSERT_TRUE(pumpUntil(stalled, connected(stalled)));

  // 200 records of 3 KB: far more than the stalled socket holds, fewer than its queue.
  std::uint64_t first = 0, last = 0;
  for (int i = 0; i < 200; ++i) {
    auto t = record(bus, 3000);
    if (!first) first = t.Seq;
    last = t.Seq;
    bus.publish(std::move(t));
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(pumpUntil(reader, [&] {
    return !reader[0]->seqs.empty() && reader[0]->seqs.back() == last;
  })) << "the reading client waited for the stalled one";
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(pumpUntil(
      stalled, [&] { return !stalled[0]->seqs.empty() && stalled[0]->seqs.back() == last; }));
  for (auto* c : {reader[0].get(), stalled[0].get()}) {
    ASSERT_EQ(c->seqs.size(), last - first + 1);
    for (std::size_t i = 0; i < c->seqs.size(); ++i) ASSERT_EQ(c->seqs[i], first + i);
    EXPECT_EQ(c->badFrames, 0u);
  }
}

}  // namespace
