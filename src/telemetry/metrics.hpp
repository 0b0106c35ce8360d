#pragma once
// The server's counters, and their text in the Prometheus exposition format.
//
// Counting happens on the hot path (every publication, every batch of frames written, every
// reply), so each thread counts into a shard of its own: a relaxed increment of a cache line
// that no other thread writes. A scrape sums the shards; it takes no lock, the bus's least of
// all. The object is made once by the entry point and handed by reference to whoever counts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvanel {

// Event-stream clients by kind, for the stream gauge's "ids" label.
enum class StreamKind : std::uint8_t {
  plain,    // ids="false": records without event ids
  withIds,  // ids="true": records with event ids (/events?ids=1)
};
inline constexpr std::size_t kStreamKinds = 2;

// What became of a request to the command endpoint.
enum class CommandResult : std::uint8_t {
  accepted,  // queued
  refused,   // well formed, but declined (another site's page, too many pending)
  bad,       // not a command that can be read (method, JSON, text or body too long)
};
inline constexpr std::size_t kCommandResults = 3;

// The most record types a publication can be counted under; any other counts as "other".
inline constexpr std::size_t kMaxCountedRecordTypes = 8;

class Metrics {
 public:
  // countedTypes: the record types counted apart, in the order a scrape lists them (the first
  // kMaxCountedRecordTypes; their texts must outlive the object). The entry point passes the
  // simulation's, so that this layer names none.
  explicit Metrics(std::span<const std::string_view> countedTypes) noexcept;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counting, from any thread.
  void published(std::string_view type, std::uint64_t droppedFor) noexcept;
  void framesWritten(std::uint64_t n) noexcept { add(kFrames, n); }
  void streamOpened(StreamKind k) noexcept { add(kStreamsOpen + index(k), 1); }
  void streamClosed(StreamKind k) noexcept { add(kStreamsOpen + index(k), std::uint64_t(0) - 1); }
  void streamClosedForOverflow() noexcept { add(kOverflowClosed, 1); }
  void command(CommandResult r) noexcept { add(kCommands + index(r), 1); }
  void fastModeChanged() noexcept { add(kFastChanges, 1); }
  // A reply's status line went out (or was queued to go out): counted by its class.
  void reply(unsigned status) noexcept;

  // What a scrape sees: every counter summed over the shards.
  struct Totals {
    std::array<std::string_view, kMaxCountedRecordTypes> types{};  // the counted types
    std::size_t typeCount = 0;
    std::array<std::uint64_t, kMaxCountedRecordTypes> published{};  // by position in types
    std::uint64_t publishedOther = 0;
    std::uint64_t framesWritten = 0;
    std::uint64_t recordsDropped = 0;
    std::array<std::uint64_t, kStreamKinds> streams{};  // open now
    std::uint64_t overflowClosed = 0;
    std::array<std::uint64_t, kCommandResults> commands{};
    std::uint64_t fastModeChanges = 0;
    std::array<std::uint64_t, 4> replies{};  // 2xx, 3xx, 4xx, 5xx
  };
  Totals totals() const noexcept;

 private:
  // Counter positions within a shard.
  static constexpr std::size_t kPublished = 0;  // one per counted type, then "other"
  static constexpr std::size_t kOther = kPublished + kMaxCountedRecordTypes;
  static constexpr std::size_t kDropped = kOther + 1;
  static constexpr std::size_t kFrames = kDropped + 1;
  static constexpr std::size_t kStreamsOpen = kFrames + 1;  // a gauge: +1 and -1, wrapping
  static constexpr std::size_t kOverflowClosed = kStreamsOpen + kStreamKinds;
  static constexpr std::size_t kCommands = kOverflowClosed + 1;
  static constexpr std::size_t kFastChanges = kCommands + kCommandResults;
  static constexpr std::size_t kReplies = kFastChanges + 1;
  static constexpr std::size_t kCounters = kReplies + 4;

  template <class E>
  static constexpr std::size_t index(E e) noexcept {
    return static_cast<std::size_t>(e);
  }

  // A thread keeps to one shard for its life; with more threads than shards, some share one,
  // which costs only contention, never a count.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kCounters> c{};
  };
  Shard& mine() noexcept;
  void add(std::size_t counter, std::uint64_t n) noexcept {
    mine().c[counter].fetch_add(n, std::memory_order_relaxed);
  }

  std::array<std::string_view, kMaxCountedRecordTypes> types_{};
  std::size_t typeCount_ = 0;
  std::array<Shard, kShards> shards_{};
};

// Writes metric families in the Prometheus text format (version 0.0.4): each family's HELP and
// TYPE lines, then its samples. Label values are escaped as the format requires.
class MetricsText {
 public:
  struct Label {
    std::string_view name;
    std::string_view value;
  };

  // type: "counter" or "gauge".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, double value, std::span<const Label> labels = {});
  void sample(std::string_view name, std::uint64_t value, std::span<const Label> labels = {});
  void sample(std::string_view name, std::uint64_t value, Label label) {
    sample(name, value, std::span<const Label>(&label, 1));
  }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void labels(std::span<const Label> labels);
  std::string out_;
};

// The content type of the format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The counters' families, in the order a scrape lists them (build information, uptime and the
// readings of other parts are written by whoever composes the page).
void writeCounters(MetricsText& out, const Metrics::Totals& t);

}  // namespace orvanel
