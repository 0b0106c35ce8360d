#pragma once
// Every path the server answers, with its handler and its rules: the one place to add an
// endpoint. main builds the parts; this wires them to paths. The simulator and an edge answer
// the same paths; an edge forwards the commands it is sent to the simulator.

#include "net/routes.hpp"

namespace orvanel {

class Bus;
class Control;
class EventStreams;
class GeneratorWatch;
class Health;
class Metrics;
struct EdgeMetricsSources;
struct MetricsSources;
struct Options;
namespace edge {
class Forwarder;
}

// What the simulator's handlers use; each must outlive the table.
struct Services {
  Bus& bus;
  Control& control;
  EventStreams& streams;
  Metrics& metrics;
  GeneratorWatch& generatorWatch;
  Health& health;
  const MetricsSources& metricsSources;
};

// An edge's.
struct EdgeServices {
  Bus& bus;
  EventStreams& streams;
  Metrics& metrics;
  Health& health;
  const EdgeMetricsSources& metricsSources;
  const edge::Forwarder& forwarder;
};

// The routes, with the origins, hosts and cross-origin readers that options name.
RouteTable buildRoutes(const Services& s, const Options& options);
RouteTable buildEdgeRoutes(const EdgeServices& s, const Options& options);

}  // namespace orvanel
