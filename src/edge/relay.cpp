#include "edge/relay.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "stream/resume.hpp"
#include "telemetry/bus.hpp"

namespace orvanel::edge {

namespace {

// The type and timestamp of a record's JSON text, for history's filter and the counts; the
// text itself is served as it came. A record that does not parse keeps an empty type.
Telemetry metaOf(std::string_view json) {
  Telemetry t;
  boost::system::error_code ec;
  const auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return t;
  const auto& o = v.get_object();
  if (const auto* type = o.if_contains("type"); type && type->is_string())
    t.Type = std::string(type->get_string());
  if (const auto* ts = o.if_contains("timestamp"); ts && ts->is_int64())
    t.Timestamp = ts->get_int64();
  return t;
}

}  // namespace

void Relay::accept(redis::LogBatch&& batch) {
  if (!batch.records.empty()) {
    const auto& first = batch.records.front();
    switch (batch.continuity) {
      case redis::Continuity::first:
        // Nobody is watching yet: the edge fills its window before it listens.
        bus_.startOver(first.run, {});
        break;
      case redis::Continuity::continued:
        break;
      case redis::Continuity::newRun:
        bus_.startOver(first.run, resetFrame(first.run, "new run"));
        break;
      case redis::Continuity::gap:
        bus_.startOver(first.run, resetFrame(first.run, kGapReason));
        break;
    }
    for (const auto& r : batch.records) bus_.relay(r.seq, r.run, metaOf(r.json), r.json);
  }
  std::lock_guard lock(m_);
  if (!batch.records.empty()) {
    counts_.records += batch.records.size();
    counts_.lastSeq = batch.records.back().seq;
    if (batch.continuity == redis::Continuity::newRun) ++counts_.newRuns;
    if (batch.continuity == redis::Continuity::gap) {
      ++counts_.gaps;
      counts_.missed += batch.missed;
    }
  }
  if (!isFilled_) {
    isFilled_ = true;
    filled_.notify_all();
  }
}

bool Relay::waitForFill(std::chrono::milliseconds most) {
  std::unique_lock lock(m_);
  return filled_.wait_for(lock, most, [this] { return isFilled_; });
}

RelayCounts Relay::counts() const {
  std::lock_guard lock(m_);
  return counts_;
}

}  // namespace orvanel::edge
