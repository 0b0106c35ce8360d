// orvanel_paced_server: the real HTTP server, bus and event stream, fed by stand-in producers
// whose pacing copies the simulator's (one attitude record per 700 ms, one health report per
// 2 s and one space-weather reading per 12.5 s on average, all divided by the multiplier in
// fast mode). It lets the fan-out benchmarks run against exactly the serving code of
// orvanel_web_sim while the simulation itself is being worked on, and keeps the record rate a
// pure function of the multiplier.
//
//   orvanel_paced_server [--port N]
//   POST /api/fast {"fast":true,"mul":m}  -> about 2.01 x m records per second

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "core/bus.hpp"
#include "core/event_stream.hpp"
#include "core/http_server.hpp"

using namespace orvanel;
namespace asio = boost::asio;

namespace {

std::atomic<double> speed{1.0};  // 1: real time
std::atomic<bool> fast{false};

std::chrono::nanoseconds scaled(std::chrono::nanoseconds base) {
  if (!fast.load()) return base;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(base.count()) / speed.load()));
}

Telemetry attitude(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> d(-0.05, 0.05);
  return Telemetry{
      nextSeq(), "ATTITUDE", nowMs(), {{"pitch", d(rng)}, {"roll", d(rng)}, {"yaw", d(rng)}}};
}

Telemetry health() {
  return Telemetry{nextSeq(),
                   "HEALTH",
                   nowMs(),
                   {{"distance_km", std::string("2.400e+10")},
                    {"dsn", std::string("DSS-14 (Goldstone)")},
                    {"last_cmd", std::string("")},
                    {"light_time_s", 80055.81},
                    {"mode", std::string("NOMINAL")},
                    {"rtg_w", 469.99},
                    {"sim_speed", speed.load()}}};
}

Telemetry weather(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> d(0, 10);
  return Telemetry{nextSeq(), "SPACE_WEATHER", nowMs(), {{"solar_wind_idx", d(rng)}}};
}

template <class Make>
asio::awaitable<void> loop(std::chrono::nanoseconds base, Make make) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines advance from the previous one, so the rate holds even when a wake-up is late.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += scaled(base);
    const auto now = std::chrono::steady_clock::now();
    if (next < now - std::chrono::milliseconds(100)) next = now;  // do not burst after a stall
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    pushTLM(make());
  }
}

HttpReply handleFast(const HttpRequest& req) {
  if (req.method != "POST") return errorReply(405, "POST only");
  boost::system::error_code ec;
  auto v = boost::json::parse(req.body, ec);
  if (ec || !v.is_object()) return errorReply(400, "bad json");
  const auto& o = v.as_object();
  const bool f = o.contains("fast") && o.at("fast").is_bool() && o.at("fast").as_bool();
  double mul = o.contains("mul") && o.at("mul").is_number() ? o.at("mul").to_number<double>() : 0;
  fast = f;
  if (mul > 0)
    speed = mul;
  else if (f && speed < 2)
    speed = 10;
  else if (!f)
    speed = 1;
  HttpReply r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string("{\"fast\":") + (f ? "true" : "false") +
           ",\"mul\":" + std::to_string(speed.load()) + ",\"ok\":true}\n";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t port = 8080;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port" || std::string(argv[i]) == "-port")
      port = std::stoll(argv[i + 1]);

  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  resetWindow();
  pushTLM(Telemetry{nextSeq(), "HEALTH", nowMs(), {{"notice", std::string("system startup")}}});

  IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  auto ex = pool.main().get_executor();
  static std::mt19937_64 rng(std::random_device{}());
  using namespace std::chrono_literals;
  asio::co_spawn(ex, loop(2s, [] { return health(); }), asio::detached);
  asio::co_spawn(ex, loop(700ms, [] { return attitude(rng); }), asio::detached);
  asio::co_spawn(ex, loop(12500ms, [] { return weather(rng); }), asio::detached);

  RouteTable routes;
  routes.add({"/", false, PlainHandler([](const HttpRequest&) {
                HttpReply r;
                r.contentType = "text/plain; charset=utf-8";
                r.body = "paced server\n";
                return r;
              })});
  routes.add({"/events", true, StreamHandler(handleEvents)});
  routes.add({"/api/fast", true, PlainHandler(handleFast)});

  HttpServer server(pool, routes);
  std::string error;
  if (!server.listen(port, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::cerr << "orvanel_paced_server on :" << server.boundPort() << "\n";
  server.start([](const std::string& fatal) {
    std::cerr << fatal << "\n";
    std::_Exit(1);
  });
  pool.run();
  return 0;
}
