#pragma once
// The telemetry bus: sequence numbers, the window of recent records and the live subscribers.
// Records are encoded once here, at publication, and shared read-only by the window and every
// subscriber queue. Nothing here knows about HTTP. The entry point makes one and hands it by
// reference to whoever publishes or subscribes; two buses in one process share nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/record.hpp"
#include "telemetry/record_pool.hpp"
#include "telemetry/short_lock.hpp"
#include "telemetry/subscriber.hpp"

namespace orvanel {

class Metrics;

inline constexpr std::size_t kWindowCapacity = 512;

// Wall-clock milliseconds since the Unix epoch.
std::int64_t nowMs();

// The window as one immutable block: its records, oldest first, and the size of their frames.
// Every caller between two publications shares the same block, and the frames themselves are
// those of the records, shared with the window and every queue: a crowd of clients arriving at
// once costs one list of references, and no client ever copies a frame.
struct WindowImage {
  std::vector<RecordRef> records;
  std::size_t bytes = 0;    // of all the frames
  std::size_t idBytes = 0;  // of all the frames with ids
  // The number of the newest record published when the image was taken, also when the window
  // is empty: the records are numbered up to it, without a gap.
  std::uint64_t lastSeq = 0;
  // The run the records belong to. A relaying bus changes run when its source does; the image
  // names the run of its own records.
  std::string run;
};

// A subscriber together with the window as it stood when it joined, taken under the same lock:
// the window holds every record up to some number and the queue receives every record after
// it, so a client that replays the one and then drains the other sees each record once.
struct Subscription {
  std::shared_ptr<Subscriber> client;
  // What to replay: the window (the shared image), or, when its frames exceed the hold limit
  // (only records far larger than usual do that), the newest of its records that fit. Its
  // bytes count as held until client->replayDone().
  std::shared_ptr<const WindowImage> window;
};

// Losses since the bus was made, for a metrics endpoint to read.
struct LossCounts {
  // Records refused by the full queue of a subscriber without ids: its client never sees them.
  std::uint64_t plainRecordsDropped = 0;
  // Subscribers with ids whose queue overflowed; their streams end and their clients resume.
  std::uint64_t idQueuesOverflowed = 0;
};

class Bus {
 public:
  // run: the name every record's id carries (at most kMaxFrameRunLength characters); metrics,
  // when given, counts every publication by type and the subscribers it was dropped for.
  explicit Bus(std::string run, Metrics* metrics = nullptr);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The number the next publication will carry, unless another comes first; the first is 1.
  std::uint64_t nextSeq() const noexcept;

  // Publishes a record: numbers it, appends it to the window, then offers it to every
  // subscriber without waiting. Idle subscribers are woken through their wake function,
  // outside every lock.
  //
  // The record's Seq is replaced by the next sequence number, taken under the bus lock together
  // with the window append and the offers. Records therefore enter the window and every queue
  // in number order, whichever threads publish them. The frame is encoded before the lock, with
  // room for the number, which is written in under it.
  void publish(Telemetry t);

  // A new subscriber that receives every record published from now on. wake is called (from
  // the publishing thread, holding no lock) when a record arrives for an idle subscriber.
  std::shared_ptr<Subscriber> subscribe(std::function<void()> wake = {},
                                        std::size_t holdLimit = Subscriber::kNoHoldLimit);
  // ids: the subscriber takes the frames with ids (Subscriber::frameOf), and its bytes count so.
  Subscription subscribeWithWindow(std::function<void()> wake, std::size_t holdLimit,
                                   bool ids = false);
  void unsubscribe(const std::shared_ptr<Subscriber>& c);

  // Consumer side, before the replay is written: replays only the records of s.window from
  // index `from` on (none when from is past the end); those left out no longer count as held.
  static void narrowReplay(Subscription& s, std::size_t from);

  std::shared_ptr<const WindowImage> windowImage();

  // For a bus that relays another server's records (an edge) instead of numbering its own.
  // relay publishes a record as its source numbered and encoded it: json is the record's JSON
  // text, meta its seq-less type and timestamp (for history and the counts). seq must follow
  // the last record relayed in the same run; a record that does not (another run, a gap) first
  // empties the window, silently, so the window never holds a gap. One thread relays.
  void relay(std::uint64_t seq, std::string_view run, Telemetry meta, std::string_view json);
  // Empties the window and takes `run` for the records relayed next; when resetEvent is not
  // empty, every open stream is sent it (whole, with or without ids) after the records it
  // already has, so that no client misses records without being told.
  void startOver(std::string run, std::string_view resetEvent);

  // The run that every record's id names (of the newest record, on a relaying bus).
  std::string run() const;

  LossCounts lossCounts() const noexcept;

  // Sees every record once, numbered, in number order: it is called under the bus lock, so it
  // may only queue or count, never wait or publish. Set before the first publication.
  using Tap = std::function<void(const PublishedRecord&, std::string_view run)>;
  void tap(Tap t) { tap_ = std::move(t); }

 private:
  // The window is a fixed ring of kWindowCapacity records.
  struct Window {
    std::array<RecordRef, kWindowCapacity> ring;
    std::size_t start = 0;
    std::size_t size = 0;
  };

  const std::shared_ptr<const WindowImage>& currentImageLocked();

  // What a publication hands back to release or wake once the lock is gone.
  struct Aftermath {
    RecordRef evicted;
    std::shared_ptr<const WindowImage> staleImage;
    std::uint64_t lost = 0;
    std::uint64_t overflowed = 0;
  };
  void appendLocked(const RecordRef& rec, Aftermath& after);
  // Offers raw to every subscriber and collects those to wake in toWake.
  void offerLocked(const PublishedRecord* raw, Aftermath& after);
  void finish(Aftermath& after, const std::string& type);

  // Declared first, so that it goes last: every record below refers to it.
  RecordPool pool_;
  std::string run_;  // written under lock_, by a relaying bus only
  Metrics* const metrics_;
  Tap tap_;
  // One lock over the sequence counter, the window and the subscriber set: a record is
  // numbered, appended and offered to every queue in one step, so that no two publications
  // interleave and a new subscriber's window and queue meet exactly. It is held for pointer
  // moves and the offers, never for encoding, allocation of a record, I/O or a wake-up.
  mutable ShortLock lock_;
  // The last number issued. Written under lock_; read without it by nextSeq.
  std::atomic<std::uint64_t> seq_{0};
  Window window_;
  // The last image of the window, dropped at every change of the window.
  std::shared_ptr<const WindowImage> image_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  // Written only where a queue refuses a record.
  std::atomic<std::uint64_t> plainRecordsDropped_{0};
  std::atomic<std::uint64_t> idQueuesOverflowed_{0};
};

}  // namespace orvanel
