// orvanel_edge: serves the simulator's records to viewers from a Redis stream, and forwards
// their commands to the simulator, so that more viewers than one machine holds see the same
// records in the same order.

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/health.hpp"
#include "app/log.hpp"
#include "app/metrics_page.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "app/stop_on_signal.hpp"
#include "app/version.hpp"
#include "edge/forwarder.hpp"
#include "edge/relay.hpp"
#include "net/listen_address.hpp"
#include "net/listener.hpp"
#include "net/loop_pool.hpp"
#include "redis/record_log_reader.hpp"
#include "sim/record_types.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"
#include "telemetry/metrics.hpp"

using namespace orvanel;

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Before any thread starts, so that every thread leaves them to the stop handling.
  blockStopSignals();
  const auto descriptorLimit = raiseOpenFileLimit();

  const std::string_view program = argc > 0 ? argv[0] : "orvanel_edge";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = parseOptions(program, args, Role::edge);
  if (!outcome.options) {
    std::cerr << outcome.message << std::flush;
    return outcome.exitStatus;
  }
  const Options& options = *outcome.options;
  // Checked by parseOptions.
  auto origin = std::get<edge::OriginAddress>(edge::parseOrigin(options.origin));

  Metrics metrics(record_type::kAll);
  // The run is the origin's, taken from the first record read.
  Bus bus("", &metrics);
  edge::Relay relay(bus);
  redis::ReaderOptions readerOptions;
  readerOptions.redis = *options.redis;
  readerOptions.key = options.redisKey;
  readerOptions.window = kWindowCapacity;
  readerOptions.log = [](std::string_view line) { logLine(line); };
  redis::RecordLogReader reader(std::move(readerOptions), [&relay](redis::LogBatch&& batch) {
    relay.accept(std::move(batch));
  });

  // Viewers are let in once the window holds what the stream holds, so that the first of them
  // gets the same replay as the origin's.
  logLine("Orvanel edge v" + std::string(kVersion) + " reading " + options.redisKey + " from " +
          options.redis->host + ":" + std::to_string(options.redis->port));
  while (!relay.waitForFill(std::chrono::milliseconds(200))) {
    if (const int signal = takeStopSignal(std::chrono::milliseconds(0))) {
      logLine(stopLine("Orvanel edge", signal));
      return 0;
    }
  }

  const std::size_t connectionLoops = std::max(1u, std::thread::hardware_concurrency());
  StreamLimits streamLimits;
  streamLimits.latencyBudget = std::chrono::milliseconds(options.latencyBudgetMs);
  if (descriptorLimit > 0)
    streamLimits.maxStreams =
        streamCapForDescriptors(descriptorLimit, openDescriptors() + 1 + 3 * connectionLoops);
  EventStreams streams(bus, streamLimits, &metrics);
  IoPool pool(connectionLoops);

  // Healthy while every loop turns and Redis is reachable: without it the edge serves a
  // window that no longer moves.
  Health health([&reader](SteadyTime) {
    std::vector<std::string> problems;
    if (!reader.stats().connected) problems.emplace_back("not connected to Redis");
    return problems;
  });
  for (std::size_t i = 0; i < pool.size(); ++i)
    health.watchLoop(pool.loop(i), "connection loop " + std::to_string(i + 1));
  const EdgeMetricsSources metricsSources{metrics, streams, started, reader, relay};
  const edge::Forwarder forwarder(std::move(origin));

  const RouteTable routes =
      buildEdgeRoutes({bus, streams, metrics, health, metricsSources, forwarder}, options);

  const std::int64_t httpPort = options.httpPort;
  logLine("Orvanel edge v" + std::string(kVersion) + " starting on " +
          listenAddressText(options.bindAddress, httpPort) + " \u2014 open " +
          consoleUrl(options.bindAddress, httpPort));
  HttpServer server(pool, routes);
  const StopOnSignal stopOnSignal(pool, server, streams, "Orvanel edge");
  std::string error;
  if (!server.listen(options.bindAddress, httpPort, error)) {
    logLine(error);
    return 1;
  }
  server.start([](const std::string& fatal) {
    logLine(fatal);
    std::_Exit(1);
  });
  pool.run();
  reader.stop();
  return 0;
}
