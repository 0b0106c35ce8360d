/*
 * Checks that the Redis sequencer turns successive reads of log records into batches marked first,
 * continued, gap or newRun, and drops records it has already delivered while counting them in
 * skipped(). Each case builds records from run and seq pairs with records(), gives every read in
 * turn to one Sequencer through accept, and collects every batch returned. The batches are then
 * compared by count, continuity, missed count and seqs in order, and skipped() is compared last.
 */
#include "redis/sequencer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/continuity_name.hpp"

namespace orvanel::redis {
namespace {

// One input record: the run token it belongs to and its sequence number within that run.
struct Rec {
  std::string run;
  std::uint64_t seq;
};

struct Expected {
  Continuity continuity;
  // The number of seqs jumped over at a gap: after 2, a batch starting at 40 misses 3 to 39, which
  // is 37.
  std::uint64_t missed;
  std::vector<std::uint64_t> seqs;
};

// The JSON body carries the record's own seq, so the check below can tell that each record reached
// its batch unchanged.
std::vector<LogRecord> records(const std::vector<Rec>& rs) {
  std::vector<LogRecord> out;
  for (const auto& r : rs)
    out.push_back(LogRecord{r.seq, r.run, "{\"seq\":" + std::to_string(r.seq) + "}"});
  return out;
}

using testsupport::name;

// Each case feeds reads to one sequencer, in turn, and lists every batch it makes.
TEST(RedisSequencer, SplitsReadsAtBreaksAndSkipsWhatWasDelivered) {
  const struct {
    const char* what;
    std::vector<std::vector<Rec>> reads;
    std::vector<Expected> batches;
    // Records dropped as already delivered. Rereading 2, 3, 4 after 1 to 3 drops 2 and 3, which
    // makes 2.
    std::uint64_t skipped;
  } cases[] = {
      {"a window, then records that follow it",
       {{{"a", 5}, {"a", 6}, {"a", 7}}, {{"a", 8}}, {{"a", 9}, {"a", 10}}},
       {{Continuity::first, 0, {5, 6, 7}},
        {Continuity::continued, 0, {8}},
        {Continuity::continued, 0, {9, 10}}},
       0},
      {"a stream read again from an older point after Redis came back: no duplicate",
       {{{"a", 1}, {"a", 2}, {"a", 3}}, {{"a", 2}, {"a", 3}, {"a", 4}}},
       {{Continuity::first, 0, {1, 2, 3}}, {Continuity::continued, 0, {4}}},
       2},
      {"records trimmed away while the reader was gone",
       {{{"a", 1}, {"a", 2}}, {{"a", 40}, {"a", 41}}},
       {{Continuity::first, 0, {1, 2}}, {Continuity::gap, 37, {40, 41}}},
       0},
      {"a gap inside one read splits it",
       {{{"a", 1}, {"a", 2}, {"a", 5}, {"a", 6}}},
       {{Continuity::first, 0, {1, 2}}, {Continuity::gap, 2, {5, 6}}},
       0},
      {"a new run, reported once, its seqs starting again",
       {{{"a", 99}, {"a", 100}, {"b", 1}, {"b", 2}}, {{"b", 3}}},
       {{Continuity::first, 0, {99, 100}},
        {Continuity::newRun, 0, {1, 2}},
        {Continuity::continued, 0, {3}}},
       0},
      {"a new run whose first record is not seq 1 is still one new run, not a gap",
       {{{"a", 7}}, {{"b", 300}, {"b", 301}}},
       {{Continuity::first, 0, {7}}, {Continuity::newRun, 0, {300, 301}}},
       0},
      {"a new run is compared by token, not by seq: a lower seq of another run is delivered",
       {{{"a", 50}}, {{"b", 10}}, {{"b", 11}}},
       {{Continuity::first, 0, {50}},
        {Continuity::newRun, 0, {10}},
        {Continuity::continued, 0, {11}}},
       0},
      {"an empty read changes nothing",
       {{{"a", 1}}, {}, {{"a", 2}}},
       {{Continuity::first, 0, {1}}, {Continuity::continued, 0, {2}}},
       0},
      {"only records delivered already",
       {{{"a", 1}, {"a", 2}}, {{"a", 1}, {"a", 2}}},
       {{Continuity::first, 0, {1, 2}}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Sequencer for each case, so the last seq and run seen in one case cannot affect the
    // next.
    Sequencer s;
    std::vector<LogBatch> got;
    for (const auto& read : c.reads)
      for (auto& b : s.accept(records(read))) got.push_back(std::move(b));
    ASSERT_EQ(got.size(), c.batches.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("batch " + std::to_string(i));
      // name gives C strings, so compare them with STREQ; a failure then shows readable continuity
      // names.
      EXPECT_STREQ(name(got[i].continuity), name(c.batches[i].continuity));
      EXPECT_EQ(got[i].missed, c.batches[i].missed);
      std::vector<std::uint64_t> seqs;
      for (const auto& r : got[i].records) {
        seqs.push_back(r.seq);
        EXPECT_EQ(r.json, "{\"seq\":" + std::to_string(r.seq) + "}");  // the record travels whole
      }
      EXPECT_EQ(seqs, c.batches[i].seqs);
    }
    EXPECT_EQ(s.skipped(), c.skipped);
  }
}

}  // namespace
}  // namespace orvanel::redis
