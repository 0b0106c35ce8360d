// The command and fast-mode handlers: reply tables, state changes and acknowledgements.

#include "control/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "sim/simulation.hpp"
#include "support/record_text.hpp"
#include "telemetry/bus.hpp"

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

// Each test gets a bus, a simulation and control of its own, and a loop for the
// acknowledgements (the handlers are called off every loop of a server).
class Control : public ::testing::Test {
 protected:
  void SetUp() override { sim.recordCommand("BEFORE", ""); }
  // The acknowledgements still waiting are abandoned with their loop, which must give back
  // their places under the bound.
  void TearDown() override {
    work.reset();
    io.reset();
    EXPECT_EQ(pendingAcks(), pendingBefore);
  }

  HttpReply handleCmd(const HttpRequest& r) { return control.command(r); }
  HttpReply handleFastToggle(const HttpRequest& r) { return control.fastToggle(r); }
  std::size_t pendingAcks() const { return control.acks().pending(); }
  std::size_t pendingAckBytes() const { return control.acks().pendingBytes(); }
  std::string lastCmd() {
    return sim.withState([](const SimState& s) { return s.lastCmd; });
  }
  FastSettings applyFastToggle(bool fast, double mul) { return sim.applyFastToggle(fast, mul); }
  void recordCommand(std::string_view op, std::string_view body) { sim.recordCommand(op, body); }
  std::vector<RecordRef> snapshotWindow() { return bus.windowImage()->records; }

  // Runs the loop until every acknowledgement taken in the test has gone out, or 10 s.
  bool drain(boost::asio::io_context& loop, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pendingAcks() > before && std::chrono::steady_clock::now() < deadline)
      loop.run_one_for(100ms);
    return pendingAcks() == before;
  }

  std::vector<double> ackDelaysSince(std::uint64_t seq) {
    std::vector<double> out;
    for (const auto& r : snapshotWindow())
      if (r->record.Type == "CMD_ACK" && r->record.Seq > seq)
        out.push_back(std::get<double>(r->record.payload.at("delay")));
    return out;
  }

  std::uint64_t lastSeq() {
    const auto window = snapshotWindow();
    return window.empty() ? 0 : window.back()->record.Seq;
  }

  orvanel::Bus bus{"control-test"};
  Simulation sim{bus, 1};
  std::optional<boost::asio::io_context> io{std::in_place};
  // Keeps the loop from stopping while every acknowledgement waits for a change of speed.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io->get_executor()};
  orvanel::Control control{sim, nullptr, io->get_executor()};
  const std::size_t pendingBefore = 0;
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
    acks.emplace_back(r->frame);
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

// {"op":op,"body":body} with both texts put in as they are (escapes and raw bytes included).
std::string cmdJson(const std::string& op, const std::string& body) {
  return "{\"op\":\"" + op + "\",\"body\":\"" + body + "\"}";
}

std::string times(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Operation and body hold at most 256 bytes each, counted as recorded: after invalid bytes
// have become U+FFFD (3 bytes each) and escapes have been decoded, before any escaping for the
// record's JSON form.
TEST_F(Control, CommandTextBounds) {
  const std::string e = "\xC3\xA9";            // é, 2 bytes
  const std::string sat = "\xF0\x9F\x9B\xB0";  // U+1F6F0, 4 bytes
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string a256(256, 'a');
  const struct {
    const char* what;
    std::string op, body;    // as written in the request
    const char* refusal;     // nullptr: accepted
    std::string recordedOp;  // when accepted
    std::string recordedBody;
  } cases[] = {
      {"256 ASCII bytes each", a256, a256, nullptr, a256, a256},
      {"op of 257", a256 + "a", "", "op too long", "", ""},
      {"body of 257", "PING", a256 + "a", "body too long", "", ""},
      {"both too long: the op is named", a256 + "a", a256 + "a", "op too long", "", ""},
      {"128 two-byte letters", times(128, e), "", nullptr, times(128, e), ""},
      {"128 two-byte letters and one more byte", times(128, e) + "a", "", "op too long", "", ""},
      {"64 four-byte letters", "X", times(64, sat), nullptr, "X", times(64, sat)},
      {"64 four-byte letters and one more byte", "X", times(64, sat) + "a", "body too long", "",
       ""},
      // 85 invalid bytes become 255; 86 (86 bytes in the request) become 258.
      {"85 invalid bytes", times(85, "\xFF"), "", nullptr, times(85, fffd), ""},
      {"86 invalid bytes", times(86, "\xFF"), "", "op too long", "", ""},
      {"a cut sequence: 2 invalid bytes, 6 recorded", "X", times(43, "\xE2\x82"), "body too long",
       "", ""},
      // 768 bytes of escapes decode to 256 bytes.
      {"128 escaped letters", times(128, "\\u00e9"), "", nullptr, times(128, e), ""},
      // Escaping for the record (6 bytes for each <) is not counted.
      {"256 angle brackets", std::string(256, '<'), "", nullptr, std::string(256, '<'), ""},
  };
  std::size_t pending = pendingBefore;
  for (const auto& c : cases) {
    recordCommand("BEFORE", "");
    const auto reply = handleCmd(req("POST", cmdJson(c.op, c.body)));
    if (c.refusal) {
      expectReply(reply, {"POST", "", 400, "text/plain; charset=utf-8",
                          std::string(c.refusal) + "\n", kNoSniff});
      EXPECT_EQ(lastCmd(), "BEFORE ") << c.what;
      EXPECT_EQ(pendingAcks(), pending) << c.what;
    } else {
      EXPECT_EQ(reply.status, 200u) << c.what;
      EXPECT_EQ(lastCmd(), c.recordedOp + " " + c.recordedBody) << c.what;
      EXPECT_EQ(pendingAcks(), ++pending) << c.what;
    }
  }
}

TEST(AckBudget, CountAndBytes) {
  AckBudget budget(3, 100);
  const struct {
    bool take;  // reserve, else release
    std::size_t bytes;
    bool ok;
    std::size_t count, inUse;
  } steps[] = {
      {true, 40, true, 1, 40},  {true, 40, true, 2, 80},
      {true, 30, false, 2, 80},  // 110 bytes: over
      {true, 20, true, 3, 100},  // exactly at the byte bound
      {true, 1, false, 3, 100},  // the count is full
      {false, 40, true, 2, 60}, {true, 41, false, 2, 60},
      {true, 40, true, 3, 100},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    if (s.take)
      EXPECT_EQ(budget.reserve(s.bytes), s.ok) << "step " << i;
    else
      budget.release(s.bytes);
    EXPECT_EQ(budget.count(), s.count) << "step " << i;
    EXPECT_EQ(budget.bytes(), s.inUse) << "step " << i;
  }
}

// Maximal commands meet the byte bound before the count: exactly as many as fit are taken.
TEST_F(Control, PendingAcknowledgementBytesAreBounded) {
  applyFastToggle(false, 1e-300);
  const std::string op(256, 'O'), body(256, 'B');
  const std::size_t fit = (kMaxPendingAckBytes - pendingAckBytes()) / ackCharge(op, body);
  ASSERT_LT(pendingBefore + fit, kMaxPendingAcks);
  for (std::size_t i = 0; i < fit; ++i)
    ASSERT_EQ(handleCmd(req("POST", cmdJson(op, body))).status, 200u) << i;
  EXPECT_LE(pendingAckBytes(), kMaxPendingAckBytes);
  recordCommand("BEFORE", "");
  expectReply(
      handleCmd(req("POST", cmdJson(op, body))),
      {"POST", "", 503, "text/plain; charset=utf-8", "too many pending commands\n", kNoSniff});
  EXPECT_EQ(lastCmd(), "BEFORE ");
  EXPECT_EQ(pendingAcks(), pendingBefore + fit);
  // A short command still fits in what is left.
  EXPECT_EQ(handleCmd(req("POST", R"({"op":"PING"})")).status, 200u);
}

// The cap filled at a tiny multiplier frees itself once the speed is sane: each pending
// acknowledgement is then due within its delay at the new multiplier, from when it was taken.
TEST_F(Control, PendingAcknowledgementsFollowAFasterSpeed) {
  applyFastToggle(false, 1e-300);
  const auto filled = std::chrono::steady_clock::now();
  for (std::size_t i = pendingAcks(); i < kMaxPendingAcks; ++i)
    ASSERT_EQ(handleCmd(req("POST", R"({"op":"FILL"})")).status, 200u) << i;
  io->poll();
  ASSERT_EQ(handleCmd(req("POST", R"({"op":"X"})")).status, 503u);
  const auto seq = lastSeq();
  ASSERT_EQ(handleFastToggle(req("POST", R"({"fast":false})")).status, 200u);
  ASSERT_TRUE(drain(*io, pendingBefore)) << pendingAcks() << " still pending";
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count();
  EXPECT_EQ(handleCmd(req("POST", R"({"op":"AFTER"})")).status, 200u);
  // Each says how long it waited: 2 to 5 s at multiplier 1, or longer if the filling itself
  // took longer than that.
  const auto delays = ackDelaysSince(seq);
  ASSERT_EQ(delays.size(), 512u);  // the window's worth of them
  for (const double d : delays) {
    EXPECT_GE(d, 2);
    EXPECT_LE(d, std::max(5.0, took) + 0.01);
  }
}

TEST_F(Control, AcknowledgementDelayFollowsTheSpeed) {
  // A slower multiplier never postpones: 0.2 to 0.5 s at 10, still after 1e-300 is set.
  applyFastToggle(false, 10);
  auto seq = lastSeq();
  ASSERT_EQ(handleCmd(req("POST", R"({"op":"AT_TEN"})")).status, 200u);
  io->poll();
  ASSERT_EQ(handleFastToggle(req("POST", R"({"mul":1e-300})")).status, 200u);
  ASSERT_TRUE(drain(*io, pendingBefore));
  auto delays = ackDelaysSince(seq);
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GE(delays[0], 0.2);
  EXPECT_LE(delays[0], 0.5);

  // Taken at 1e-300 and 300 ms later made a thousand times faster: its delay at 1000 (2 to
  // 5 ms) has passed, so it goes out at once and says it waited the 300 ms.
  seq = lastSeq();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(handleCmd(req("POST", R"({"op":"AT_TINY"})")).status, 200u);
  io->run_for(300ms);
  ASSERT_EQ(pendingAcks(), pendingBefore + 1);
  ASSERT_EQ(handleFastToggle(req("POST", R"({"mul":1000})")).status, 200u);
  ASSERT_TRUE(drain(*io, pendingBefore));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  delays = ackDelaysSince(seq);
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GE(delays[0], 0.3);
  EXPECT_LE(delays[0], took + 0.005);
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
    const auto s = sim.settings();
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
  EXPECT_EQ(sim.multiplier(), std::numeric_limits<double>::max());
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
