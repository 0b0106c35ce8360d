// Everything at once, for ThreadSanitizer: publishers on several threads, stream clients that
// join, drain and vanish, commands and speed changes over HTTP and by direct call, and the
// acknowledgement tasks they start. In a plain build it checks that all of it settles: no
// subscriber and no pending acknowledgement is left, and every frame a client saw was whole.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "app/health.hpp"
#include "app/metrics_page.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "control/endpoints.hpp"
#include "robust_support.hpp"
#include "sim/generator_watch.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"

namespace robust {
namespace {

using namespace orvanel;

// Every complete frame in a stream's bytes (after the response head) is a record, ": connected"
// or ": ping"; a cut frame can only be the last.
bool framesWhole(const std::string& bytes) {
  auto pos = bytes.find("\r\n\r\n");
  if (pos == std::string::npos) return true;
  pos += 4;
  while (pos < bytes.size()) {
    const auto end = bytes.find("\n\n", pos);
    if (end == std::string::npos) return true;
    const std::string_view frame(bytes.data() + pos, end - pos);
    const bool ok = frame == ": connected" || frame == ": ping" ||
                    (frame.substr(0, 7) == "data: {" && frame.back() == '}' &&
                     frame.find('\n') == std::string_view::npos);
    if (!ok) return false;
    pos = end + 2;
  }
  return true;
}

TEST(Stress, PublishersSubscribersAndCommandsAtOnce) {
  Bus bus("stress-test");
  Simulation sim(bus, 1);
  // Acknowledgements on a loop of their own, a thousand times faster than real time.
  asio::io_context acks(1);
  auto guard = asio::make_work_guard(acks);
  std::thread ackThread([&] { acks.run(); });
  Control control(sim, nullptr, acks.get_executor());
  sim.applyFastToggle(true, 1000);
  EventStreams streams(bus);

  // The server's own route table, as main builds it.
  Metrics metrics(record_type::kAll);
  GeneratorWatch generatorWatch(std::chrono::steady_clock::now());
  Health health(generatorWatch, [&sim] { return sim.settings(); });
  const MetricsSources sources{metrics, streams, sim, control.acks(),
                               std::chrono::steady_clock::now()};
  auto routes = buildRoutes({bus, control, streams, metrics, generatorWatch, health, sources}, {});
  InProcessServer server(std::move(routes), ServerLimits{}, 2);

  std::atomic<bool> stop{false};
  std::atomic<int> brokenFrames{0}, commandsQueued{0}, streamsOpened{0};
  std::vector<std::thread> threads;

  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; !stop; ++i) {
        bus.publish({0,
                     "ATTITUDE",
                     nowMs(),
                     {{"publisher", std::int64_t{p}}, {"i", std::int64_t{i}}, {"x", 0.5 * i}}});
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });

  for (int s = 0; s < 3; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; !stop; ++i) {
        Client c(server.port());
        c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
        ++streamsOpened;
        // Drain a while: the replay and some live records.
        c.waitFor("\"publisher\":" + std::to_string((i + s) % 4), 2s);
        if (!framesWhole(c.received())) ++brokenFrames;
        switch ((i + s) % 3) {
          case 0:
            c.reset();
            break;
          case 1:
            c.halfClose();
            c.closedWithin(5s);
            break;
          default:
            break;  // closed with unread bytes
        }
      }
    });

  // Commands and speed changes over HTTP on kept-alive connections.
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&, k] {
      Client c(server.port());
      for (int i = 0; !stop; ++i) {
        c.received().clear();
        const std::string body = i % 5 == 4 ? R"({"fast":true,"mul":1000})"
                                            : R"({"op":"STRESS)" + std::to_string(k) +
                                                  R"(","body":")" + std::to_string(i) + "\"}";
        const std::string path = i % 5 == 4 ? "/api/fast" : "/api/cmd";
        c.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!c.waitFor("}\n", 5s)) break;
        if (c.received().find("{\"queued\":true}") != std::string::npos) ++commandsQueued;
      }
    });
  // And by direct call, beside the server's loops.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      HttpRequest r;
      r.method = "POST";
      r.body = R"({"op":"DIRECT","body":")" + std::to_string(i) + "\"}";
      if (control.command(r).status == 200) ++commandsQueued;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::this_thread::sleep_for(4s);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(brokenFrames.load(), 0);
  EXPECT_GT(streamsOpened.load(), 3);
  EXPECT_GT(commandsQueued.load(), 10);
  // A stream is counted open until it has unsubscribed.
  EXPECT_TRUE(eventually([&] { return streams.open() == 0; })) << streams.open() << " streams left";
  EXPECT_TRUE(eventually([&] { return control.acks().pending() == 0; }))
      << control.acks().pending() << " acknowledgements pending";

  guard.reset();
  acks.stop();
  ackThread.join();
}

}  // namespace
}  // namespace robust
