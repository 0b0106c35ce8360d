#pragma once
// What a reader makes of the records it reads, in stream order: which follow the last one it
// delivered, which it delivered already (skipped), and where the run changed or records are
// missing. Pure bookkeeping, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "redis/stream_entry.hpp"

namespace orvanel::redis {

enum class Continuity {
  first,      // nothing was delivered before: the start of the log as far as this reader knows
  continued,  // the first record follows the last one delivered, seq + 1 in the same run
  newRun,     // the first record belongs to another run than the last one delivered
  gap,        // same run, but records between the last one delivered and the first are gone
};

struct LogBatch {
  Continuity continuity = Continuity::first;
  std::uint64_t missed = 0;        // for a gap: how many seqs are missing
  std::vector<LogRecord> records;  // in order, each following the one before it (seq + 1)
};

class Sequencer {
 public:
  // Splits records into batches at every break (a new run, a gap), dropping those that are not
  // newer than the last one delivered in the same run. Each batch's continuity describes its
  // first record against the record delivered before it.
  std::vector<LogBatch> accept(std::vector<LogRecord> records);

  bool started() const { return last_.has_value(); }
  std::uint64_t skipped() const { return skipped_; }

 private:
  struct Last {
    std::string run;
    std::uint64_t seq = 0;
  };
  std::optional<Last> last_;
  std::uint64_t skipped_ = 0;
};

}  // namespace orvanel::redis
