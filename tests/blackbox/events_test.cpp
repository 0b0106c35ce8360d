// The event stream over a real socket: head, first frames, departure.

#include <gtest/gtest.h>

#include <regex>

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
