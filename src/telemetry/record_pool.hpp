#pragma once
// Where published records live: a pool of fixed slots, each named by a 32-bit handle. A
// subscriber's queue of 256 then costs 1 KiB of handles instead of 2 of pointers, which is most
// of what an idle stream costs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/record.hpp"
#include "telemetry/short_lock.hpp"

namespace orvanel {

class RecordPool;

// A published record with its Server-Sent Events frames, immutable once published.
//
// Both frames live in one buffer: a stream that asked for ids is sent all of it, any other the
// part after the id line, so neither form is ever encoded per client.
struct PublishedRecord {
  Telemetry record;
  std::string idFrame;     // "id: <run>-<seq>\n" + frame
  std::string_view frame;  // "data: " + JSON + "\n\n", within idFrame
  mutable std::atomic<std::uint32_t> refs{0};
  std::uint32_t handle = 0;
  RecordPool* pool = nullptr;  // where it goes back when its last reference goes

  // The record's JSON text, as its frame carries it.
  std::string_view json() const noexcept {
    constexpr std::size_t kData = 6, kEnd = 2;  // "data: ", "\n\n"
    return frame.substr(kData, frame.size() - kData - kEnd);
  }
};

// Slots in chunks of 4,096, never returned to the system while the pool lives, so a handle
// stays valid for as long as its record is referenced. The chunk table is written only under
// the pool's lock, before the handle it serves is published through a queue or the window. The
// lock is the allocator's own, like malloc's: held for a few instructions around nothing else.
// The pool must outlive every reference to its records.
class RecordPool {
 public:
  RecordPool();
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A new record, with no references yet; and back to the pool.
  PublishedRecord* allocate();
  void free(const PublishedRecord* p) noexcept;
  // The record a handle names; valid while the record is referenced.
  const PublishedRecord& at(std::uint32_t handle) const noexcept;

 private:
  struct Storage;
  PublishedRecord* slot(std::uint32_t h) const noexcept;

  ShortLock lock_;
  std::vector<std::uint32_t> freeHandles_;
  std::uint32_t fresh_ = 0;
  // Zeroed by calloc, so only the pages of chunks in use are ever touched.
  Storage** chunks_;
};

// Shared ownership of a published record; one pointer wide. The last reference gives the
// record back to its pool.
class RecordRef {
 public:
  RecordRef() = default;
  explicit RecordRef(const PublishedRecord* p) noexcept : p_(p) { retain(); }
  RecordRef(const RecordRef& o) noexcept : p_(o.p_) { retain(); }
  RecordRef(RecordRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  RecordRef& operator=(RecordRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RecordRef() { release(p_); }

  const PublishedRecord* get() const noexcept { return p_; }
  const PublishedRecord* operator->() const noexcept { return p_; }
  const PublishedRecord& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Raw reference counting for containers that store bare pointers or handles.
  static void retainRaw(const PublishedRecord* p) noexcept {
    p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const PublishedRecord* p) noexcept {
    if (p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) p->pool->free(p);
  }

 private:
  void retain() const noexcept {
    if (p_) retainRaw(p_);
  }
  const PublishedRecord* p_ = nullptr;
};

}  // namespace orvanel
