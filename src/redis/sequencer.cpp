/*
 * Compares each record with the last one delivered, by run and seq, and drops repeats within a
 * run. A new batch opens at every break. The last record and the skip count persist across calls,
 * so each call carries on from the one before.
 */
#include "redis/sequencer.hpp"

namespace orvanel::redis {

std::vector<LogBatch> Sequencer::accept(std::vector<LogRecord> records) {
  std::vector<LogBatch> batches;
  for (auto& r : records) {
    Continuity c;
    std::uint64_t missed = 0;
    if (!last_) {
      c = Continuity::first;
    } else if (r.run != last_->run) {
      c = Continuity::newRun;
    } else if (r.seq <= last_->seq) {
      ++skipped_;  // delivered already: a stream read again after Redis came back
      continue;
    } else if (r.seq == last_->seq + 1) {
      c = Continuity::continued;
    } else {
      c = Continuity::gap;
      // If the last seq was 7 and this one is 10, then 2 are missing.
      missed = r.seq - last_->seq - 1;
    }
    // A continued record joins the current batch. The first record of a call always opens one,
    // judged against the previous call.
    if (batches.empty() || c != Continuity::continued) batches.push_back(LogBatch{c, missed, {}});
    // A change of run replaces last_, so seqs are only ever compared within one run.
    if (!last_ || r.run != last_->run) last_ = Last{r.run, r.seq};
    last_->seq = r.seq;
    batches.back().records.push_back(std::move(r));
  }
  return batches;
}

}  // namespace orvanel::redis
