// orvanel_load: a load client for the /events stream.
//
// Opens many concurrent event-stream clients over loopback from several 127.0.0.x source
// addresses, parses every frame and reports, as one JSON object on standard output:
// connections made and failed, time to connect them all, delivered live frames per second,
// per-frame latency (receive time minus the record's "timestamp"), lost records (gaps in "seq"
// per client; the replay overlap is not a loss), bytes per second, time to the first frame and
// to the whole replay for connect storms, and the server's CPU seconds and memory when its
// process id is given. With --ids the clients ask for event ids (/events?ids=1), as the console
// does, and every record frame they get carries its id line.
//
// A few event loops serve every connection; a socket is read only when it is readable, into a
// buffer shared by its loop, so a held connection costs a socket and a few dozen bytes here.
// The run is bounded in time and ends by itself.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::size_t clients = 100;
  std::size_t sources = 8;     // source addresses 127.0.0.2 .. 127.0.0.(1+sources)
  double connectRate = 0;      // clients per second; 0: as fast as the server accepts
  std::size_t inFlight = 512;  // connection attempts at once when not paced
  double warmup = 2;           // seconds after the last connection before measuring
  double duration = 10;        // seconds of measurement
  double connectTimeout = 60;  // seconds allowed for connecting everyone
  std::size_t threads = 1;     // event loops
  std::size_t replay = 512;    // records a storm client must receive to count as replayed
  bool storm = false;          // measure arrival: end once everyone has the replay
  bool ids = false;            // ask for event ids
  int serverPid = 0;           // sample this process's CPU time and memory
  std::string label;
};

[[noreturn]] void usage(const char* msg) {
  std::cerr << "orvanel_load: " << msg << "\n"
            << "usage: orvanel_load [--host A] [--port N] [--clients N] [--sources N]\n"
               "  [--connect-rate N/s] [--in-flight N] [--warmup S] [--duration S]\n"
               "  [--connect-timeout S] [--threads N] [--storm] [--replay N] [--ids]\n"
               "  [--server-pid PID] [--label TEXT]\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--clients")
      o.clients = std::stoul(value());
    else if (a == "--sources")
      o.sources = std::max<std::size_t>(1, std::stoul(value()));
    else if (a == "--connect-rate")
      o.connectRate = std::stod(value());
    else if (a == "--in-flight")
      o.inFlight = std::max<std::size_t>(1, std::stoul(value()));
    else if (a == "--warmup")
      o.warmup = std::stod(value());
    else if (a == "--duration")
      o.duration = std::stod(value());
    else if (a == "--connect-timeout")
      o.connectTimeout = std::stod(value());
    else if (a == "--threads")
      o.threads = std::max<std::size_t>(1, std::stoul(value()));
    else if (a == "--replay")
      o.replay = std::stoul(value());
    else if (a == "--storm")
      o.storm = true;
    else if (a == "--ids")
      o.ids = true;
    else if (a == "--server-pid")
      o.serverPid = std::stoi(value());
    else if (a == "--label")
      o.label = value();
    else
      usage("unknown option");
  }
  return o;
}

std::int64_t wallMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

double since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// Latencies in 10 µs buckets up to 10 s; everything above lands in the last bucket.
struct Histogram {
  static constexpr std::int64_t kBucketUs = 10;
  static constexpr std::size_t kBuckets = 1'000'000;
  std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(kBuckets, 0);
  std::uint64_t n = 0;
  std::int64_t maxUs = 0;

  void add(std::int64_t us) {
    if (us < 0) us = 0;
    maxUs = std::max(maxUs, us);
    ++counts[std::min<std::size_t>(static_cast<std::size_t>(us / kBucketUs), kBuckets - 1)];
    ++n;
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += o.counts[i];
    n += o.n;
    maxUs = std::max(maxUs, o.maxUs);
  }
  // The value at quantile q, in milliseconds (upper edge of its bucket, capped by the maximum).
  double quantileMs(double q) const {
    if (n == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= rank)
        return static_cast<double>(std::min<std::int64_t>((i + 1) * kBucketUs, maxUs)) / 1000.0;
    }
    return static_cast<double>(maxUs) / 1000.0;
  }
};

// Quantiles of a small set of durations (seconds), reported in milliseconds.
double quantileMs(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))] * 1000.0;
}

struct ProcSample {
  double cpuSeconds = 0;
  std::int64_t rssKiB = 0;
  bool ok = false;
};

ProcSample sampleProcess(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return s;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stoll(line.substr(6));
  s.ok = true;
  return s;
}

double ownCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counters of one event loop; merged at the end.
struct Tally {
  std::uint64_t liveFrames = 0;    // new records received inside the measurement window
  std::uint64_t liveBytes = 0;     // bytes received inside the measurement window
  std::uint64_t lostInWindow = 0;  // seq gaps found inside the window
  std::uint64_t lostTotal = 0;     // seq gaps found at any time
  std::uint64_t duplicates = 0;    // replay overlap: records seen twice
  std::uint64_t pings = 0;
  std::uint64_t minPerClient = UINT64_MAX;  // fewest window records any client got
  std::uint64_t maxPerClient = 0;
  Histogram latency;
};

enum class Phase : std::uint8_t { Connecting, Head, Stream, Closed };

struct Run;

// One event-stream client.
struct Client {
  tcp::socket socket;
  Clock::time_point started{};
  Clock::time_point firstFrame{};  // ": connected"
  Clock::time_point replayDone{};
  std::string carry;                      // an incomplete frame from the previous read
  std::atomic<std::uint64_t> lastSeq{0};  // read by the main thread to fix the checked range
  std::uint64_t rangeRecords = 0;         // records received with seq in the checked range
  std::uint64_t dataFrames = 0;
  std::uint64_t windowRecords = 0;  // new records received inside the measurement window
  std::uint64_t windowFirst = 0;    // first and last seq received inside the window
  std::uint64_t windowLast = 0;
  std::uint64_t windowLost = 0;  // seq gaps inside the window
  Phase phase = Phase::Connecting;
  bool failed = false;
  explicit Client(asio::io_context& io) : socket(io) {}
};

struct Loop {
  asio::io_context io{1};
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  Tally tally;
  std::vector<Client*> clients;
};

struct Run {
  Options opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<Client>> clients;
  tcp::endpoint server;
  Clock::time_point t0 = Clock::now();
  std::atomic<bool> measuring{false};
  // Every client must receive every record whose seq lies in [rangeFirst, rangeLast]: those
  // published while measuring (fixed from the highest seq seen at the window's start and end).
  std::atomic<std::uint64_t> rangeFirst{0};
  std::atomic<std::uint64_t> rangeLast{UINT64_MAX};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connected{0};  // got ": connected"
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> replayed{0};  // got the whole replay
  std::atomic<std::size_t> launched{0};
  std::atomic<std::size_t> attemptsOpen{0};
  std::mutex errorsLock;
  std::vector<std::string> errors;  // first few distinct failure texts
};

constexpr std::string_view kRequestTail =
    " HTTP/1.1\r\nHost: load\r\nAccept: text/event-stream\r\n\r\n";

void fail(Run& run, Client& c, const std::string& why) {
  if (c.failed || c.phase == Phase::Closed) return;
  c.failed = true;
  c.phase = Phase::Closed;
  boost::system::error_code ec;
  c.socket.close(ec);
  if (!run.stopping) {
    run.failed.fetch_add(1);
    std::lock_guard lock(run.errorsLock);
    if (run.errors.size() < 8 &&
        std::find(run.errors.begin(), run.errors.end(), why) == run.errors.end())
      run.errors.push_back(why);
  }
}

std::uint64_t parseUint(std::string_view s, std::size_t& pos) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data() + pos, s.data() + s.size(), v);
  pos = static_cast<std::size_t>(r.ptr - s.data());
  return v;
}

// One data frame's JSON: {"seq":N,"type":"T","timestamp":MS,...}
void onRecord(Run& run, Loop& loop, Client& c, std::string_view json, std::int64_t nowUs,
              bool inWindow) {
  constexpr std::string_view kSeq = "{\"seq\":";
  constexpr std::string_view kTs = "\"timestamp\":";
  if (json.substr(0, kSeq.size()) != kSeq) return;  // an empty data frame: nothing to check
  std::size_t pos = kSeq.size();
  const auto seq = parseUint(json, pos);
  const auto tsAt = json.find(kTs, pos);
  if (tsAt == std::string_view::npos) return;
  pos = tsAt + kTs.size();
  const auto ts = static_cast<std::int64_t>(parseUint(json, pos));

  ++c.dataFrames;
  if (run.opt.storm && c.dataFrames == run.opt.replay) {
    c.replayDone = Clock::now();
    run.replayed.fetch_add(1);
  }
  auto& t = loop.tally;
  const auto last = c.lastSeq.load(std::memory_order_relaxed);
  if (last != 0 && seq <= last) {
    ++t.duplicates;  // published between subscription and replay: sent twice by design
    return;
  }
  if (last != 0 && seq > last + 1) {
    t.lostTotal += seq - last - 1;
    if (inWindow) {
      t.lostInWindow += seq - last - 1;
      c.windowLost += seq - last - 1;
    }
  }
  c.lastSeq.store(seq, std::memory_order_relaxed);
  const auto first = run.rangeFirst.load(std::memory_order_relaxed);
  if (first && seq >= first && seq <= run.rangeLast.load(std::memory_order_relaxed))
    ++c.rangeRecords;
  if (!inWindow) return;
  ++t.liveFrames;
  ++c.windowRecords;
  if (!c.windowFirst) c.windowFirst = seq;
  c.windowLast = seq;
  t.latency.add(nowUs - ts * 1000);
}

// Consumes complete frames at the front of data; returns how many bytes were used.
std::size_t parseFrames(Run& run, Loop& loop, Client& c, std::string_view data, bool inWindow) {
  const auto nowUs = wallMicros();
  std::size_t used = 0;
  if (c.phase == Phase::Head) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    if (data.substr(0, 12) != "HTTP/1.1 200") {
      fail(run, c,
           "status: " + std::string(data.substr(0, std::min<std::size_t>(data.find('\r'), 40))));
      return data.size();
    }
    c.phase = Phase::Stream;
    used = end + 4;
  }
  for (;;) {
    const auto end = data.find("\n\n", used);
    if (end == std::string_view::npos) break;
    auto frame = data.substr(used, end - used);
    used = end + 2;
    // A record's frame with its id: the data line follows the id line.
    if (frame.substr(0, 4) == "id: ") {
      const auto eol = frame.find('\n');
      frame = eol == std::string_view::npos ? std::string_view() : frame.substr(eol + 1);
    }
    if (frame.substr(0, 6) == "data: ") {
      onRecord(run, loop, c, frame.substr(6), nowUs, inWindow);
    } else if (frame == ": connected") {
      c.firstFrame = Clock::now();
      run.connected.fetch_add(1);
    } else if (frame == ": ping") {
      ++loop.tally.pings;
    }
  }
  return used;
}

void readSome(Run& run, Loop& loop, Client& c);

void onReadable(Run& run, Loop& loop, Client& c) {
  const bool inWindow = run.measuring.load(std::memory_order_relaxed);
  for (;;) {
    boost::system::error_code ec;
    const auto n = c.socket.read_some(asio::buffer(loop.buffer), ec);
    if (ec == asio::error::would_block) break;
    if (ec) return fail(run, c, "read: " + ec.message());
    if (inWindow) loop.tally.liveBytes += n;
    std::string_view data(loop.buffer.data(), n);
    if (!c.carry.empty()) {
      c.carry.append(data);
      const auto used = parseFrames(run, loop, c, c.carry, inWindow);
      c.carry.erase(0, used);
    } else {
      const auto used = parseFrames(run, loop, c, data, inWindow);
      c.carry.assign(data.substr(used));
    }
    if (c.phase == Phase::Closed) return;
    if (n < loop.buffer.size()) break;
  }
  readSome(run, loop, c);
}

void readSome(Run& run, Loop& loop, Client& c) {
  if (run.stopping) return;
  c.socket.async_wait(tcp::socket::wait_read, [&run, &loop, &c](boost::system::error_code ec) {
    if (ec) return fail(run, c, "wait: " + ec.message());
    onReadable(run, loop, c);
  });
}

void launch(Run& run, std::size_t i);

void onAttemptDone(Run& run) {
  run.attemptsOpen.fetch_sub(1);
  // Unpaced: keep a fixed number of attempts in flight.
  if (run.opt.connectRate <= 0) {
    const auto next = run.launched.fetch_add(1);
    if (next < run.opt.clients) launch(run, next);
  }
}

void launch(Run& run, std::size_t i) {
  auto& loop = *run.loops[i % run.loops.size()];
  auto& c = *run.clients[i];
  run.attemptsOpen.fetch_add(1);
  asio::post(loop.io, [&run, &loop, &c, i] {
    c.started = Clock::now();
    boost::system::error_code ec;
    c.socket.open(tcp::v4(), ec);
    if (ec) {
      fail(run, c, "socket: " + ec.message());
      return onAttemptDone(run);
    }
    // The port is picked at connect time, so each source address has its own port range.
    int one = 1;
    ::setsockopt(c.socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const auto src =
        asio::ip::address_v4(0x7F000002u + static_cast<std::uint32_t>(i % run.opt.sources));
    c.socket.bind(tcp::endpoint(src, 0), ec);
    if (ec) {
      fail(run, c, "bind: " + ec.message());
      return onAttemptDone(run);
    }
    c.socket.async_connect(run.server, [&run, &loop, &c](boost::system::error_code ec) {
      if (ec) {
        fail(run, c, "connect: " + ec.message());
        return onAttemptDone(run);
      }
      c.socket.non_blocking(true, ec);
      c.phase = Phase::Head;
      static const std::string request =
          (run.opt.ids ? "GET /events?ids=1" : "GET /events") + std::string(kRequestTail);
      asio::async_write(c.socket, asio::buffer(request),
                        [&run, &loop, &c](boost::system::error_code ec, std::size_t) {
                          onAttemptDone(run);
                          if (ec) return fail(run, c, "write: " + ec.message());
                          readSome(run, loop, c);
                        });
    });
  });
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(ch) < 0x20) {
      out += ' ';
      continue;
    }
    out.push_back(ch);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.opt = parseArgs(argc, argv);
  const auto& opt = run.opt;
  raiseFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);

  run.server = tcp::endpoint(asio::ip::make_address(opt.host), opt.port);
  for (std::size_t i = 0; i < opt.threads; ++i) run.loops.push_back(std::make_unique<Loop>());
  run.clients.reserve(opt.clients);
  for (std::size_t i = 0; i < opt.clients; ++i)
    run.clients.push_back(std::make_unique<Client>(run.loops[i % opt.threads]->io));

  const auto before = sampleProcess(opt.serverPid);
  const double ownCpu0 = ownCpuSeconds();
  run.t0 = Clock::now();

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : run.loops) guards.push_back(asio::make_work_guard(l->io));
  std::vector<std::thread> threads;
  for (auto& l : run.loops) threads.emplace_back([&io = l->io] { io.run(); });

  // Connect: paced by a clock, or with a fixed number of attempts in flight.
  if (opt.connectRate > 0) {
    const auto interval = std::chrono::duration<double>(1.0 / opt.connectRate);
    for (std::size_t i = 0; i < opt.clients; ++i) {
      std::this_thread::sleep_until(
          run.t0 + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i)));
      run.launched.fetch_add(1);
      launch(run, i);
    }
  } else {
    const auto first = std::min(opt.inFlight, opt.clients);
    run.launched = first;
    for (std::size_t i = 0; i < first; ++i) launch(run, i);
  }

  // Wait until everyone is connected (or has failed), within the connect time limit.
  const auto connectDeadline = run.t0 + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(opt.connectTimeout));
  auto allIn = [&] {
    if (opt.storm) return run.replayed + run.failed >= opt.clients;
    return run.connected + run.failed >= opt.clients;
  };
  while (!allIn() && Clock::now() < connectDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto tAllIn = Clock::now();
  Clock::time_point lastFirstFrame = run.t0;
  // Read on the loops' threads' data only after they are stopped; here just the time.
  const auto afterConnect = sampleProcess(opt.serverPid);

  double windowSeconds = 0;
  ProcSample mStart, mEnd;
  double ownCpuWindow = 0;
  if (!opt.storm) {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    auto highestSeq = [&] {
      std::uint64_t m = 0;
      for (auto& c : run.clients) m = std::max(m, c->lastSeq.load(std::memory_order_relaxed));
      return m;
    };
    mStart = sampleProcess(opt.serverPid);
    const double own0 = ownCpuSeconds();
    const auto w0 = Clock::now();
    run.rangeFirst = highestSeq() + 1;
    run.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
    run.measuring = false;
    run.rangeLast = highestSeq();
    windowSeconds = since(w0, Clock::now());
    mEnd = sampleProcess(opt.serverPid);
    ownCpuWindow = ownCpuSeconds() - own0;
    // Let the records of the range still on their way arrive (bounded).
    const auto settle = Clock::now() + std::chrono::seconds(5);
    auto allCaughtUp = [&] {
      for (auto& c : run.clients)
        if (!c->failed && c->lastSeq.load(std::memory_order_relaxed) < run.rangeLast) return false;
      return true;
    };
    while (!allCaughtUp() && Clock::now() < settle)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  run.stopping = true;
  for (auto& l : run.loops) l->io.stop();
  for (auto& t : threads) t.join();

  Tally total;
  std::vector<double> firstFrame, replay;
  for (auto& l : run.loops) {
    total.liveFrames += l->tally.liveFrames;
    total.liveBytes += l->tally.liveBytes;
    total.lostInWindow += l->tally.lostInWindow;
    total.lostTotal += l->tally.lostTotal;
    total.duplicates += l->tally.duplicates;
    total.pings += l->tally.pings;
    total.latency.merge(l->tally.latency);
  }
  std::size_t streaming = 0;
  std::size_t starved = 0;   // clients that received no record inside the window
  std::size_t complete = 0;  // clients that received every record of the checked range
  const auto rangeFirst = run.rangeFirst.load();
  const auto rangeLast = run.rangeLast.load();
  const std::uint64_t rangeSize = rangeFirst && rangeLast != UINT64_MAX && rangeLast >= rangeFirst
                                      ? rangeLast - rangeFirst + 1
                                      : 0;
  for (std::size_t i = 0; i < run.clients.size(); ++i) {
    auto& c = run.clients[i];
    if (c->firstFrame != Clock::time_point{}) {
      firstFrame.push_back(since(c->started, c->firstFrame));
      lastFirstFrame = std::max(lastFirstFrame, c->firstFrame);
    }
    if (c->replayDone != Clock::time_point{}) replay.push_back(since(c->started, c->replayDone));
    if (!c->failed && c->phase == Phase::Stream) {
      ++streaming;
      if (c->windowRecords == 0 && windowSeconds > 0 && starved++ < 5)
        std::cerr << "starved client " << i << " frames " << c->dataFrames << " last seq "
                  << c->lastSeq.load() << " carry " << c->carry.size() << " unread " <<
            [&] {
              int unread = -1;
              ::ioctl(c->socket.native_handle(), FIONREAD, &unread);
              return unread;
            }() << "\n";
      if (rangeSize && c->rangeRecords == rangeSize) ++complete;
      total.minPerClient = std::min(total.minPerClient, c->windowRecords);
      total.maxPerClient = std::max(total.maxPerClient, c->windowRecords);
    }
  }
  if (streaming == 0) total.minPerClient = 0;

  const double w = windowSeconds > 0 ? windowSeconds : 1;
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  out << "{\"label\":" << jsonString(opt.label) << ",\"clients\":" << opt.clients
      << ",\"threads\":" << opt.threads << ",\"sources\":" << opt.sources
      << ",\"ids\":" << (opt.ids ? "true" : "false") << ",\"connect_rate\":" << opt.connectRate
      << ",\"open_file_limit\":" << rl.rlim_cur << ",\"connected\":" << run.connected.load()
      << ",\"failed\":" << run.failed.load() << ",\"streaming_at_end\":" << streaming
      << ",\"connect_all_s\":" << since(run.t0, lastFirstFrame)
      << ",\"wait_all_s\":" << since(run.t0, tAllIn)
      << ",\"first_frame_ms\":{\"p50\":" << quantileMs(firstFrame, 0.5)
      << ",\"p99\":" << quantileMs(firstFrame, 0.99) << ",\"max\":" << quantileMs(firstFrame, 1.0)
      << "},\"replay_ms\":{\"count\":" << replay.size() << ",\"p50\":" << quantileMs(replay, 0.5)
      << ",\"p99\":" << quantileMs(replay, 0.99) << ",\"max\":" << quantileMs(replay, 1.0) << "}"
      << ",\"window_s\":" << windowSeconds << ",\"live_frames\":" << total.liveFrames
      << ",\"frames_per_s\":" << static_cast<double>(total.liveFrames) / w
      << ",\"records_per_client_min\":" << total.minPerClient
      << ",\"records_per_client_max\":" << total.maxPerClient << ",\"starved_clients\":" << starved
      << ",\"checked_records\":" << rangeSize << ",\"clients_with_every_record\":" << complete
      << ",\"bytes_per_s\":" << static_cast<double>(total.liveBytes) / w
      << ",\"latency_ms\":{\"p50\":" << total.latency.quantileMs(0.5)
      << ",\"p99\":" << total.latency.quantileMs(0.99)
      << ",\"max\":" << static_cast<double>(total.latency.maxUs) / 1000.0 << "}"
      << ",\"lost_in_window\":" << total.lostInWindow << ",\"lost_total\":" << total.lostTotal
      << ",\"replay_overlap\":" << total.duplicates << ",\"pings\":" << total.pings
      << ",\"client_cpu_s\":" << ownCpuWindow
      << ",\"client_cpu_total_s\":" << ownCpuSeconds() - ownCpu0;
  if (opt.serverPid > 0) {
    const double cpu = mEnd.cpuSeconds - mStart.cpuSeconds;
    out << ",\"server\":{\"rss_before_kib\":" << before.rssKiB
        << ",\"rss_connected_kib\":" << afterConnect.rssKiB << ",\"rss_end_kib\":" << mEnd.rssKiB
        << ",\"rss_per_client_kib\":"
        << (opt.clients
                ? static_cast<double>(std::max(afterConnect.rssKiB, mEnd.rssKiB) - before.rssKiB) /
                      static_cast<double>(opt.clients)
                : 0)
        << ",\"cpu_connect_s\":" << afterConnect.cpuSeconds - before.cpuSeconds
        << ",\"cpu_window_s\":" << cpu << ",\"cpu_s_per_million_frames\":"
        << (total.liveFrames ? cpu / (static_cast<double>(total.liveFrames) / 1e6) : 0) << "}";
  }
  out << ",\"errors\":[";
  for (std::size_t i = 0; i < run.errors.size(); ++i)
    out << (i ? "," : "") << jsonString(run.errors[i]);
  out << "]}\n";
  std::cout << out.str() << std::flush;
  // Sockets close with the process; the server notices every departure.
  std::_Exit(0);
}
