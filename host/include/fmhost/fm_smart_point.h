// FMSmartPoint: a reference-counted handle to a heap object.
//
// A handle points to a shared block holding a reference count, the object
// and a pointer to the mutex that guards the count. The mutex comes from a
// pool shared by all blocks (FMSmartPointPoolLockStrategy<N>: N mutexes,
// chosen by the block's address). Copying a handle takes the mutex and adds
// one; destroying one takes it and subtracts one, and the handle that brings
// the count to zero deletes the block, and with it the object, through the
// block's virtual destructor.
//
// Distinct handles may be copied and destroyed from different threads at
// once; one handle object must not be written by two threads at once.
#ifndef FMHOST_FM_SMART_POINT_H_
#define FMHOST_FM_SMART_POINT_H_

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
    std::lock_guard<std::mutex> l(*block_->mutex);
    return block_->count;
  }

  void reset() {
    Unref();
    block_ = nullptr;
  }

 private:
  struct Block {
    explicit Block(T* obj)
        : count(1), object(obj), mutex(LockStrategy::Pick(this)) {}
    virtual ~Block() { delete object; }
    int32_t count;
    T* object;
    std::mutex* mutex;
  };

  void Ref() {
    if (block_ == nullptr) return;
    std::lock_guard<std::mutex> l(*block_->mutex);
    if (block_->count >= 0) ++block_->count;
  }
  void Unref() {
    if (block_ == nullptr) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(*block_->mutex);
      if (block_->count > 0 && --block_->count == 0) last = true;
    }
    if (last) delete block_;
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

#endif  // FMHOST_FM_SMART_POINT_H_
