// The Redis record log's costs against a running redis-server: how long a publish() call
// takes, how long a record takes from publish() to a reader's sink, and the CPU time of this
// process (the writer's and the reader's threads, and the publishing loop) per record.
//
//   record_log_bench -redis HOST:PORT [-rate N] [-seconds S] [-size BYTES] [-key NAME]
//
// -rate 0 publishes 200,000 records as fast as it can and times the writer and the reader
// (their throughput); the default is 1000 a second for -seconds.
// The key is deleted first: use a Redis of its own, not one an origin is writing to.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redis/connection.hpp"
#include "redis/endpoint.hpp"
#include "redis/record_log_reader.hpp"
#include "redis/record_log_writer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvanel::redis;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads by name (the writer's and the reader's are named).
std::map<std::string, double> threadCpuSeconds() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    // Fields after the ")" that closes the name: state is the 3rd field, utime the 14th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[name] += (utime + stime) / tick;
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: record_log_bench -redis HOST:PORT [-rate N] [-seconds S] [-size BYTES] "
               "[-key NAME]\n");
  std::exit(2);
}

long number(const char* text) {
  long v = 0;
  const auto end = text + std::char_traits<char>::length(text);
  if (std::from_chars(text, end, v).ptr != end || v < 0) usage();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Endpoint> redis;
  long rate = 1000, seconds = 10, size = 300;
  std::string key = "orvanel:bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "-redis")
      redis = parseEndpoint(argv[i + 1]);
    else if (opt == "-rate")
      rate = number(argv[i + 1]);
    else if (opt == "-seconds")
      seconds = number(argv[i + 1]);
    else if (opt == "-size")
      size = number(argv[i + 1]);
    else if (opt == "-key")
      key = argv[i + 1];
    else
      usage();
  }
  if (!redis || argc % 2 == 0 || seconds == 0) usage();
  {
    std::string error;
    auto c = Connection::open(*redis, 1s, 5s, error);
    if (!c) {
      std::fprintf(stderr, "record_log_bench: cannot connect: %s\n", error.c_str());
      return 1;
    }
    c->command({"DEL", key});
  }

  const std::size_t count = rate > 0 ? static_cast<std::size_t>(rate * seconds) : 200'000;
  std::vector<Clock::time_point> publishedAt(count + 1);
  std::vector<double> endToEndUs;
  std::mutex m;
  std::atomic<std::uint64_t> received{0};

  ReaderOptions ro;
  ro.redis = *redis;
  ro.key = key;
  RecordLogReader reader(ro, [&](LogBatch&& b) {
    const auto now = Clock::now();
    std::lock_guard lock(m);
    for (const auto& r : b.records)
      if (r.seq < publishedAt.size())
        endToEndUs.push_back(
            std::chrono::duration<double, std::micro>(now - publishedAt[r.seq]).count());
    received += b.records.size();
  });
  while (!reader.stats().filled) std::this_thread::sleep_for(10ms);

  WriterOptions wo;
  wo.redis = *redis;
  wo.key = key;
  wo.holdLimit = count;  // a throughput run must not drop...
  wo.maxLength = count;  // ...nor trim what the reader has not read yet
  RecordLogWriter writer(wo);

  const std::string body(static_cast<std::size_t>(size), 'x');
  std::vector<double> publishNs;
  publishNs.reserve(publishedAt.size());
  const double cpu0 = cpuSeconds();
  const auto threads0 = threadCpuSeconds();
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::seconds(rate > 0 ? seconds : 0);
  std::uint64_t seq = 0;
  for (auto next = start; seq < count;) {
    ++seq;
    const std::string json = "{\"seq\":" + std::to_string(seq) + ",\"payload\":\"" + body + "\"}";
    const auto t0 = Clock::now();
    publishedAt[seq] = t0;
    writer.publish(seq, "bench", json);
    publishNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    if (rate > 0) {
      next += std::chrono::nanoseconds(1'000'000'000 / rate);
      std::this_thread::sleep_until(next);
    }
  }
  const double publishSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.flush(60s);
  const double writtenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Records the stream no longer held when the reader came to them count as missed.
  while (reader.stats().delivered + reader.stats().missed < seq && Clock::now() < stopAt + 60s)
    std::this_thread::sleep_for(1ms);
  const double readSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  auto threads = threadCpuSeconds();
  for (auto& [name, seconds] : threads) seconds -= threads0.count(name) ? threads0.at(name) : 0;
  reader.stop();
  writer.stop();
  const auto ws = writer.stats();
  const auto rs = reader.stats();

  std::printf(
      "records %llu of %ld bytes: %.0f/s published, written by %.2f s (%.0f/s), read by %.2f s "
      "(%.0f/s)\n",
      static_cast<unsigned long long>(seq), size, static_cast<double>(seq) / publishSeconds,
      writtenSeconds, static_cast<double>(ws.written) / writtenSeconds, readSeconds,
      static_cast<double>(rs.delivered) / readSeconds);
  std::printf("publish() call: p50 %.0f ns, p99 %.0f ns, max %.0f ns\n", percentile(publishNs, 50),
              percentile(publishNs, 99), percentile(publishNs, 100));
  std::printf("publish -> reader: p50 %.0f us, p99 %.0f us, max %.0f us\n",
              percentile(endToEndUs, 50), percentile(endToEndUs, 99), percentile(endToEndUs, 100));
  std::printf("process CPU: %.3f s, %.2f us per record (writer + reader + publishing loop)\n", cpu,
              cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(seq, 1)));
  for (const auto* name : {"redis-log-write", "redis-log-read"})
    std::printf("thread %s: %.3f s CPU, %.2f us per record\n", name, threads[name],
                threads[name] * 1e6 / static_cast<double>(std::max<std::uint64_t>(seq, 1)));
  std::printf(
      "writer: written %llu, already present %llu, dropped %llu; reader: delivered %llu, "
      "batches %llu, gaps %llu\n",
      static_cast<unsigned long long>(ws.written),
      static_cast<unsigned long long>(ws.alreadyPresent),
      static_cast<unsigned long long>(ws.dropped), static_cast<unsigned long long>(rs.delivered),
      static_cast<unsigned long long>(rs.batches), static_cast<unsigned long long>(rs.gaps));
  return ws.written == seq && rs.delivered == seq ? 0 : 1;
}
