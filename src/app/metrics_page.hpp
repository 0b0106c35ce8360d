#pragma once
// GET /metrics: the counters, the state of the streams and of the acknowledgement schedule, and
// the probe's latest figures, in the Prometheus text format. Composed here, where every part of
// the server is known; reading it takes no lock but the simulation's, for a few copies.

#include <chrono>
#include <string>

#include "net/http_types.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/metrics.hpp"

namespace orvanel {

class Acks;
class Simulation;
namespace redis {
class RecordLogWriter;
}

struct MetricsSources {
  const Metrics& metrics;
  const EventStreams& streams;
  Simulation& sim;
  const Acks& acks;
  std::chrono::steady_clock::time_point started;
  const redis::RecordLogWriter* recordLog = nullptr;  // with -redis
};

// What the status of a reply to /api/cmd says of the command: 200 accepted; 403 (another
// site's page) and 503 (too many pending) refused; any other (405, 400, 413) bad.
CommandResult commandResultOf(unsigned status);

// The whole exposition.
std::string metricsPage(const MetricsSources& sources);

// The reply to GET or HEAD /metrics.
HttpReply handleMetrics(const MetricsSources& sources, const HttpRequest& request);

}  // namespace orvanel
