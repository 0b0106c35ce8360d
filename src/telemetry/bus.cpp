#include "telemetry/bus.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "telemetry/metrics.hpp"
#include "telemetry/run_token.hpp"
#include "telemetry/short_lock.hpp"

namespace orvanel {

namespace {

// One lock over the sequence counter, the window and the subscriber set: a record is numbered,
// appended and offered to every queue in one step, so that no two publications interleave and
// a new subscriber's window and queue meet exactly. It is held for pointer moves and the
// offers, never for encoding, allocation of a record, I/O or a wake-up.
ShortLock busLock;

// The last number issued. Written under busLock; read without it by nextSeq.
std::atomic<std::uint64_t> tlmSeq{0};

// The window is a fixed ring of kWindowCapacity records.
struct Window {
  std::array<RecordRef, kWindowCapacity> ring;
  std::size_t start = 0;
  std::size_t size = 0;
} tlmWindow;
// The last image of the window, dropped at every change of the window.
std::shared_ptr<const WindowImage> tlmImage;

std::vector<std::shared_ptr<SseClient>> sseClients;

// Loss counts (LossCounts), written only where a queue refuses a record.
std::atomic<std::uint64_t> plainRecordsDropped{0};
std::atomic<std::uint64_t> idQueuesOverflowed{0};
// Where publications are counted; read once per publication, outside the lock.
std::atomic<Metrics*> publicationMetrics{nullptr};

// The image of the window, made if the window changed since the last one. Under busLock.
const std::shared_ptr<const WindowImage>& currentImageLocked() {
  if (!tlmImage) {
    auto image = std::make_shared<WindowImage>();
    const auto& w = tlmWindow;
    image->records.reserve(w.size);
    for (std::size_t i = 0; i < w.size; ++i) {
      image->records.push_back(w.ring[(w.start + i) % kWindowCapacity]);
      image->bytes += image->records.back()->frame.size();
      image->idBytes += image->records.back()->idFrame.size();
    }
    image->lastSeq = tlmSeq.load(std::memory_order_relaxed);
    tlmImage = std::move(image);
  }
  return tlmImage;
}

// The record pool: chunks of kChunkSize records, never returned to the system, so a handle
// stays valid for as long as its record is referenced. The chunk table is written only under
// the pool's lock, before the handle it serves is published through a queue or the window. The
// lock is the allocator's own, like malloc's: held for a few instructions around nothing else.
// The pool is never destroyed, so records released during the process's exit still find it.
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks = 1u << (32 - kChunkBits);
struct alignas(PublishedRecord) RecordStorage {
  std::byte bytes[sizeof(PublishedRecord)];
};
// The chunk table is zero-initialised static storage: only the pages of chunks in use are ever
// touched, and having no destructor it outlives every record.
std::array<RecordStorage*, kMaxChunks> recordChunks{};
struct RecordPool {
  ShortLock lock;
  std::vector<std::uint32_t> freeHandles;
  std::uint32_t fresh = 0;
};
RecordPool& recordPool() {
  static RecordPool* pool = new RecordPool;
  return *pool;
}

PublishedRecord* slotOf(std::uint32_t h) noexcept {
  return reinterpret_cast<PublishedRecord*>(
      recordChunks[h >> kChunkBits][h & (kChunkSize - 1)].bytes);
}

}  // namespace

PublishedRecord* allocateRecord() {
  auto& pool = recordPool();
  std::uint32_t h;
  {
    std::lock_guard lock(pool.lock);
    if (!pool.freeHandles.empty()) {
      h = pool.freeHandles.back();
      pool.freeHandles.pop_back();
    } else {
      h = pool.fresh++;
      if ((h & (kChunkSize - 1)) == 0)
        recordChunks[h >> kChunkBits] = new RecordStorage[kChunkSize];
    }
  }
  auto* p = new (slotOf(h)) PublishedRecord{};
  p->handle = h;
  return p;
}

void freeRecord(const PublishedRecord* p) noexcept {
  const auto h = p->handle;
  p->~PublishedRecord();
  auto& pool = recordPool();
  std::lock_guard lock(pool.lock);
  pool.freeHandles.push_back(h);
}

const PublishedRecord& recordAt(std::uint32_t handle) noexcept {
  return *slotOf(handle);
}

SseClient::~SseClient() {
  const auto head = head_.load(std::memory_order_acquire);
  for (auto t = tail_.load(std::memory_order_relaxed); t != head; ++t)
    RecordRef::release(&recordAt(slots_[t % kCapacity]));
}

std::size_t SseClient::pending() const noexcept {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
}

const PublishedRecord& SseClient::peek(std::size_t i) const noexcept {
  return recordAt(slots_[(tail_.load(std::memory_order_relaxed) + i) % kCapacity]);
}

void SseClient::consume(std::size_t n) noexcept {
  auto t = tail_.load(std::memory_order_relaxed);
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < n; ++k, ++t) {
    const auto& r = recordAt(slots_[t % kCapacity]);
    bytes += frameOf(r).size();
    RecordRef::release(&r);
  }
  bytesOut_.store(bytesOut_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  tail_.store(t, std::memory_order_release);
}

std::size_t SseClient::heldBytes() const noexcept {
  return static_cast<std::size_t>(bytesIn_.load(std::memory_order_acquire) -
                                  bytesOut_.load(std::memory_order_relaxed));
}

void SseClient::replayDone() noexcept {
  bytesOut_.store(bytesOut_.load(std::memory_order_relaxed) + std::exchange(replayBytes_, 0),
                  std::memory_order_release);
}

void SseClient::refuse() noexcept {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (!ids_) {
    plainRecordsDropped.fetch_add(1, std::memory_order_relaxed);
  } else if (!overflowed_.load(std::memory_order_relaxed)) {
    // Released after every record it took, so a consumer that sees the flag sees them all.
    overflowed_.store(true, std::memory_order_release);
    idQueuesOverflowed.fetch_add(1, std::memory_order_relaxed);
    limitNews_ = true;
  }
}

bool SseClient::offer(const PublishedRecord* r) noexcept {
  // Anything after a refused record would leave a gap in a stream with ids.
  if (ids_ && overflowed_.load(std::memory_order_relaxed)) return false;
  const auto h = head_.load(std::memory_order_relaxed);
  if (h - tailSeen_ >= kCapacity) {
    // Looks full: only now read the consumer's position.
    tailSeen_ = tail_.load(std::memory_order_acquire);
    if (h - tailSeen_ >= kCapacity) {
      refuse();
      return false;
    }
  }
  // The same for bytes; without a hold limit the test never fails.
  const auto in = bytesIn_.load(std::memory_order_relaxed);
  const auto after = in + frameOf(*r).size();
  if (after - bytesOutSeen_ > holdLimit_) {
    bytesOutSeen_ = bytesOut_.load(std::memory_order_acquire);
    if (after - bytesOutSeen_ > holdLimit_) {
      // The consumer hears of reaching the limit once, through its wake function.
      if (!atHoldLimit_.exchange(true, std::memory_order_relaxed)) limitNews_ = true;
      refuse();
      return false;
    }
  }
  slots_[h % kCapacity] = r->handle;
  bytesIn_.store(after, std::memory_order_relaxed);
  head_.store(h + 1, std::memory_order_release);
  return true;
}

bool SseClient::prepareToWait() noexcept {
  idle_.store(true, std::memory_order_seq_cst);
  // Pairs with the fence in pushTLM: either the producer sees us idle, or we see its record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (pending() == 0) return true;
  // A record slipped in. If the producer already claimed our idle flag, its wake is on the way
  // and will only cause one spurious loop; otherwise we take the flag back and stay busy.
  return !idle_.exchange(false, std::memory_order_acq_rel);
}

bool SseClient::takeIdle() noexcept {
  return idle_.load(std::memory_order_relaxed) && idle_.exchange(false, std::memory_order_acq_rel);
}

std::uint64_t nextSeq() {
  return tlmSeq.load(std::memory_order_relaxed) + 1;
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1'000'000;
}

void pushTLM(Telemetry t) {
  // Everything that takes time is done before the lock: the record's allocation and its frame,
  // all but the number.
  auto* raw = allocateRecord();
  FrameDraft draft(t);
  raw->record = std::move(t);
  const RecordRef rec(raw);
  // Released after the lock, in case this was their last holder.
  RecordRef evicted;
  std::shared_ptr<const WindowImage> staleImage;
  // Wakes are collected under the lock and delivered after it is released.
  thread_local std::vector<std::shared_ptr<SseClient>> toWake;
  std::uint32_t refused = 0;
  std::uint64_t lost = 0;
  {
    std::lock_guard lock(busLock);
    const auto seq = tlmSeq.load(std::memory_order_relaxed) + 1;
    tlmSeq.store(seq, std::memory_order_relaxed);
    raw->record.Seq = seq;
    raw->idFrame = std::move(draft).numberWithId(seq, currentRun());
    raw->frame = std::string_view(raw->idFrame).substr(raw->idFrame.find('\n') + 1);

    staleImage = std::move(tlmImage);
    auto& w = tlmWindow;
    if (w.size == kWindowCapacity) {
      evicted = std::move(w.ring[w.start]);
      w.ring[w.start] = rec;
      w.start = (w.start + 1) % kWindowCapacity;
    } else {
      w.ring[(w.start + w.size) % kWindowCapacity] = rec;
      ++w.size;
    }

    // One reference per queue, counted in one step before any consumer can see the record;
    // those of the queues that were full are handed back after.
    raw->refs.fetch_add(static_cast<std::uint32_t>(sseClients.size()), std::memory_order_relaxed);
    for (const auto& c : sseClients) {
      if (c->offer(raw)) continue;
      ++refused;
      // A client with ids resumes what its queue refused; only the others lose it.
      if (!c->ids_) ++lost;
    }
    if (refused) raw->refs.fetch_sub(refused, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (const auto& c : sseClients) {
      if (!c->wake_) continue;
      const bool news = c->limitNews_;
      if (news) c->limitNews_ = false;
      if (c->takeIdle() || news) toWake.push_back(c);
    }
  }
  for (const auto& c : toWake) c->wake_();
  toWake.clear();
  if (auto* m = publicationMetrics.load(std::memory_order_acquire))
    m->published(raw->record.Type, lost);
}

std::shared_ptr<SseClient> subscribe(std::function<void()> wake, std::size_t holdLimit) {
  auto c = std::make_shared<SseClient>(std::move(wake), holdLimit);
  std::lock_guard lock(busLock);
  c->index_ = sseClients.size();
  sseClients.push_back(c);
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
  return part;
}

}  // namespace

Subscription subscribeWithWindow(std::function<void()> wake, std::size_t holdLimit, bool ids) {
  Subscription s;
  s.client = std::make_shared<SseClient>(std::move(wake), holdLimit, ids);
  auto& c = *s.client;
  std::size_t from = 0;
  {
    std::lock_guard lock(busLock);
    s.window = currentImageLocked();
    // The newest records whose frames fit in the hold limit; all of them unless they are huge.
    std::size_t bytes = ids ? s.window->idBytes : s.window->bytes;
    while (bytes > holdLimit) bytes -= c.frameOf(*s.window->records[from++]).size();
    c.replayBytes_ = bytes;
    c.bytesIn_.store(bytes, std::memory_order_relaxed);
    c.index_ = sseClients.size();
    sseClients.push_back(s.client);
  }
  // Only part of the window is replayed: the client keeps references to that part alone, so
  // that what it holds is what it counts, however long the replay takes.
  if (from > 0) s.window = imageFrom(*s.window, from);
  return s;
}

void narrowReplay(Subscription& s, std::size_t from) {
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

void unsubscribe(const std::shared_ptr<SseClient>& c) {
  std::shared_ptr<SseClient> last;  // released outside the lock
  std::lock_guard lock(busLock);
  const auto i = c->index_;
  if (i >= sseClients.size() || sseClients[i] != c) return;
  last = std::move(sseClients.back());
  sseClients.pop_back();
  if (i < sseClients.size()) {
    last->index_ = i;
    sseClients[i] = std::move(last);
  }
}

std::vector<RecordRef> snapshotWindow() {
  std::vector<RecordRef> out;
  out.reserve(kWindowCapacity);
  std::lock_guard lock(busLock);
  const auto& w = tlmWindow;
  for (std::size_t i = 0; i < w.size; ++i) out.push_back(w.ring[(w.start + i) % kWindowCapacity]);
  return out;
}

std::shared_ptr<const WindowImage> windowImage() {
  std::lock_guard lock(busLock);
  return currentImageLocked();
}

void resetWindow() {
  Window old;  // the records are released after the lock
  std::shared_ptr<const WindowImage> staleImage;
  {
    std::lock_guard lock(busLock);
    std::swap(old, tlmWindow);
    staleImage = std::move(tlmImage);
  }
}

void observePublications(Metrics* metrics) {
  publicationMetrics.store(metrics, std::memory_order_release);
}

std::size_t subscriberCount() {
  std::lock_guard lock(busLock);
  return sseClients.size();
}

const std::string& currentRun() {
  return processRunToken();
}

LossCounts lossCounts() {
  return {plainRecordsDropped.load(std::memory_order_relaxed),
          idQueuesOverflowed.load(std::memory_order_relaxed)};
}

}  // namespace orvanel
