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
namespace edge {
class Relay;
}
namespace redis {
class RecordLogReader;
class RecordLogWriter;
}  // namespace redis

struct MetricsSources {
  const Metrics& metrics;
  const EventStreams& streams;
  Simulation& sim;
  const Acks& acks;
  std::chrono::steady_clock::time_point started;
  const redis::RecordLogWriter* recordLog = nullptr;  // with -redis
};

// An edge's: its streams and the records it relays from Redis.
struct EdgeMetricsSources {
  const Metrics& metrics;
  const EventStreams& streams;
  std::chrono::steady_clock::time_point started;
  const redis::RecordLogReader& reader;
  const edge::Relay& relay;
};

// What the status of a reply to /api/cmd says of the command: 200 accepted; 403 (another
// site's page) and 503 (too many pending) refused; any other (405, 400, 413) bad.
CommandResult commandResultOf(unsigned status);

// The whole exposition, of the simulator and of an edge.
std::string metricsPage(const MetricsSources& sources);
std::string metricsPage(const EdgeMetricsSources& sources);

// The reply to GET or HEAD /metrics.
HttpReply handleMetrics(const MetricsSources& sources, const HttpRequest& request);
HttpReply handleMetrics(const EdgeMetricsSources& sources, const HttpRequest& request);

}  // namespace orvanel
