#include "core/bus.hpp"

#include <chrono>
#include <mutex>

#include "core/short_lock.hpp"

namespace orvanel {

namespace {

// The sequence counter needs only an atomic increment; it is the only state of its kind.
std::atomic<std::uint64_t> tlmSeq{0};

// The window is a fixed ring of kWindowCapacity records.
ShortLock tlmLock;
struct Window {
  std::array<RecordRef, kWindowCapacity> ring;
  std::size_t start = 0;
  std::size_t size = 0;
} tlmWindow;
// The last image of the window and the version it shows; both change with the window, under
// tlmLock.
std::shared_ptr<const WindowImage> tlmImage;
std::uint64_t tlmVersion = 0;

ShortLock sseLock;
std::vector<std::shared_ptr<SseClient>> sseClients;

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
  for (std::size_t k = 0; k < n; ++k, ++t) RecordRef::release(&recordAt(slots_[t % kCapacity]));
  tail_.store(t, std::memory_order_release);
}

bool SseClient::offer(const PublishedRecord* r) noexcept {
  const auto h = head_.load(std::memory_order_relaxed);
  if (h - tailSeen_ >= kCapacity) {
    // Looks full: only now read the consumer's position.
    tailSeen_ = tail_.load(std::memory_order_acquire);
    if (h - tailSeen_ >= kCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  slots_[h % kCapacity] = r->handle;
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
  return tlmSeq.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1'000'000;
}

void pushTLM(Telemetry t) {
  auto* raw = allocateRecord();
  raw->frame = encodeFrame(t);
  raw->record = std::move(t);
  const RecordRef rec(raw);
  RecordRef evicted;
  std::shared_ptr<const WindowImage> staleImage;  // released after the lock

  {
    std::lock_guard lock(tlmLock);
    ++tlmVersion;
    staleImage = std::move(tlmImage);
    auto& w = tlmWindow;
    if (w.size == kWindowCapacity) {
      // The oldest leaves; it is released after the lock, in case this was its last holder.
      evicted = std::move(w.ring[w.start]);
      w.ring[w.start] = rec;
      w.start = (w.start + 1) % kWindowCapacity;
    } else {
      w.ring[(w.start + w.size) % kWindowCapacity] = rec;
      ++w.size;
    }
  }

  // Wakes are collected under the lock and delivered after it is released.
  thread_local std::vector<std::shared_ptr<SseClient>> toWake;
  {
    std::lock_guard lock(sseLock);
    // One reference per queue, counted in one step before any consumer can see the record;
    // those of the queues that were full are handed back after.
    raw->refs.fetch_add(static_cast<std::uint32_t>(sseClients.size()), std::memory_order_relaxed);
    std::uint32_t refused = 0;
    for (const auto& c : sseClients) refused += c->offer(raw) ? 0 : 1;
    if (refused) raw->refs.fetch_sub(refused, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (const auto& c : sseClients)
      if (c->wake_ && c->takeIdle()) toWake.push_back(c);
  }
  for (const auto& c : toWake) c->wake_();
  toWake.clear();
}

std::shared_ptr<SseClient> subscribe(std::function<void()> wake) {
  auto c = std::make_shared<SseClient>(std::move(wake));
  std::lock_guard lock(sseLock);
  c->index_ = sseClients.size();
  sseClients.push_back(c);
  return c;
}

void unsubscribe(const std::shared_ptr<SseClient>& c) {
  std::shared_ptr<SseClient> last;  // released outside the lock
  std::lock_guard lock(sseLock);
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
  std::lock_guard lock(tlmLock);
  const auto& w = tlmWindow;
  for (std::size_t i = 0; i < w.size; ++i) out.push_back(w.ring[(w.start + i) % kWindowCapacity]);
  return out;
}

std::shared_ptr<const WindowImage> windowImage() {
  auto image = std::make_shared<WindowImage>();
  std::uint64_t version;
  {
    std::lock_guard lock(tlmLock);
    if (tlmImage) return tlmImage;
    version = tlmVersion;
    const auto& w = tlmWindow;
    image->records.reserve(w.size);
    for (std::size_t i = 0; i < w.size; ++i)
      image->records.push_back(w.ring[(w.start + i) % kWindowCapacity]);
  }
  // The frames are joined outside the lock; the image is kept only if the window has not
  // moved on meanwhile.
  std::size_t bytes = 0;
  for (const auto& r : image->records) bytes += r->frame.size();
  image->frames.reserve(bytes);
  for (const auto& r : image->records) image->frames += r->frame;
  std::shared_ptr<const WindowImage> shared = std::move(image);
  std::lock_guard lock(tlmLock);
  if (version == tlmVersion && !tlmImage) tlmImage = shared;
  return shared;
}

void resetWindow() {
  Window old;  // the records are released after the lock
  std::shared_ptr<const WindowImage> staleImage;
  {
    std::lock_guard lock(tlmLock);
    std::swap(old, tlmWindow);
    ++tlmVersion;
    staleImage = std::move(tlmImage);
  }
}

std::size_t subscriberCount() {
  std::lock_guard lock(sseLock);
  return sseClients.size();
}

}  // namespace orvanel
