// The command and fast-mode handlers: reply tables, state changes and acknowledgements.

#include "control/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>
#include <optional>

#include "core/bus.hpp"

namespace orvanel {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kNoSniff{{"X-Content-Type-Options", "nosniff"}};

HttpRequest req(std::string method, std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

std::string lastCmd() {
  return withState([](const SimState& s) { return s.lastCmd; });
}

struct ReplyCase {
  std::string method;
  std::string body;
  unsigned status;
  std::string contentType;
  std::string replyBody;
  Headers headers;
};

void expectReply(const HttpReply& got, const ReplyCase& c) {
  const auto row = c.method + " " + c.body;
  EXPECT_EQ(got.status, c.status) << row;
  EXPECT_EQ(got.contentType, c.contentType) << row;
  EXPECT_EQ(got.body, c.replyBody) << row;
  EXPECT_EQ(got.headers, c.headers) << row;
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    initControl(io->get_executor());
    pendingBefore = pendingAcks();
    applyFastToggle(false, 0);
    recordCommand("BEFORE", "");
  }
  // Leaves the process as it found it: the acknowledgements still waiting are abandoned with
  // their loop, which must give back their places under the bound, and the state is reset.
  void TearDown() override {
    io.reset();
    EXPECT_EQ(pendingAcks(), pendingBefore);
    applyFastToggle(false, 0);
    withState([](SimState& s) { s.lastCmd.clear(); });
  }
  std::optional<boost::asio::io_context> io{std::in_place};
  std::size_t pendingBefore = 0;
};

TEST_F(Control, CmdReplies) {
  const std::string text = "text/plain; charset=utf-8";
  const ReplyCase cases[] = {
      {"GET", "", 405, text, "POST required\n", kNoSniff},
      {"PUT", R"({"op":"X"})", 405, text, "POST required\n", kNoSniff},
      {"post", R"({"op":"X"})", 405, text, "POST required\n", kNoSniff},
      {"HEAD", "", 405, text, "POST required\n", kNoSniff},
      {"POST", "", 400, text, "bad json\n", kNoSniff},
      {"POST", R"({"op":5})", 400, text, "bad json\n", kNoSniff},
      {"POST", "[]", 400, text, "bad json\n", kNoSniff},
  };
  for (const auto& c : cases) {
    expectReply(handleCmd(req(c.method, c.body)), c);
    EXPECT_EQ(lastCmd(), "BEFORE ");  // a refused command changes nothing
    EXPECT_EQ(pendingAcks(), pendingBefore);
  }
  const ReplyCase accepted[] = {
      {"POST",
       R"({"op":"SET_MODE","body":"SAFE"})",
       200,
       "application/json",
       "{\"queued\":true}\n",
       {}},
      {"POST", R"({"op":"PING"})", 200, "application/json", "{\"queued\":true}\n", {}},
      {"POST", "null", 200, "application/json", "{\"queued\":true}\n", {}},
  };
  const char* want[] = {"SET_MODE SAFE", "PING ", " "};
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    expectReply(handleCmd(req(accepted[i].method, accepted[i].body)), accepted[i]);
    EXPECT_EQ(lastCmd(), want[i]);
    EXPECT_EQ(pendingAcks(), pendingBefore + i + 1);
  }
}

TEST_F(Control, AcknowledgementFollowsAfterTheScaledDelay) {
  applyFastToggle(false, 10);  // 0.2 to 0.5 s
  const auto window = snapshotWindow();
  const std::uint64_t seqBefore = window.empty() ? 0 : window.back()->record.Seq;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(handleCmd(req("POST", R"({"op":"RECORD","body":"SCIENCE_SAMPLE"})")).status, 200u);
  ASSERT_EQ(handleCmd(req("POST", "{\"op\":\"A\xFF\",\"body\":\"\xE2\x82\"}")).status, 200u);
  while (pendingAcks() > pendingBefore && std::chrono::steady_clock::now() - start < 5s)
    io->run_one_for(1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(pendingAcks(), pendingBefore);

  std::vector<std::string> acks;
  double longest = 0;
  for (const auto& r : snapshotWindow()) {
    if (r->record.Type != "CMD_ACK" || r->record.Seq <= seqBefore) continue;
    const auto& p = r->record.payload;
    const double delay = std::get<double>(p.at("delay"));
    EXPECT_GE(delay, 0.2);
    EXPECT_LE(delay, 0.5);
    EXPECT_EQ(std::get<std::string>(p.at("result")), "ACK");
    longest = std::max(longest, delay);
    acks.push_back(r->frame);
  }
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_GE(std::chrono::duration<double>(elapsed).count(), longest - 0.006);
  // Either may come first. The invalid bytes reached the record as U+FFFD, which the JSON form
  // writes as plain UTF-8.
  std::sort(acks.begin(), acks.end(),
            [](const auto& a, const auto& b) { return a.find("RECORD") < b.find("RECORD"); });
  EXPECT_NE(acks[0].find(R"("body":"SCIENCE_SAMPLE","cmd":"RECORD","delay":)"), std::string::npos);
  EXPECT_NE(
      acks[1].find("\"body\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"cmd\":\"A\xEF\xBF\xBD\",\"delay\":"),
      std::string::npos)
      << acks[1];
  EXPECT_EQ(lastCmd(), "A\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(Control, PendingAcknowledgementsAreBounded) {
  applyFastToggle(false, 1e-300);  // every acknowledgement waits practically forever
  for (std::size_t i = pendingAcks(); i < kMaxPendingAcks; ++i)
    ASSERT_EQ(handleCmd(req("POST", R"({"op":"FILL"})")).status, 200u) << i;
  recordCommand("BEFORE", "");
  expectReply(
      handleCmd(req("POST", R"({"op":"ONE_TOO_MANY"})")),
      {"POST", "", 503, "text/plain; charset=utf-8", "too many pending commands\n", kNoSniff});
  EXPECT_EQ(lastCmd(), "BEFORE ");
  EXPECT_EQ(pendingAcks(), kMaxPendingAcks);
}

TEST_F(Control, FastReplies) {
  const std::string text = "text/plain; charset=utf-8";
  const ReplyCase refused[] = {
      {"GET", "", 405, text, "POST only\n", kNoSniff},
      {"PUT", R"({"fast":true})", 405, text, "POST only\n", kNoSniff},
      {"Post", R"({"fast":true})", 405, text, "POST only\n", kNoSniff},
      {"POST", R"({"fast":"yes"})", 400, text, "bad json\n", kNoSniff},
      {"POST", R"({"mul":1e400})", 400, text, "bad json\n", kNoSniff},
      {"POST", "", 400, text, "bad json\n", kNoSniff},
  };
  for (const auto& c : refused) {
    expectReply(handleFastToggle(req(c.method, c.body)), c);
    const auto s = withState([](const SimState& st) {
      return FastSettings{st.simFast, st.simMultiplier};
    });
    EXPECT_FALSE(s.fast);
    EXPECT_EQ(s.multiplier, 1);
  }
  // In order, each from the state the previous one left.
  const ReplyCase accepted[] = {
      {"POST", R"({"fast":true})", 200, text, "{\"fast\":true,\"mul\":10,\"ok\":true}\n", {}},
      {"POST",
       R"({"fast":true,"mul":60})",
       200,
       text,
       "{\"fast\":true,\"mul\":60,\"ok\":true}\n",
       {}},
      {"POST", R"({"fast":true})", 200, text, "{\"fast\":true,\"mul\":60,\"ok\":true}\n", {}},
      {"POST", R"({"fast":false})", 200, text, "{\"fast\":false,\"mul\":1,\"ok\":true}\n", {}},
      {"POST", R"({"mul":5})", 200, text, "{\"fast\":false,\"mul\":5,\"ok\":true}\n", {}},
      {"POST",
       R"({"fast":true,"mul":-3})",
       200,
       text,
       "{\"fast\":true,\"mul\":5,\"ok\":true}\n",
       {}},
      {"POST", "null", 200, text, "{\"fast\":false,\"mul\":1,\"ok\":true}\n", {}},
      {"POST",
       R"({"fast":true,"mul":-3})",
       200,
       text,
       "{\"fast\":true,\"mul\":10,\"ok\":true}\n",
       {}},
      {"POST", R"({"mul":0.1})", 200, text, "{\"fast\":false,\"mul\":0.1,\"ok\":true}\n", {}},
      {"POST",
       R"({"fast":true,"mul":1251534525752.7341})",
       200,
       text,
       "{\"fast\":true,\"mul\":1251534525752.7341,\"ok\":true}\n",
       {}},
      {"POST",
       R"({"fast":true,"mul":1e-300})",
       200,
       text,
       "{\"fast\":true,\"mul\":1e-300,\"ok\":true}\n",
       {}},
      {"POST",
       R"({"fast":true,"mul":5e-324})",
       200,
       text,
       "{\"fast\":true,\"mul\":5e-324,\"ok\":true}\n",
       {}},
      {"POST",
       R"({"fast":true,"mul":1e300})",
       200,
       text,
       "{\"fast\":true,\"mul\":1e+300,\"ok\":true}\n",
       {}},
      {"POST",
       R"({"fast":true,"mul":1.7976931348623157e308})",
       200,
       text,
       "{\"fast\":true,\"mul\":1.7976931348623157e+308,\"ok\":true}\n",
       {}},
  };
  for (const auto& c : accepted) expectReply(handleFastToggle(req(c.method, c.body)), c);
  EXPECT_EQ(readMultiplier(), std::numeric_limits<double>::max());
}

TEST(ControlPayloads, AckPayloadAndFastReplyBody) {
  const auto p = cmdAckPayload("SET_MODE", "SAFE", 2345678901ns);
  const auto json = encodeTelemetry(Telemetry{7, "CMD_ACK", 0, p});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"seq":7,"type":"CMD_ACK","timestamp":0,"payload":)"
                   R"({"body":"SAFE","cmd":"SET_MODE","delay":2.35,"result":"ACK"}})");
  EXPECT_EQ(std::get<double>(cmdAckPayload("", "", 33333333ns).at("delay")), 0.03);
  EXPECT_EQ(std::get<double>(cmdAckPayload("", "", 1ns).at("delay")), 0);
  EXPECT_EQ(std::get<double>(cmdAckPayload("", "", nanoseconds::max()).at("delay")), 9223372036.85);

  EXPECT_EQ(fastReplyBody({true, 1e21}), "{\"fast\":true,\"mul\":1e+21,\"ok\":true}\n");
  EXPECT_EQ(fastReplyBody({false, 2.5e-7}), "{\"fast\":false,\"mul\":2.5e-7,\"ok\":true}\n");
}

}  // namespace
}  // namespace orvanel
