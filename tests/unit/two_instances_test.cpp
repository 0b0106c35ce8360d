// Two buses and two simulations in one process share nothing: each subscriber sees only its own
// bus's records, numbered from 1, and each simulation keeps its own state, random draws, pace
// and acknowledgements.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/endpoints.hpp"
#include "sim/generators.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

using namespace std::chrono_literals;

// Everything a subscriber holds, oldest first.
std::vector<const PublishedRecord*> drain(Subscriber& s) {
  std::vector<const PublishedRecord*> out;
  for (std::size_t i = 0; i < s.pending(); ++i) out.push_back(&s.peek(i));
  return out;
}

struct Probe {
  Probe(const char* run, std::uint64_t seed) : bus(run), sim(bus, seed) {}
  Bus bus;
  Simulation sim;
};

TEST(TwoInstances, BusesNumberDeliverAndCountApart) {
  Probe a("run-a", 1), b("run-b", 2);
  auto subA = a.bus.subscribe();
  auto subB = b.bus.subscribe();
  for (int i = 0; i < 5; ++i) {
    a.sim.publish(record_type::kHealth, {{"i", std::int64_t{i}}});
    b.sim.publish(record_type::kAttitude, {{"i", std::int64_t{i}}});
    b.sim.publish(record_type::kAttitude, {{"i", std::int64_t{i}}});
  }
  const auto gotA = drain(*subA);
  const auto gotB = drain(*subB);
  ASSERT_EQ(gotA.size(), 5u);
  ASSERT_EQ(gotB.size(), 10u);
  for (std::size_t i = 0; i < gotA.size(); ++i) {
    EXPECT_EQ(gotA[i]->record.Seq, i + 1);
    EXPECT_EQ(gotA[i]->record.Type, "HEALTH");
    EXPECT_EQ(gotA[i]->idFrame.rfind("id: run-a-" + std::to_string(i + 1) + "\n", 0), 0u);
  }
  for (std::size_t i = 0; i < gotB.size(); ++i) {
    EXPECT_EQ(gotB[i]->record.Seq, i + 1);
    EXPECT_EQ(gotB[i]->record.Type, "ATTITUDE");
    EXPECT_EQ(gotB[i]->idFrame.rfind("id: run-b-" + std::to_string(i + 1) + "\n", 0), 0u);
  }
  EXPECT_EQ(a.bus.windowImage()->records.size(), 5u);
  EXPECT_EQ(b.bus.windowImage()->lastSeq, 10u);
  EXPECT_EQ(a.bus.nextSeq(), 6u);

  // A full queue on one bus drops for that bus alone.
  for (int i = 0; i < 300; ++i) a.sim.publish(record_type::kHealth, {});
  EXPECT_EQ(a.bus.lossCounts().plainRecordsDropped, 305u - Subscriber::kCapacity);
  EXPECT_EQ(b.bus.lossCounts().plainRecordsDropped, 0u);
  EXPECT_EQ(subB->pending(), 10u);
  a.bus.unsubscribe(subA);
  b.bus.unsubscribe(subB);
}

TEST(TwoInstances, SimulationsKeepTheirOwnStateAndRandomDraws) {
  Probe a("run-a", 1), b("run-b", 2), again("run-c", 1);
  a.sim.applyFastToggle(true, 10);
  b.sim.recordCommand("PING", "b");
  EXPECT_EQ(a.sim.multiplier(), 10);
  EXPECT_EQ(b.sim.settings().fast, false);
  EXPECT_EQ(b.sim.multiplier(), 1);
  EXPECT_EQ(a.sim.withState([](const SimState& s) { return s.lastCmd; }), "");
  EXPECT_EQ(b.sim.withState([](const SimState& s) { return s.lastCmd; }), "PING b");

  // The same seed gives the same draws, whatever another source draws meanwhile.
  std::vector<double> fromA, fromAgain, fromB;
  for (int i = 0; i < 20; ++i) {
    fromA.push_back(a.sim.random().nextFloat());
    fromB.push_back(b.sim.random().nextFloat());
    fromB.push_back(b.sim.random().nextFloat());
    fromAgain.push_back(again.sim.random().nextFloat());
  }
  EXPECT_EQ(fromA, fromAgain);
  EXPECT_NE(std::vector<double>(fromB.begin(), fromB.begin() + 20), fromA);
}

// Generators and control of each simulation, on loops of their own at different speeds: every
// record a bus holds came from its own simulation. Short enough that the window holds them all.
TEST(TwoInstances, GeneratorsAndAcknowledgementsReachOnlyTheirOwnBus) {
  Probe a("run-a", 1), b("run-b", 2);
  // Before their loops, which hold their tasks until they go.
  Generators generatorsA(a.sim), generatorsB(b.sim);
  boost::asio::io_context loopA(1), loopB(1);
  Control controlA(a.sim, &generatorsA, loopA.get_executor());
  Control controlB(b.sim, &generatorsB, loopB.get_executor());

  const auto post = [](Control& c, const std::string& target, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.path = target;
    r.body = body;
    return target == "/api/fast" ? c.fastToggle(r) : c.command(r);
  };
  ASSERT_EQ(post(controlA, "/api/fast", R"({"fast":true,"mul":1000})").status, 200u);
  ASSERT_EQ(post(controlB, "/api/fast", R"({"fast":true,"mul":500})").status, 200u);
  generatorsA.start(loopA.get_executor());
  generatorsB.start(loopB.get_executor());
  ASSERT_EQ(post(controlA, "/api/cmd", R"({"op":"ONLY_A"})").status, 200u);
  ASSERT_EQ(post(controlB, "/api/cmd", R"({"op":"ONLY_B"})").status, 200u);

  std::thread runA([&] { loopA.run_for(150ms); });
  loopB.run_for(150ms);
  runA.join();

  const auto check = [](Bus& bus, double speed, const std::string& cmd, const Acks& acks) {
    const auto image = bus.windowImage();
    ASSERT_FALSE(image->records.empty());
    std::size_t health = 0, ackCount = 0;
    for (std::size_t i = 0; i < image->records.size(); ++i) {
      const auto& r = image->records[i]->record;
      EXPECT_EQ(r.Seq, image->records.front()->record.Seq + i);
      if (r.Type == "HEALTH") {
        ++health;
        EXPECT_EQ(std::get<double>(r.payload.at("sim_speed")), speed) << bus.run();
      }
      if (r.Type == "CMD_ACK") {
        ++ackCount;
        EXPECT_EQ(std::get<std::string>(r.payload.at("cmd")), cmd) << bus.run();
      }
    }
    EXPECT_GT(health, 0u) << bus.run();
    EXPECT_EQ(ackCount, 1u) << bus.run();
    EXPECT_EQ(acks.pending(), 0u) << bus.run();
  };
  check(a.bus, 1000, "ONLY_A", controlA.acks());
  check(b.bus, 500, "ONLY_B", controlB.acks());
}

}  // namespace
}  // namespace orvanel
