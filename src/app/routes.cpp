#include "app/routes.hpp"

#include "app/health.hpp"
#include "app/metrics_page.hpp"
#include "app/options.hpp"
#include "console/page.hpp"
#include "control/endpoints.hpp"
#include "sim/generator_watch.hpp"
#include "stream/event_stream.hpp"
#include "stream/history.hpp"
#include "telemetry/metrics.hpp"

namespace orvanel {

RouteTable buildRoutes(const Services& s, const Options& options) {
  RouteTable routes;
  routes.add({"/", PathMatch::fallback, PlainHandler(servePage)});
  routes.add({"/events", PathMatch::exact, s.streams.handler()});
  // The two routes that change the simulation refuse requests that other sites' pages make.
  const RouteRules commandRules{.allow = "POST", .sameOriginOnly = true};
  routes.add(
      {"/api/cmd", PathMatch::exact,
       PlainHandler([&control = s.control](const HttpRequest& r) { return control.command(r); }),
       commandRules,
       [&metrics = s.metrics](unsigned status) { metrics.command(commandResultOf(status)); }});
  routes.add(
      {"/api/fast", PathMatch::exact,
       PlainHandler([&control = s.control](const HttpRequest& r) { return control.fastToggle(r); }),
       commandRules, [&metrics = s.metrics, &watch = s.generatorWatch](unsigned status) {
         if (status != 200) return;
         metrics.fastModeChanged();
         watch.speedChanged();
       }});
  routes.add({std::string(kChartLibraryPath), PathMatch::exact, PlainHandler(handleChartLibrary)});
  const RouteRules readOnly{.allow = "GET, HEAD"};
  routes.add({"/api/history", PathMatch::exact,
              PlainHandler([&bus = s.bus](const HttpRequest& r) { return handleHistory(bus, r); }),
              readOnly});
  routes.add({"/metrics", PathMatch::exact,
              PlainHandler([&sources = s.metricsSources](const HttpRequest& r) {
                return handleMetrics(sources, r);
              }),
              readOnly});
  routes.add({"/healthz", PathMatch::exact,
              PlainHandler([&health = s.health](const HttpRequest& r) { return health.handle(r); }),
              readOnly});
  routes.trustOrigins(options.trustedOrigins);
  routes.allowHosts(options.allowedHosts);
  routes.allowCrossOriginReads(options.corsOrigins);
  routes.observeReplies([&metrics = s.metrics](unsigned status) { metrics.reply(status); });
  return routes;
}

}  // namespace orvanel
