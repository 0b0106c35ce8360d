/*
 * Builds the text page of metrics for the simulator and for an edge, and maps command reply
 * statuses to outcomes. Both pages start from writeServer (build, uptime, counters, stream
 * refusals). The edge page adds its reader's and relay's figures. The simulator page adds the
 * record log's figures when a writer is set, pending acks and the probe's figures. Each family is
 * declared before its samples, and handleMetrics answers methods other than GET and HEAD with 405.
 */
#include "app/metrics_page.hpp"

#include "app/version.hpp"
#include "control/acks.hpp"
#include "edge/relay.hpp"
#include "redis/record_log_reader.hpp"
#include "redis/record_log_writer.hpp"
#include "sim/simulation.hpp"
#include "sim/state.hpp"
#include "sim/steps.hpp"

namespace orvanel {

// 200 is accepted, 403 and 503 are refused, and any other status, such as 400 or 404, is bad.
CommandResult commandResultOf(unsigned status) {
  if (status == 200) return CommandResult::accepted;
  if (status == 403 || status == 503) return CommandResult::refused;
  return CommandResult::bad;
}

namespace {

// Where the records stand on their way into the Redis stream (-redis).
void writeRecordLog(MetricsText& out, const redis::WriterStats& st) {
  out.family("orvanel_record_log_written_total", "counter",
             "Records written to the Redis stream (including those found there already after a "
             "lost reply).");
  // Records found already present after a lost reply are added in, so the total covers both ways a
  // record reached the stream.
  out.sample("orvanel_record_log_written_total", st.written + st.alreadyPresent);
  out.family("orvanel_record_log_held", "gauge",
             "Records waiting to be written while Redis is slow or unreachable.");
  out.sample("orvanel_record_log_held", st.held);
  out.family("orvanel_record_log_dropped_total", "counter",
             "Records never written: the oldest held while more were waiting than the log holds.");
  out.sample("orvanel_record_log_dropped_total", st.dropped);
  out.family("orvanel_record_log_rejected_total", "counter",
             "Records Redis refused for good (for example, the key holds something else).");
  out.sample("orvanel_record_log_rejected_total", st.rejected);
  out.family("orvanel_record_log_connected", "gauge", "1 while connected to Redis.");
  // A bool is sampled as a uint64 0 or 1.
  out.sample("orvanel_record_log_connected", std::uint64_t{st.connected ? 1u : 0u});
  out.family("orvanel_record_log_connection_failures_total", "counter",
             "Connections to Redis that failed or were lost.");
  out.sample("orvanel_record_log_connection_failures_total", st.connectionFailures);
}

// Where an edge's records stand: read from Redis, relayed, and the resets owed to viewers.
void writeRelay(MetricsText& out, const redis::ReaderStats& rd, const edge::RelayCounts& rc) {
  using L = MetricsText::Label;
  out.family("orvanel_edge_records_relayed_total", "counter",
             "Records read from the Redis stream and served to this edge's viewers.");
  out.sample("orvanel_edge_records_relayed_total", rc.records);
  out.family("orvanel_edge_last_seq", "gauge", "The number of the newest record relayed.");
  out.sample("orvanel_edge_last_seq", rc.lastSeq);
  out.family("orvanel_edge_resets_total", "counter",
             "Reset events sent to every open stream: a new run of the origin, or records gone "
             "from the stream before this edge read them.");
  // One family with two label values, so the resets by reason add up to all resets sent.
  out.sample("orvanel_edge_resets_total", rc.newRuns, L{"reason", "new run"});
  out.sample("orvanel_edge_resets_total", rc.gaps, L{"reason", edge::kGapReason});
  out.family("orvanel_edge_records_missed_total", "counter",
             "Records missing at those gaps: never read by this edge.");
  out.sample("orvanel_edge_records_missed_total", rc.missed);
  out.family("orvanel_edge_records_skipped_total", "counter",
             "Records read again after a reconnection and not relayed twice.");
  // The skipped and restart counts come from the reader's stats; the others above come from the
  // relay's counts.
  out.sample("orvanel_edge_records_skipped_total", rd.skipped);
  out.family("orvanel_edge_stream_restarts_total", "counter",
             "Times the Redis stream was found to have started over.");
  out.sample("orvanel_edge_stream_restarts_total", rd.restarts);
  out.family("orvanel_edge_redis_connected", "gauge", "1 while connected to Redis.");
  out.sample("orvanel_edge_redis_connected", std::uint64_t{rd.connected ? 1u : 0u});
  out.family("orvanel_edge_redis_connection_failures_total", "counter",
             "Connections to Redis that failed or were lost.");
  out.sample("orvanel_edge_redis_connection_failures_total", rd.connectionFailures);
}

// What both the simulator and an edge report: version, uptime, counters and streams.
void writeServer(MetricsText& out, const Metrics& metrics, const EventStreams& streams,
                 std::chrono::steady_clock::time_point started) {
  using L = MetricsText::Label;
  // The value is always 1; the version is carried in the label.
  out.family("orvanel_build_info", "gauge", "The server's version; always 1.");
  const L version{"version", kVersion};
  out.sample("orvanel_build_info", std::uint64_t{1}, version);

  out.family("orvanel_uptime_seconds", "gauge", "Seconds since the server started.");
  // Measured on the steady clock from the start time main passes in, so changes to the wall clock
  // do not move it.
  out.sample("orvanel_uptime_seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  writeCounters(out, metrics.totals());

  out.family("orvanel_streams_refused_total", "counter",
             "Event streams refused with 503 at the cap on open streams.");
  out.sample("orvanel_streams_refused_total", streams.refused());
  out.family("orvanel_streams_closed_stalled_total", "counter",
             "Event streams reset at their byte bound for taking nothing for the stall time.");
  out.sample("orvanel_streams_closed_stalled_total", streams.stalledOut());
}

}  // namespace

// The edge page has no record-log, acks or probe families; it reports its Redis reader and relay
// instead.
std::string metricsPage(const EdgeMetricsSources& src) {
  MetricsText out;
  writeServer(out, src.metrics, src.streams, src.started);
  writeRelay(out, src.reader.stats(), src.relay.counts());
  return std::move(out).text();
}

HttpReply handleMetrics(const EdgeMetricsSources& sources, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return errorReply(405, "GET only");
  return HttpReply{200, std::string(kMetricsContentType), metricsPage(sources), {}};
}

// The simulator's page: the shared part, then the record log, acks and probe.
std::string metricsPage(const MetricsSources& src) {
  using L = MetricsText::Label;
  MetricsText out;
  writeServer(out, src.metrics, src.streams, src.started);

  // Only when main has set recordLog, which it does with -redis; otherwise these families are
  // absent from the page.
  if (src.recordLog) writeRecordLog(out, src.recordLog->stats());

  out.family("orvanel_pending_acks", "gauge", "Commands accepted and not yet acknowledged.");
  out.sample("orvanel_pending_acks", std::uint64_t{src.acks.pending()});

  // The figures of the latest health report, at full precision: the probe as the next report
  // will describe it, a copy of the state taken under the simulation's lock and read after it.
  const auto probe = src.sim.withState([](const SimState& s) { return s; });
  // The mode comes from the same healthPayload the health reports use, so the page and the reports
  // agree on it.
  const auto report = healthPayload(probe);
  // Any mode other than "SAFE" counts as NORMAL below.
  const bool safe = std::get<std::string>(report.at("mode")) == "SAFE";
  out.family("orvanel_probe_rtg_watts", "gauge", "RTG power output (rtg_w), in watts.");
  out.sample("orvanel_probe_rtg_watts", probe.rtgPower);
  out.family("orvanel_probe_distance_km", "gauge", "Distance from Earth (distance_km), in km.");
  out.sample("orvanel_probe_distance_km", probe.distanceKm);
  out.family("orvanel_probe_light_time_seconds", "gauge",
             "One-way light time from Earth (light_time_s), in seconds.");
  // Not kept in the state: distance divided by kSpeedOfLightKmS, so it follows distanceKm.
  out.sample("orvanel_probe_light_time_seconds", probe.distanceKm / kSpeedOfLightKmS);
  out.family("orvanel_probe_mode", "gauge", "The probe's mode (mode): 1 for the mode it is in.");
  // One sample per mode; exactly one of the two is 1 at any moment.
  out.sample("orvanel_probe_mode", std::uint64_t{safe ? 0u : 1u}, L{"mode", "NORMAL"});
  out.sample("orvanel_probe_mode", std::uint64_t{safe ? 1u : 0u}, L{"mode", "SAFE"});
  out.family("orvanel_sim_speed", "gauge", "The simulation's speed multiplier (sim_speed).");
  out.sample("orvanel_sim_speed", probe.simMultiplier);
  out.family("orvanel_sim_fast_mode", "gauge", "1 while fast mode is on.");
  out.sample("orvanel_sim_fast_mode", std::uint64_t{probe.simFast ? 1u : 0u});
  return std::move(out).text();
}

// The same contract as the edge's handler: 405 for other methods, otherwise a page built afresh on
// each request with no extra headers.
HttpReply handleMetrics(const MetricsSources& sources, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return errorReply(405, "GET only");
  return HttpReply{200, std::string(kMetricsContentType), metricsPage(sources), {}};
}

}  // namespace orvanel
