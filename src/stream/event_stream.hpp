#pragma once
// GET /events: the Server-Sent Events stream of telemetry records.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>

#include "net/routes.hpp"

namespace orvanel {

class Bus;
class Metrics;

// Keep-alive comment interval: a ping goes out after this long without a record.
inline constexpr std::chrono::seconds kPingInterval{10};

// What one stream client may hold: frame bytes of its replay not yet written plus its queue.
// The window and a full queue of ordinary records take well under 1 MiB; only records far
// larger than usual reach this, and a record that does not fit is dropped for that client.
inline constexpr std::size_t kStreamHoldBytes = 4 * 1024 * 1024;
// A stream at its hold limit whose socket takes no byte for this long is closed: its client is
// not reading, and what it holds would otherwise stay pinned for as long as it keeps the
// connection open.
inline constexpr std::chrono::milliseconds kStreamStallTimeout{10'000};
// Descriptors kept free of streams for plain requests (or a quarter of the limit, if smaller).
inline constexpr std::size_t kPlainRequestReserve = 64;
// The longest records wait on an event loop to be written together to its streams, unless the
// command line sets another (-latency-budget).
inline constexpr std::chrono::milliseconds kDefaultLatencyBudget{25};

struct StreamLimits {
  // Streams open at once; one more is refused with 503 "too many streams".
  std::size_t maxStreams = std::numeric_limits<std::size_t>::max();
  std::size_t holdBytes = kStreamHoldBytes;
  std::chrono::milliseconds stallTimeout = kStreamStallTimeout;
  std::chrono::milliseconds latencyBudget = kDefaultLatencyBudget;
};

// The most streams a process may open under a descriptor limit, given the descriptors it holds
// already: what is left after a reserve for plain requests, so that streams alone can never
// lock every other client out.
std::size_t streamCapForDescriptors(std::uint64_t descriptorLimit, std::size_t inUse);

// The event streams of one server: the bus they follow, their limits and counts.
class EventStreams {
 public:
  // metrics, when given, counts the streams, the frames written and the replies' statuses.
  explicit EventStreams(Bus& bus, StreamLimits limits = {}, Metrics* metrics = nullptr)
      : bus_(bus), limits_(limits), metrics_(metrics) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Streams ": connected", the window, then live records until the client goes (or, at the
  // hold limit, stops reading for the stall time). Past maxStreams: 503 and close.
  // A client with ids (query "ids=1" or a Last-Event-ID header) gets every record with its id,
  // resumes after the id it sent (or is told with a reset event that it cannot), and has its
  // stream ended, never thinned, when its queue overflows.
  asio::awaitable<void> handle(asio::ip::tcp::socket& socket, const HttpRequest& request);
  // handle, for the route table; the object must outlive the server.
  StreamHandler handler() {
    return [this](asio::ip::tcp::socket& s, const HttpRequest& r) { return handle(s, r); };
  }

  // Ends every stream, open now or opened later, once the frames it is writing are out whole:
  // its client then reads the end of the stream after a complete frame. Any thread.
  void stop();

  const StreamLimits& limits() const { return limits_; }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  std::uint64_t stalledOut() const { return stalledOut_.load(std::memory_order_relaxed); }
  // Streams with ids ended after their queue overflowed (the bus's lossCounts() counts the
  // overflows, and the records dropped for clients without ids).
  std::uint64_t closedAfterOverflow() const {
    return closedAfterOverflow_.load(std::memory_order_relaxed);
  }

 private:
  Bus& bus_;
  StreamLimits limits_;
  Metrics* metrics_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> refused_{0};     // at the cap
  std::atomic<std::uint64_t> stalledOut_{0};  // closed at the hold limit for not reading
  std::atomic<std::uint64_t> closedAfterOverflow_{0};
  std::atomic<bool> stopping_{false};
  // One per open stream: wakes it on its loop, so that a parked stream sees stopping_.
  std::mutex stopHooksLock_;
  std::list<std::function<void()>> stopHooks_;
};

}  // namespace orvanel
