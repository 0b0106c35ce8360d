/*
 * Wires the simulator's and an edge's parts to the same paths through two shared helpers, one for
 * the command routes and one for everything read-only. The simulator's commands go to Control, and
 * an edge sends both command paths to its forwarder's one handler. Observers on each route turn
 * reply statuses into metrics. The lambdas bind the objects that Services names, so those must
 * outlive the table.
 */
#include "app/routes.hpp"

#include <functional>
#include <utility>

#include "app/health.hpp"
#include "app/metrics_page.hpp"
#include "app/options.hpp"
#include "console/page.hpp"
#include "control/endpoints.hpp"
#include "edge/forwarder.hpp"
#include "sim/generator_watch.hpp"
#include "stream/event_stream.hpp"
#include "stream/history.hpp"
#include "telemetry/metrics.hpp"

namespace orvanel {

namespace {

// The two routes that change the simulation, served here or forwarded to it. They refuse
// requests that other sites' pages make. fastChanged is told of every speed change accepted.
void addCommandRoutes(RouteTable& routes, RouteHandler command, RouteHandler fastToggle,
                      Metrics& metrics, std::function<void()> fastChanged) {
  // Both command paths accept only POST and refuse requests made by other sites' pages.
  const RouteRules commandRules{.allow = "POST", .sameOriginOnly = true};
  routes.add({"/api/cmd", PathMatch::exact, std::move(command), commandRules,
              [&metrics](unsigned status) { metrics.command(commandResultOf(status)); }});
  // Only a 200 counts as a speed change. fastChanged is checked because an edge passes an empty
  // one.
  routes.add({"/api/fast", PathMatch::exact, std::move(fastToggle), commandRules,
              [&metrics, fastChanged = std::move(fastChanged)](unsigned status) {
                if (status != 200) return;
                metrics.fastModeChanged();
                if (fastChanged) fastChanged();
              }});
}

// Everything else: the page, the stream, history, metrics and health, and the rules from the
// command line.
void addViewerRoutes(RouteTable& routes, Bus& bus, EventStreams& streams, Metrics& metrics,
                     PlainHandler metricsPage, Health& health, const Options& options) {
  // The fallback route sends every path no other route claims to the console page.
  routes.add({"/", PathMatch::fallback, PlainHandler(servePage)});
  routes.add({"/events", PathMatch::exact, streams.handler()});
  routes.add({std::string(kChartLibraryPath), PathMatch::exact, PlainHandler(handleChartLibrary)});
  const RouteRules readOnly{.allow = "GET, HEAD"};
  routes.add({"/api/history", PathMatch::exact,
              PlainHandler([&bus](const HttpRequest& r) { return handleHistory(bus, r); }),
              readOnly});
  routes.add({"/metrics", PathMatch::exact, std::move(metricsPage), readOnly});
  routes.add({"/healthz", PathMatch::exact,
              PlainHandler([&health](const HttpRequest& r) { return health.handle(r); }),
              readOnly});
  // The command-line rules apply to the whole table, and the observer counts the status of every
  // reply.
  routes.trustOrigins(options.trustedOrigins);
  routes.allowHosts(options.allowedHosts);
  routes.allowCrossOriginReads(options.corsOrigins);
  routes.observeReplies([&metrics](unsigned status) { metrics.reply(status); });
}

}  // namespace

RouteTable buildRoutes(const Services& s, const Options& options) {
  RouteTable routes;
  // The captures bind the referenced Control and GeneratorWatch, not s, so s itself may go once
  // the table is built.
  addCommandRoutes(
      routes,
      PlainHandler([&control = s.control](const HttpRequest& r) { return control.command(r); }),
      PlainHandler([&control = s.control](const HttpRequest& r) { return control.fastToggle(r); }),
      s.metrics, [&watch = s.generatorWatch] { watch.speedChanged(); });
  addViewerRoutes(routes, s.bus, s.streams, s.metrics,
                  PlainHandler([&sources = s.metricsSources](const HttpRequest& r) {
                    return handleMetrics(sources, r);
                  }),
                  s.health, options);
  return routes;
}

RouteTable buildEdgeRoutes(const EdgeServices& s, const Options& options) {
  RouteTable routes;
  // An edge forwards both command paths alike and has no generator to tell of speed changes.
  addCommandRoutes(routes, s.forwarder.handler(), s.forwarder.handler(), s.metrics, {});
  addViewerRoutes(routes, s.bus, s.streams, s.metrics,
                  PlainHandler([&sources = s.metricsSources](const HttpRequest& r) {
                    return handleMetrics(sources, r);
                  }),
                  s.health, options);
  return routes;
}

}  // namespace orvanel
