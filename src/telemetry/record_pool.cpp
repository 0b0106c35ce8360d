/*
 * Hands out PublishedRecord slots from chunks of 4,096, addressed by a 32-bit handle: the high 20
 * bits pick the chunk and the low 12 pick the slot. Freed handles are reused last-in first-out
 * before any fresh handle is drawn. Chunks are allocated as fresh handles reach them and are freed
 * only when the pool is destroyed.
 */
#include "telemetry/record_pool.hpp"

#include <cstdlib>
#include <mutex>
#include <new>

namespace orvanel {

namespace {

constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
// 2^20 chunks of 2^12 slots cover every 32-bit handle.
constexpr std::uint32_t kMaxChunks = 1u << (32 - kChunkBits);

}  // namespace

struct alignas(PublishedRecord) RecordPool::Storage {
  std::byte bytes[sizeof(PublishedRecord)];
};

RecordPool::RecordPool()
    : chunks_(static_cast<Storage**>(std::calloc(kMaxChunks, sizeof(Storage*)))) {
  if (!chunks_) throw std::bad_alloc();
}

RecordPool::~RecordPool() {
  // Chunks are created in order, so the first null entry ends the walk.
  for (std::uint32_t c = 0; c < kMaxChunks && chunks_[c]; ++c) delete[] chunks_[c];
  std::free(chunks_);
}

PublishedRecord* RecordPool::slot(std::uint32_t h) const noexcept {
  return reinterpret_cast<PublishedRecord*>(chunks_[h >> kChunkBits][h & (kChunkSize - 1)].bytes);
}

PublishedRecord* RecordPool::allocate() {
  std::uint32_t h;
  {
    std::lock_guard lock(lock_);
    if (!freeHandles_.empty()) {
      h = freeHandles_.back();
      freeHandles_.pop_back();
    } else {
      h = fresh_++;
      // A chunk is created when a fresh handle is the first of its chunk; for example, handle 4096
      // creates chunk 1.
      if ((h & (kChunkSize - 1)) == 0) chunks_[h >> kChunkBits] = new Storage[kChunkSize];
    }
  }
  // Construction runs outside the lock because the slot's chunk already exists.
  auto* p = new (slot(h)) PublishedRecord{};
  p->handle = h;
  p->pool = this;
  return p;
}

void RecordPool::free(const PublishedRecord* p) noexcept {
  const auto h = p->handle;
  // The record is destroyed before its handle can be handed out again.
  p->~PublishedRecord();
  std::lock_guard lock(lock_);
  freeHandles_.push_back(h);
}

const PublishedRecord& RecordPool::at(std::uint32_t handle) const noexcept {
  return *slot(handle);
}

}  // namespace orvanel
