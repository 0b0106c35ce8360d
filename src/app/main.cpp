// orvanel_web_sim: the telemetry simulator's server process.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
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
#include "control/endpoints.hpp"
#include "net/listen_address.hpp"
#include "net/listener.hpp"
#include "net/loop_pool.hpp"
#include "redis/record_log_writer.hpp"
#include "sim/generator_watch.hpp"
#include "sim/generators.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/run_token.hpp"

using namespace orvanel;

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Before any thread starts, so that every thread leaves them to StopOnSignal.
  blockStopSignals();
  // Many clients at once need many descriptors: take all that the hard limit allows.
  const auto descriptorLimit = raiseOpenFileLimit();

  const std::string_view program = argc > 0 ? argv[0] : "orvanel_web_sim";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = parseOptions(program, args);
  if (!outcome.options) {
    std::cerr << outcome.message << std::flush;
    return outcome.exitStatus;
  }
  const Options& options = *outcome.options;
  const std::int64_t httpPort = options.httpPort;

  // Counted from the start-up record on; the bus counts without taking its lock for it.
  Metrics metrics(record_type::kAll);
  Bus bus(processRunToken(), &metrics);
  // With -redis every record also goes into a Redis stream, in number order, from the bus's
  // publication step; the writer only queues there, and its own thread talks to Redis. It is
  // made once the port is ours (below), so that a process that cannot serve writes nothing.
  std::unique_ptr<redis::RecordLogWriter> recordLog;
  // The random source is seeded from the clock.
  Simulation sim(bus,
                 static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));

  // Made before their loop, which holds their tasks until it goes.
  GeneratorWatch generatorWatch(started);
  Generators generators(sim, &generatorWatch);
  // The generators keep time on a loop of their own: a long round of writes to thousands of
  // clients on a connection loop must not stretch their periods.
  asio::io_context simLoop(1);
  auto simWork = asio::make_work_guard(simLoop);
  std::thread simThread([&simLoop] { simLoop.run(); });
  Control control(sim, &generators, simLoop.get_executor());

  const std::size_t connectionLoops = std::max(1u, std::thread::hardware_concurrency());

  // Streams may use the descriptors that are left once the server's own are open (those now,
  // the listener, and each connection loop's epoll, eventfd and timerfd, opened on first use),
  // less a reserve for plain requests.
  StreamLimits streamLimits;
  streamLimits.latencyBudget = std::chrono::milliseconds(options.latencyBudgetMs);
  if (descriptorLimit > 0)
    streamLimits.maxStreams =
        streamCapForDescriptors(descriptorLimit, openDescriptors() + 1 + 3 * connectionLoops);
  // Made before the loops: a stream still open when they are torn down reaches it as it ends.
  EventStreams streams(bus, streamLimits, &metrics);
  IoPool pool(connectionLoops);

  // Every loop shows it turns by a heartbeat, every generator by acting at its pace.
  Health health(generatorWatch, [&sim] { return sim.settings(); });
  health.watchLoop(simLoop, "simulation loop");
  for (std::size_t i = 0; i < pool.size(); ++i)
    health.watchLoop(pool.loop(i), "connection loop " + std::to_string(i + 1));
  // Told of the writer once it is made; nothing reads it before the loops run.
  MetricsSources metricsSources{metrics, streams, sim, control.acks(), started};

  const RouteTable routes = buildRoutes(
      {bus, control, streams, metrics, generatorWatch, health, metricsSources}, options);

  const std::string address = listenAddressText(options.bindAddress, httpPort);
  logLine("Orvanel Sim v" + std::string(kVersion) + " starting on " + address + " \u2014 open " +
          consoleUrl(options.bindAddress, httpPort));

  HttpServer server(pool, routes);
  const StopOnSignal stopOnSignal(pool, server, streams);
  std::string error;
  if (!server.listen(options.bindAddress, httpPort, error)) {
    logLine(error);
    simLoop.stop();
    simThread.join();
    return 1;
  }
  if (options.redis) {
    redis::WriterOptions writerOptions;
    writerOptions.redis = *options.redis;
    writerOptions.key = options.redisKey;
    writerOptions.log = [](std::string_view line) { logLine(line); };
    recordLog = std::make_unique<redis::RecordLogWriter>(std::move(writerOptions));
    metricsSources.recordLog = recordLog.get();
    bus.tap([&writer = *recordLog](const PublishedRecord& r, std::string_view run) {
      writer.publish(r.record.Seq, run, r.json());
    });
  }
  // The first record, then the generators: the simulation starts once it can be served.
  sim.publish(record_type::kHealth, {{"notice", std::string("system startup")}});
  generators.start(simLoop.get_executor());
  server.start([](const std::string& fatal) {
    logLine(fatal);
    std::_Exit(1);
  });
  pool.run();
  simLoop.stop();
  simThread.join();
  return 0;
}
