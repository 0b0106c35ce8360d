// orvanel_web_sim: the telemetry simulator's server process.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/page.hpp"
#include "control/endpoints.hpp"
#include "core/bus.hpp"
#include "core/event_stream.hpp"
#include "core/http_server.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "sim/generators.hpp"
#include "sim/random.hpp"

using namespace orvanel;

int main(int argc, char** argv) {
  // Many clients at once need many descriptors: take all that the hard limit allows.
  raiseOpenFileLimit();

  // The window and the subscriber set start empty; the random source is seeded from the clock.
  seedRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));

  const std::string_view program = argc > 0 ? argv[0] : "orvanel_web_sim";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = parseOptions(program, args);
  if (!outcome.options) {
    std::cerr << outcome.message << std::flush;
    return outcome.exitStatus;
  }
  const std::int64_t httpPort = outcome.options->httpPort;

  resetWindow();
  pushTLM(Telemetry{nextSeq(), "HEALTH", nowMs(), {{"notice", std::string("system startup")}}});

  // The generators keep time on a loop of their own: a long round of writes to thousands of
  // clients on a connection loop must not stretch their periods.
  asio::io_context simLoop(1);
  auto simWork = asio::make_work_guard(simLoop);
  std::thread simThread([&simLoop] { simLoop.run(); });
  startGenerators(simLoop.get_executor());
  initControl(simLoop.get_executor());

  IoPool pool(std::max(1u, std::thread::hardware_concurrency()));

  RouteTable routes;
  routes.add({"/", false, PlainHandler(handleRoot)});
  routes.add({"/events", true, StreamHandler(handleEvents)});
  routes.add({"/api/cmd", true, PlainHandler(handleCmd)});
  routes.add({"/api/fast", true, PlainHandler(handleFastToggle)});
  routes.add({std::string(kChartLibraryPath), true, PlainHandler(handleChartLibrary)});

  const std::string address = ":" + std::to_string(httpPort);
  logLine("Orvanel Sim v2.0 starting on " + address +
          " \u2014 open http://localhost:" + std::to_string(httpPort));

  HttpServer server(pool, routes);
  std::string error;
  if (!server.listen(httpPort, error)) {
    logLine(error);
    simLoop.stop();
    simThread.join();
    return 1;
  }
  server.start([](const std::string& fatal) {
    logLine(fatal);
    std::_Exit(1);
  });
  pool.run();
  simLoop.stop();
  simThread.join();
  return 0;
}
