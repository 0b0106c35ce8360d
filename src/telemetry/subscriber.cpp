#include "telemetry/subscriber.hpp"

#include <utility>

namespace orvanel {

Subscriber::~Subscriber() {
  const auto head = head_.load(std::memory_order_acquire);
  for (auto t = tail_.load(std::memory_order_relaxed); t != head; ++t)
    RecordRef::release(&pool_.at(slots_[t % kCapacity]));
}

std::size_t Subscriber::pending() const noexcept {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
}

const PublishedRecord& Subscriber::peek(std::size_t i) const noexcept {
  return pool_.at(slots_[(tail_.load(std::memory_order_relaxed) + i) % kCapacity]);
}

void Subscriber::consume(std::size_t n) noexcept {
  auto t = tail_.load(std::memory_order_relaxed);
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < n; ++k, ++t) {
    const auto& r = pool_.at(slots_[t % kCapacity]);
    bytes += frameOf(r).size();
    RecordRef::release(&r);
  }
  bytesOut_.store(bytesOut_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  tail_.store(t, std::memory_order_release);
}

std::size_t Subscriber::heldBytes() const noexcept {
  return static_cast<std::size_t>(bytesIn_.load(std::memory_order_acquire) -
                                  bytesOut_.load(std::memory_order_relaxed));
}

void Subscriber::replayDone() noexcept {
  bytesOut_.store(bytesOut_.load(std::memory_order_relaxed) + std::exchange(replayBytes_, 0),
                  std::memory_order_release);
}

Subscriber::Offer Subscriber::refuse() noexcept {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (!ids_ || overflowed_.load(std::memory_order_relaxed)) return Offer::refused;
  // Released after every record it took, so a consumer that sees the flag sees them all.
  overflowed_.store(true, std::memory_order_release);
  limitNews_ = true;
  return Offer::overflowed;
}

Subscriber::Offer Subscriber::offer(const PublishedRecord* r) noexcept {
  // Anything after a refused record would leave a gap in a stream with ids.
  if (ids_ && overflowed_.load(std::memory_order_relaxed)) return Offer::refused;
  const auto h = head_.load(std::memory_order_relaxed);
  if (h - tailSeen_ >= kCapacity) {
    // Looks full: only now read the consumer's position.
    tailSeen_ = tail_.load(std::memory_order_acquire);
    if (h - tailSeen_ >= kCapacity) {
      return refuse();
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
      return refuse();
    }
  }
  slots_[h % kCapacity] = r->handle;
  bytesIn_.store(after, std::memory_order_relaxed);
  head_.store(h + 1, std::memory_order_release);
  return Offer::taken;
}

bool Subscriber::prepareToWait() noexcept {
  idle_.store(true, std::memory_order_seq_cst);
  // Pairs with the fence in Bus::publish: either the producer sees us idle, or we see its record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (pending() == 0) return true;
  // A record slipped in. If the producer already claimed our idle flag, its wake is on the way
  // and will only cause one spurious loop; otherwise we take the flag back and stay busy.
  return !idle_.exchange(false, std::memory_order_acq_rel);
}

bool Subscriber::takeIdle() noexcept {
  return idle_.load(std::memory_order_relaxed) && idle_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace orvanel
