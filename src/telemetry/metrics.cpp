/*
 * Counts server events from any thread into per-thread shards of relaxed atomic counters, sums the
 * shards into a Totals snapshot on demand, and renders that snapshot as Prometheus text.
 * Metrics::published, reply and the inline counters in the header all end in a relaxed fetch_add
 * on the calling thread's shard. totals() reads each counter separately, so one scrape may combine
 * counts taken at slightly different moments. writeCounters turns the Totals into text by calling
 * MetricsText::family once per family and then sample once per labelled value.
 */
#include "telemetry/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orvanel {

namespace {

// Which shard a thread counts into: threads are numbered as they first count, and every
// Metrics object uses the same number, so the hint is per thread, not per object.
std::size_t threadNumber() noexcept {
  // Handing out numbers needs only uniqueness, so relaxed ordering is enough; each thread draws
  // its number once, on its first call.
  static std::atomic<std::size_t> nextThread{0};
  thread_local const std::size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

std::uint64_t load(const std::atomic<std::uint64_t>& a) noexcept {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

// Types past kMaxCountedRecordTypes are not kept, so publications of those types count as "other".
Metrics::Metrics(std::span<const std::string_view> countedTypes) noexcept
    : typeCount_(std::min(countedTypes.size(), kMaxCountedRecordTypes)) {
  std::copy_n(countedTypes.begin(), typeCount_, types_.begin());
}

Metrics::Shard& Metrics::mine() noexcept {
  return shards_[threadNumber() % kShards];
}

// A linear search over at most eight names; a miss leaves i equal to typeCount_. For example, with
// types {"att","pos"}, a "gps" record ends at i = 2 and counts under kOther.
void Metrics::published(std::string_view type, std::uint64_t droppedFor) noexcept {
  std::size_t i = 0;
  while (i < typeCount_ && types_[i] != type) ++i;
  auto& s = mine();
  s.c[i < typeCount_ ? kPublished + i : kOther].fetch_add(1, std::memory_order_relaxed);
  // A publication that dropped nothing skips the second atomic write.
  if (droppedFor) s.c[kDropped].fetch_add(droppedFor, std::memory_order_relaxed);
}

void Metrics::reply(unsigned status) noexcept {
  // The class index is status / 100 - 2; for example, 404 gives 4 - 2 = 2, the 4xx slot. Statuses
  // below 200 or from 600 on are not counted.
  if (status >= 200 && status < 600) add(kReplies + status / 100 - 2, 1);
}

Metrics::Totals Metrics::totals() const noexcept {
  Totals t;
  t.types = types_;
  t.typeCount = typeCount_;
  for (const auto& s : shards_) {
    // Slots past typeCount_ are summed too; they stay zero because published never indexes them.
    for (std::size_t i = 0; i < t.published.size(); ++i)
      t.published[i] += load(s.c[kPublished + i]);
    t.publishedOther += load(s.c[kOther]);
    t.recordsDropped += load(s.c[kDropped]);
    t.framesWritten += load(s.c[kFrames]);
    // Each stream opens and closes on its loop's thread, so within a shard the closing never
    // comes before the opening: every shard's count is whole, and so is their sum.
    for (std::size_t k = 0; k < kStreamKinds; ++k) t.streams[k] += load(s.c[kStreamsOpen + k]);
    t.overflowClosed += load(s.c[kOverflowClosed]);
    for (std::size_t r = 0; r < kCommandResults; ++r) t.commands[r] += load(s.c[kCommands + r]);
    t.fastModeChanges += load(s.c[kFastChanges]);
    for (std::size_t r = 0; r < t.replies.size(); ++r) t.replies[r] += load(s.c[kReplies + r]);
  }
  // A stream handed between threads (never done today) could show a shard below zero: the
  // gauge then reads 0 rather than a wrapped count.
  for (auto& n : t.streams)
    if (static_cast<std::int64_t>(n) < 0) n = 0;
  return t;
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Without labels nothing is written, so the value follows the name after a single space.
void MetricsText::labels(std::span<const Label> labels) {
  if (labels.empty()) return;
  out_.push_back('{');
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out_.push_back(',');
    out_.append(labels[i].name).append("=\"");
    // Backslash, double quote and line feed are the three characters the format requires escaping
    // in label values.
    for (const char c : labels[i].value) {
      if (c == '\\') {
        out_.append("\\\\");
      } else if (c == '"') {
        out_.append("\\\"");
      } else if (c == '\n') {
        out_.append("\\n");
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }
  out_.push_back('}');
}

void MetricsText::sample(std::string_view name, double value, std::span<const Label> l) {
  out_.append(name);
  labels(l);
  out_.push_back(' ');
  // The format spells non-finite values as NaN, +Inf and -Inf.
  if (std::isnan(value)) {
    out_.append("NaN");
  } else if (std::isinf(value)) {
    out_.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    char buf[32];
    // to_chars without a precision writes the shortest form that reads back to the same double,
    // which fits in 32 bytes.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  out_.push_back('\n');
}

void MetricsText::sample(std::string_view name, std::uint64_t value, std::span<const Label> l) {
  out_.append(name);
  labels(l);
  out_.push_back(' ');
  // The largest uint64 has 20 digits, so 24 bytes are enough.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  out_.push_back('\n');
}

void writeCounters(MetricsText& out, const Metrics::Totals& t) {
  using L = MetricsText::Label;

  // A braced Label converts to the single-label overload of sample.
  out.family("orvanel_stream_clients", "gauge", "Event-stream clients connected.");
  out.sample("orvanel_stream_clients", t.streams[0], L{"ids", "false"});
  out.sample("orvanel_stream_clients", t.streams[1], L{"ids", "true"});

  out.family("orvanel_records_published_total", "counter",
             "Telemetry records published, by record type.");
  for (std::size_t i = 0; i < t.typeCount; ++i)
    out.sample("orvanel_records_published_total", t.published[i], L{"type", t.types[i]});
  // The "other" sample is written only when such publications occurred.
  if (t.publishedOther)
    out.sample("orvanel_records_published_total", t.publishedOther, L{"type", "other"});

  out.family("orvanel_frames_written_total", "counter",
             "Record frames written to event-stream clients, replays included.");
  out.sample("orvanel_frames_written_total", t.framesWritten);

  out.family("orvanel_records_dropped_total", "counter",
             "Records dropped for event-stream clients whose queue was full.");
  out.sample("orvanel_records_dropped_total", t.recordsDropped);

  out.family("orvanel_streams_closed_overflow_total", "counter",
             "Event streams with event ids closed because their client fell too far behind.");
  out.sample("orvanel_streams_closed_overflow_total", t.overflowClosed);

  out.family("orvanel_commands_total", "counter", "Requests to /api/cmd, by result.");
  static constexpr std::string_view results[kCommandResults] = {"accepted", "refused", "bad"};
  for (std::size_t r = 0; r < kCommandResults; ++r)
    out.sample("orvanel_commands_total", t.commands[r], L{"result", results[r]});

  out.family("orvanel_fast_mode_changes_total", "counter",
             "Fast-mode and multiplier changes accepted by /api/fast.");
  out.sample("orvanel_fast_mode_changes_total", t.fastModeChanges);

  out.family("orvanel_http_requests_total", "counter",
             "HTTP requests answered, by status class (event streams count when they start).");
  // The order matches reply()'s index: slot 0 is 2xx and slot 3 is 5xx.
  static constexpr std::string_view classes[4] = {"2xx", "3xx", "4xx", "5xx"};
  for (std::size_t c = 0; c < t.replies.size(); ++c)
    out.sample("orvanel_http_requests_total", t.replies[c], L{"class", classes[c]});
}

}  // namespace orvanel
