/*
 * Checks the history endpoint in three layers: parseHistoryQuery turns a raw query string into a
 * HistoryQuery or an exact error message, historyJson renders a bus window image filtered by that
 * query as a JSON array, and handleHistory wraps both in an HTTP reply chosen by method. The
 * fixture publishes ten records on a real Bus. The tests identify the returned records by their
 * seq offset from the first record, read straight out of the JSON text.
 */
#include "stream/history.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

// Percent escapes are decoded before a number is read, so %31%32 gives since 12, and + decodes to
// a space. Stray ampersands are skipped. since takes the full 64-bit range up to
// 18446744073709551615 and fails one above it. Names are case-sensitive, and giving since or limit
// twice fails while type may repeat.
TEST(HistoryQuery, ParsesFiltersAndNamesWhatIsWrong) {
  const struct {
    const char* query;
    const char* error;  // nullptr: parses
    std::optional<std::uint64_t> since;
    std::vector<std::string> types;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"", nullptr, {}, {}, {}},
      {"since=5", nullptr, 5, {}, {}},
      {"limit=0", nullptr, {}, {}, 0},
      {"type=HEALTH&type=CMD_ACK&limit=3&since=0", nullptr, 0, {"HEALTH", "CMD_ACK"}, 3},
      {"type=CMD%5FACK&since=%31%32", nullptr, 12, {"CMD_ACK"}, {}},
      {"type=A+B", nullptr, {}, {"A B"}, {}},
      {"&since=1&&", nullptr, 1, {}, {}},
      {"since=18446744073709551615", nullptr, 18446744073709551615ULL, {}, {}},
      {"since=18446744073709551616", "since must be a whole number", {}, {}, {}},
      {"since=", "since must be a whole number", {}, {}, {}},
      {"since", "since must be a whole number", {}, {}, {}},
      {"since=-1", "since must be a whole number", {}, {}, {}},
      {"since=+1", "since must be a whole number", {}, {}, {}},
      {"since=1x", "since must be a whole number", {}, {}, {}},
      {"limit=1.5", "limit must be a whole number", {}, {}, {}},
      {"since=1&since=2", "since given more than once", {}, {}, {}},
      {"limit=1&limit=1", "limit given more than once", {}, {}, {}},
      {"type=", "type must not be empty", {}, {}, {}},
      {"ids=1", "unknown parameter (known: since, type, limit)", {}, {}, {}},
      {"Since=1", "unknown parameter (known: since, type, limit)", {}, {}, {}},
      {"type=%zz", "malformed query: bad percent escape", {}, {}, {}},
      {"type=%4", "malformed query: bad percent escape", {}, {}, {}},
      {"%=1", "malformed query: bad percent escape", {}, {}, {}},
  };
  // Error rows compare only the message; other rows compare all three fields, so a parameter not
  // given must stay unset.
  for (const auto& c : cases) {
    const auto parsed = parseHistoryQuery(c.query);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.query;
      EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HistoryQuery>(parsed)) << c.query;
    const auto& q = std::get<HistoryQuery>(parsed);
    EXPECT_EQ(q.since, c.since) << c.query;
    EXPECT_EQ(q.types, c.types) << c.query;
    EXPECT_EQ(q.limit, c.limit) << c.query;
  }
}

class History : public ::testing::Test {
 protected:
  // Ten records, types in turn A, B, C, A, B, C, ..., the fifth one not encodable.
  void SetUp() override {
    // Taken before publishing and used as the first record's seq, so offset 0 is that record and
    // every expected offset below is relative to it.
    first_ = bus.nextSeq();
    for (int i = 0; i < 10; ++i) {
      Payload p{{"i", std::int64_t{i}}};
      // An infinite value has no JSON number form, so record 4 is missing from every history reply
      // below.
      if (i == 4) p["bad"] = std::numeric_limits<double>::infinity();
      bus.publish(Telemetry{0, std::string(1, static_cast<char>('A' + i % 3)), 1000 + i, p});
    }
  }
  Bus bus{"history-test"};

  // The seqs of the records in a reply, by their offset from the first published.
  std::vector<int> offsets(const std::string& json) {
    std::vector<int> out;
    // Each record element opens with the seq field; stoull reads the digits after the
    // seven-character prefix and stops at the following comma.
    for (auto at = json.find("{\"seq\":"); at != std::string::npos;
         at = json.find("{\"seq\":", at + 1))
      out.push_back(static_cast<int>(std::stoull(json.substr(at + 7)) - first_));
    return out;
  }
  std::uint64_t first_ = 0;
};

TEST_F(History, FiltersThenKeepsTheNewest) {
  const auto s = [&](int offset) { return std::to_string(first_ + offset); };
  // since is exclusive, repeated type values widen the match, and limit keeps the newest matches.
  // Records without a JSON form drop out before limit counts: the B records are 1, 4 and 7, yet
  // type=B&limit=2 gives 1 and 7.
  const struct {
    std::string query;
    std::vector<int> offsets;
  } cases[] = {
      {"", {0, 1, 2, 3, 5, 6, 7, 8, 9}},  // oldest first; 4 has no JSON form
      {"since=" + s(6), {7, 8, 9}},
      {"since=" + s(9), {}},
      {"since=0", {0, 1, 2, 3, 5, 6, 7, 8, 9}},
      {"type=A", {0, 3, 6, 9}},
      {"type=A&type=C", {0, 2, 3, 5, 6, 8, 9}},
      {"type=D", {}},
      {"limit=2", {8, 9}},
      {"limit=0", {}},
      {"limit=100", {0, 1, 2, 3, 5, 6, 7, 8, 9}},
      // limit applies after the filters: the newest two of type B
      {"type=B&limit=2", {1, 7}},
      {"type=B&since=" + s(1) + "&limit=5", {7}},
  };
  const auto image = bus.windowImage();
  for (const auto& c : cases) {
    const auto q = std::get<HistoryQuery>(parseHistoryQuery(c.query));
    const auto json = historyJson(*image, q);
    EXPECT_EQ(offsets(json), c.offsets) << c.query << "\n" << json;
    EXPECT_EQ(json.front(), '[');
    EXPECT_EQ(json.back(), ']');
  }
  // Each element is the record's JSON form exactly, as the stream carries it.
  const auto all = historyJson(*image, {});
  const auto& r0 = image->records.front();
  // The frame wraps the JSON in six leading and two trailing characters; skipping the array's
  // opening bracket lines the first element up with that inner text.
  EXPECT_EQ(all.substr(1, r0->frame.size() - 8), r0->frame.substr(6, r0->frame.size() - 8));
  // No double comma shows that the unencodable record leaves no empty slot between separators.
  EXPECT_EQ(all.find(",,"), std::string::npos);
}

TEST_F(History, HandlerAnswersByMethodAndQuery) {
  const struct {
    const char* method;
    const char* query;
    unsigned status;
  } cases[] = {
      {"GET", "", 200}, {"HEAD", "limit=1", 200}, {"GET", "limit=x", 400}, {"POST", "", 405},
      {"PUT", "", 405}, {"DELETE", "", 405},      {"get", "", 405},        {"OPTIONS", "", 405},
  };
  // Method names match case-sensitively, so lower-case get gets 405, while HEAD answers 200 like
  // GET and an unparsable limit gives 400.
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.path = "/api/history";
    r.query = c.query;
    const auto reply = handleHistory(bus, r);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.query;
    if (c.status == 200) {
      EXPECT_EQ(reply.contentType, "application/json");
      EXPECT_EQ(reply.body.front(), '[');
    } else {
      EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    }
  }
  HttpRequest r;
  r.method = "GET";
  const auto reply = handleHistory(bus, r);
  // The id of the newest record held, for a stream to continue right after this reply.
  const auto header = std::find_if(reply.headers.begin(), reply.headers.end(),
                                   [](const auto& h) { return h.first == "X-Last-Event-ID"; });
  ASSERT_NE(header, reply.headers.end());
  // The value is the bus run name, a dash and the seq of record 9, the last record published and
  // an encodable one.
  EXPECT_EQ(header->second, bus.run() + "-" + std::to_string(first_ + 9));
}

}  // namespace
}  // namespace orvanel
