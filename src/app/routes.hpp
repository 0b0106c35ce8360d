#pragma once
// Every path the server answers, with its handler and its rules: the one place to add an
// endpoint. main builds the parts; this wires them to paths.

#include "net/routes.hpp"

namespace orvanel {

class Bus;
class Control;
class EventStreams;
class GeneratorWatch;
class Health;
class Metrics;
struct MetricsSources;
struct Options;

// What the handlers use; each must outlive the table.
struct Services {
  Bus& bus;
  Control& control;
  EventStreams& streams;
  Metrics& metrics;
  GeneratorWatch& generatorWatch;
  Health& health;
  const MetricsSources& metricsSources;
};

// The routes, with the origins, hosts and cross-origin readers that options name.
RouteTable buildRoutes(const Services& s, const Options& options);

}  // namespace orvanel
