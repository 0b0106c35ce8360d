#include "telemetry/bus.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "telemetry/metrics.hpp"

namespace orvanel {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1'000'000;
}

Bus::Bus(std::string run, Metrics* metrics) : run_(std::move(run)), metrics_(metrics) {}

Bus::~Bus() {
  // The records go back to the pool before it goes.
  subscribers_.clear();
  image_.reset();
  window_ = Window{};
}

std::uint64_t Bus::nextSeq() const noexcept {
  return seq_.load(std::memory_order_relaxed) + 1;
}

const std::shared_ptr<const WindowImage>& Bus::currentImageLocked() {
  if (!image_) {
    auto image = std::make_shared<WindowImage>();
    const auto& w = window_;
    image->records.reserve(w.size);
    for (std::size_t i = 0; i < w.size; ++i) {
      image->records.push_back(w.ring[(w.start + i) % kWindowCapacity]);
      image->bytes += image->records.back()->frame.size();
      image->idBytes += image->records.back()->idFrame.size();
    }
    image->lastSeq = seq_.load(std::memory_order_relaxed);
    image->run = run_;
    image_ = std::move(image);
  }
  return image_;
}

namespace {

// The subscribers a publication woke, collected under the lock and woken after it. One list
// per publishing thread, kept for its capacity.
std::vector<std::shared_ptr<Subscriber>>& wakeList() {
  thread_local std::vector<std::shared_ptr<Subscriber>> list;
  return list;
}

}  // namespace

void Bus::appendLocked(const RecordRef& rec, Aftermath& after) {
  after.staleImage = std::move(image_);
  auto& w = window_;
  if (w.size == kWindowCapacity) {
    after.evicted = std::move(w.ring[w.start]);
    w.ring[w.start] = rec;
    w.start = (w.start + 1) % kWindowCapacity;
  } else {
    w.ring[(w.start + w.size) % kWindowCapacity] = rec;
    ++w.size;
  }
}

void Bus::offerLocked(const PublishedRecord* raw, Aftermath& after) {
  // One reference per queue, counted in one step before any consumer can see the record;
  // those of the queues that were full are handed back after.
  std::uint32_t refused = 0;
  raw->refs.fetch_add(static_cast<std::uint32_t>(subscribers_.size()), std::memory_order_relaxed);
  for (const auto& c : subscribers_) {
    const auto offer = c->offer(raw);
    if (offer == Subscriber::Offer::taken) continue;
    ++refused;
    // A client with ids resumes what its queue refused; only the others lose it.
    if (!c->ids_) ++after.lost;
    if (offer == Subscriber::Offer::overflowed) ++after.overflowed;
  }
  if (refused) raw->refs.fetch_sub(refused, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  auto& toWake = wakeList();
  for (const auto& c : subscribers_) {
    if (!c->wake_) continue;
    const bool news = c->limitNews_;
    if (news) c->limitNews_ = false;
    if (c->takeIdle() || news) toWake.push_back(c);
  }
}

void Bus::finish(Aftermath& after, const std::string& type) {
  auto& toWake = wakeList();
  for (const auto& c : toWake) c->wake_();
  toWake.clear();
  if (after.lost) plainRecordsDropped_.fetch_add(after.lost, std::memory_order_relaxed);
  if (after.overflowed) idQueuesOverflowed_.fetch_add(after.overflowed, std::memory_order_relaxed);
  if (metrics_ && !type.empty()) metrics_->published(type, after.lost);
}

void Bus::publish(Telemetry t) {
  // Everything that takes time is done before the lock: the record's allocation and its frame,
  // all but the number.
  auto* raw = pool_.allocate();
  FrameDraft draft(t);
  raw->record = std::move(t);
  const RecordRef rec(raw);
  // Released and woken after the lock, in case this was their last holder.
  Aftermath after;
  {
    std::lock_guard lock(lock_);
    const auto seq = seq_.load(std::memory_order_relaxed) + 1;
    seq_.store(seq, std::memory_order_relaxed);
    raw->record.Seq = seq;
    raw->idFrame = std::move(draft).numberWithId(seq, run_);
    raw->frame = std::string_view(raw->idFrame).substr(raw->idFrame.find('\n') + 1);
    if (tap_) tap_(*raw, run_);
    appendLocked(rec, after);
    offerLocked(raw, after);
  }
  finish(after, raw->record.Type);
}

void Bus::relay(std::uint64_t seq, std::string_view run, Telemetry meta, std::string_view json) {
  auto* raw = pool_.allocate();
  raw->record = std::move(meta);
  raw->record.Seq = seq;
  const auto number = std::to_string(seq);
  auto& f = raw->idFrame;
  f.reserve(4 + run.size() + 1 + number.size() + 1 + 6 + json.size() + 2);
  f.append("id: ").append(run).append("-").append(number).append("\ndata: ");
  f.append(json).append("\n\n");
  raw->frame = std::string_view(f).substr(f.find('\n') + 1);
  const RecordRef rec(raw);
  Aftermath after;
  std::vector<RecordRef> dropped;  // a window left behind, released after the lock
  {
    std::lock_guard lock(lock_);
    const auto last = seq_.load(std::memory_order_relaxed);
    if (run != run_ || (window_.size > 0 && seq != last + 1)) {
      dropped.reserve(window_.size);
      for (std::size_t i = 0; i < window_.size; ++i)
        dropped.push_back(std::move(window_.ring[(window_.start + i) % kWindowCapacity]));
      window_ = Window{};
      run_ = std::string(run);
    }
    seq_.store(seq, std::memory_order_relaxed);
    appendLocked(rec, after);
    offerLocked(raw, after);
  }
  finish(after, raw->record.Type);
}

void Bus::startOver(std::string run, std::string_view resetEvent) {
  // The reset event travels through the queues like a record, with no number (0) and the same
  // bytes for every stream; it never enters the window.
  RecordRef marker;
  if (!resetEvent.empty()) {
    auto* raw = pool_.allocate();
    raw->record = Telemetry{};
    raw->idFrame = std::string(resetEvent);
    raw->frame = raw->idFrame;
    marker = RecordRef(raw);
  }
  Aftermath after;
  std::vector<RecordRef> dropped;
  std::shared_ptr<const WindowImage> staleImage;
  {
    std::lock_guard lock(lock_);
    dropped.reserve(window_.size);
    for (std::size_t i = 0; i < window_.size; ++i)
      dropped.push_back(std::move(window_.ring[(window_.start + i) % kWindowCapacity]));
    window_ = Window{};
    staleImage = std::move(image_);
    run_ = std::move(run);
    seq_.store(0, std::memory_order_relaxed);
    if (marker) offerLocked(marker.get(), after);
  }
  finish(after, {});
}

std::string Bus::run() const {
  std::lock_guard lock(lock_);
  return run_;
}

std::shared_ptr<Subscriber> Bus::subscribe(std::function<void()> wake, std::size_t holdLimit) {
  auto c = std::make_shared<Subscriber>(pool_, std::move(wake), holdLimit);
  std::lock_guard lock(lock_);
  c->index_ = subscribers_.size();
  subscribers_.push_back(c);
  return c;
}

namespace {

// Records [from, end) of an image, as an image of their own.
std::shared_ptr<const WindowImage> imageFrom(const WindowImage& whole, std::size_t from) {
  auto part = std::make_shared<WindowImage>();
  part->records.assign(whole.records.begin() + static_cast<std::ptrdiff_t>(from),
                       whole.records.end());
  for (const auto& r : part->records) {
    part->bytes += r->frame.size();
    part->idBytes += r->idFrame.size();
  }
  part->lastSeq = whole.lastSeq;
  part->run = whole.run;
  return part;
}

}  // namespace

Subscription Bus::subscribeWithWindow(std::function<void()> wake, std::size_t holdLimit, bool ids) {
  Subscription s;
  s.client = std::make_shared<Subscriber>(pool_, std::move(wake), holdLimit, ids);
  auto& c = *s.client;
  std::size_t from = 0;
  {
    std::lock_guard lock(lock_);
    s.window = currentImageLocked();
    // The newest records whose frames fit in the hold limit; all of them unless they are huge.
    std::size_t bytes = ids ? s.window->idBytes : s.window->bytes;
    while (bytes > holdLimit) bytes -= c.frameOf(*s.window->records[from++]).size();
    c.replayBytes_ = bytes;
    c.bytesIn_.store(bytes, std::memory_order_relaxed);
    c.index_ = subscribers_.size();
    subscribers_.push_back(s.client);
  }
  // Only part of the window is replayed: the client keeps references to that part alone, so
  // that what it holds is what it counts, however long the replay takes.
  if (from > 0) s.window = imageFrom(*s.window, from);
  return s;
}

void Bus::narrowReplay(Subscription& s, std::size_t from) {
  if (from == 0) return;
  auto& c = *s.client;
  from = std::min(from, s.window->records.size());
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < from; ++i) skipped += c.frameOf(*s.window->records[i]).size();
  s.window = imageFrom(*s.window, from);
  c.replayBytes_ -= skipped;
  c.bytesOut_.store(c.bytesOut_.load(std::memory_order_relaxed) + skipped,
                    std::memory_order_release);
}

void Bus::unsubscribe(const std::shared_ptr<Subscriber>& c) {
  std::shared_ptr<Subscriber> last;  // released outside the lock
  std::lock_guard lock(lock_);
  const auto i = c->index_;
  if (i >= subscribers_.size() || subscribers_[i] != c) return;
  last = std::move(subscribers_.back());
  subscribers_.pop_back();
  if (i < subscribers_.size()) {
    last->index_ = i;
    subscribers_[i] = std::move(last);
  }
}

std::shared_ptr<const WindowImage> Bus::windowImage() {
  std::lock_guard lock(lock_);
  return currentImageLocked();
}

LossCounts Bus::lossCounts() const noexcept {
  return {plainRecordsDropped_.load(std::memory_order_relaxed),
          idQueuesOverflowed_.load(std::memory_order_relaxed)};
}

}  // namespace orvanel
