// The event stream over a real socket: head, first frames, departure.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace bb {
namespace {

TEST(EventStream, HeadThenConnectedThenStartupNotice) {
  Server server;
  for (const char* method : {"GET", "POST"}) {
    Conn c(server.port());
    c.send(std::string(method) + " /events HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto raw = c.readUntil("}}\n\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "X-Accel-Buffering: no\r\n"
        "\r\n"
        ": connected\n\n";
    ASSERT_EQ(raw.substr(0, head.size()), head) << method;
    const std::regex first(R"(data: \{"seq":1,"type":"HEALTH","timestamp":\d{13},)"
                           R"("payload":\{"notice":"system startup"\}\}\n\n)");
    EXPECT_TRUE(std::regex_search(raw.substr(head.size()), first)) << raw;
  }
}

}  // namespace
}  // namespace bb

namespace bb {
namespace {

std::size_t openDescriptors(int pid) {
  std::size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A client that goes away, by an orderly close or a reset, mid-replay or idle, is noticed
// through the pending read and leaves nothing behind.
TEST(EventStream, DepartedClientsAreReleased) {
  Server server;
  // Each event loop opens its own descriptors on its first connection: warm them all up.
  for (int i = 0; i < 8; ++i) request(server.port(), "GET", "/");
  // The server closes the warm-up connections on its own time: wait for the count to settle.
  auto baseline = openDescriptors(server.pid());
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(50ms);
    const auto now = openDescriptors(server.pid());
    stable = now == baseline ? stable + 1 : 0;
    baseline = now;
  }
  {
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 60; ++i) {
      clients.push_back(std::make_unique<Conn>(server.port()));
      clients.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& c : clients) c->readUntil("system startup");
    EXPECT_GE(openDescriptors(server.pid()), baseline + 60);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i % 3 == 0) clients[i]->reset();
      if (i % 3 == 1) clients[i]->halfClose();
    }
    clients.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (openDescriptors(server.pid()) > baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(openDescriptors(server.pid()), baseline);
  // And the server still serves new clients.
  Conn c(server.port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("system startup").find("system startup"), std::string::npos);
}

}  // namespace
}  // namespace bb

namespace bb {
namespace {

// With the generators slowed to one record a minute or less, the stream says ": ping" after
// each ten seconds without a record.
TEST(EventStream, PingAfterTenQuietSeconds) {
  Server server;
  const auto r = request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":0.01})");
  ASSERT_EQ(r.status, 200) << r.head;
  Conn c(server.port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  c.readUntil("system startup");
  // Sleeps already begun at full speed end within twenty seconds (the longest event
  // interval); after that all is quiet. Track when each record arrives.
  auto lastRecordAt = std::chrono::steady_clock::now();
  std::size_t seen = c.received().size();
  const auto deadline = lastRecordAt + 34s;
  while (c.received().find(": ping\n\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    c.readUntil(": ping\n\n", 200ms);
    if (c.received().find("data: ", seen) != std::string::npos)
      lastRecordAt = std::chrono::steady_clock::now();
    seen = c.received().size();
  }
  const auto quiet = std::chrono::steady_clock::now() - lastRecordAt;
  ASSERT_NE(c.received().find(": ping\n\n"), std::string::npos);
  EXPECT_GE(quiet, 9500ms);
  EXPECT_LE(quiet, 11500ms);
}

}  // namespace
}  // namespace bb
