// FMSmartPoint: a reference-counted handle to a heap object.
//
// A handle points to a shared block holding a reference count and the
// object. Copying a handle adds one to the count; destroying one subtracts
// one, and the handle that brings the count to zero deletes the block, and
// with it the object, through the block's virtual destructor.
//
// The count is an atomic integer. It used to be guarded by a mutex taken
// from a pool shared by all blocks (FMSmartPointPoolLockStrategy<N>: N
// mutexes, chosen by the block's address); with ten mutexes for every
// record in the process, the threads of the buffer pipeline spent most of
// their time waiting for one another on them. The strategy stays part of
// the handle's type, and Pick still names the pooled mutex of a block, but
// the count no longer needs it.
//
// Distinct handles may be copied and destroyed from different threads at
// once; one handle object must not be written by two threads at once.
#ifndef FMHOST_FM_SMART_POINT_H_
#define FMHOST_FM_SMART_POINT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "fmhost/export.h"

namespace fmhost_internal {
// The shared pool of mutexes, created once per process.
FMHOST_EXPORT std::mutex* SmartPointMutexPool(std::size_t index);
}  // namespace fmhost_internal

template <std::size_t N>
struct FMSmartPointPoolLockStrategy {
  static_assert(N >= 1 && N <= 64, "pool size out of range");
  static std::mutex* Pick(const void* block) {
    const auto addr = reinterpret_cast<std::uintptr_t>(block);
    return fmhost_internal::SmartPointMutexPool((addr >> 6) % N);
  }
};

template <typename T, typename LockStrategy>
class FMSmartPoint {
 public:
  FMSmartPoint() = default;
  // Takes ownership of `object` (may be null: an empty handle).
  explicit FMSmartPoint(T* object) {
    if (object != nullptr) block_ = new Block(object);
  }
  FMSmartPoint(const FMSmartPoint& other) : block_(other.block_) { Ref(); }
  FMSmartPoint(FMSmartPoint&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
  }
  FMSmartPoint& operator=(const FMSmartPoint& other) {
    if (block_ != other.block_) {
      FMSmartPoint copy(other);
      std::swap(block_, copy.block_);
    }
    return *this;
  }
  FMSmartPoint& operator=(FMSmartPoint&& other) noexcept {
    if (this != &other) {
      Unref();
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  ~FMSmartPoint() { Unref(); }

  T* get() const { return block_ != nullptr ? block_->object : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return block_ != nullptr; }

  // The current reference count, 0 for an empty handle.
  int32_t use_count() const {
    if (block_ == nullptr) return 0;
    return block_->count.load(std::memory_order_acquire);
  }

  void reset() {
    Unref();
    block_ = nullptr;
  }

 private:
  struct Block {
    explicit Block(T* obj) : count(1), object(obj) {}
    virtual ~Block() { delete object; }
    std::atomic<int32_t> count;
    T* object;
  };

  // A handle that exists holds one of the block's references, so the count
  // is at least 1 while it is copied.
  void Ref() {
    if (block_ == nullptr) return;
    block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  // The last reference deletes the block; acquire-release so that every
  // write made through other handles is seen by the destructor.
  void Unref() {
    if (block_ == nullptr) return;
    if (block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete block_;
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

#endif  // FMHOST_FM_SMART_POINT_H_
