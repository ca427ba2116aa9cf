// FMSmartPoint: a reference-counted handle to a heap object.
//
// Copying a handle adds one to the object's reference count; destroying one
// subtracts one, and the handle that brings the count to zero deletes the
// object. The count is an atomic integer.
//
// Where the count lives depends on the type. By default a handle points to a
// shared block holding the count and the object, and the last handle deletes
// the block, and with it the object, through the block's virtual destructor.
// A type that carries its own count (an FMSmartPointRefCount member, named
// by a specialisation of FMSmartPointCountOf, as AlmRecord_t does) is counted
// in place: the handle points at the object itself, no block is made, and
// the last handle deletes the object through its (virtual) destructor. So a
// record costs one allocation instead of two, and the count shares the
// record's cache lines, which every thread that passes the record on reads
// anyway.
//
// The count used to be guarded by a mutex taken from a pool shared by all
// blocks (FMSmartPointPoolLockStrategy<N>: N mutexes, chosen by the block's
// address); with ten mutexes for every record in the process, the threads
// of the buffer pipeline spent most of their time waiting for one another
// on them. The strategy stays part of the handle's type, and Pick still
// names the pooled mutex of an address, but the count no longer needs it.
//
// Distinct handles may be copied and destroyed from different threads at
// once; one handle object must not be written by two threads at once.
#ifndef FMHOST_FM_SMART_POINT_H_
#define FMHOST_FM_SMART_POINT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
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

// The reference count an object carries for its handles. It belongs to the
// object's storage, not to its value: a copy of the object starts without
// references, and assigning an object keeps the target's count.
class FMSmartPointRefCount {
 public:
  FMSmartPointRefCount() noexcept {}
  FMSmartPointRefCount(const FMSmartPointRefCount&) noexcept {}
  FMSmartPointRefCount& operator=(const FMSmartPointRefCount&) noexcept {
    return *this;
  }

 private:
  template <typename, typename>
  friend class FMSmartPoint;
  std::atomic<int32_t> count_{0};
};

// Names the count an object of type T carries: a specialisation sets
// kInPlace and returns the object's FMSmartPointRefCount from Of(T&). The
// default carries none; its handles keep the count in a block.
template <typename T>
struct FMSmartPointCountOf {
  static constexpr bool kInPlace = false;
};

template <typename T, typename LockStrategy>
class FMSmartPoint {
 public:
  FMSmartPoint() = default;
  // Takes ownership of `object` (may be null: an empty handle).
  explicit FMSmartPoint(T* object) {
    if (object == nullptr) return;
    if constexpr (kInPlace) {
      ptr_ = object;
      Ref();
    } else {
      ptr_ = new Block(object);
    }
  }
  FMSmartPoint(const FMSmartPoint& other) : ptr_(other.ptr_) { Ref(); }
  FMSmartPoint(FMSmartPoint&& other) noexcept : ptr_(other.ptr_) {
    other.ptr_ = nullptr;
  }
  FMSmartPoint& operator=(const FMSmartPoint& other) {
    if (ptr_ != other.ptr_) {
      FMSmartPoint copy(other);
      std::swap(ptr_, copy.ptr_);
    }
    return *this;
  }
  FMSmartPoint& operator=(FMSmartPoint&& other) noexcept {
    if (this != &other) {
      Unref();
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
    }
    return *this;
  }
  ~FMSmartPoint() { Unref(); }

  T* get() const {
    if (ptr_ == nullptr) return nullptr;
    if constexpr (kInPlace) {
      return ptr_;
    } else {
      return ptr_->object;
    }
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  // The current reference count, 0 for an empty handle.
  int32_t use_count() const {
    if (ptr_ == nullptr) return 0;
    return Count().load(std::memory_order_acquire);
  }

  void reset() {
    Unref();
    ptr_ = nullptr;
  }

 private:
  static constexpr bool kInPlace = FMSmartPointCountOf<T>::kInPlace;

  struct Block {
    explicit Block(T* obj) : count(1), object(obj) {}
    virtual ~Block() { delete object; }
    std::atomic<int32_t> count;
    T* object;
  };
  // What a handle points to: the object itself when it carries its count,
  // otherwise the block.
  using Target = typename std::conditional<kInPlace, T, Block>::type;

  std::atomic<int32_t>& Count() const {
    if constexpr (kInPlace) {
      return FMSmartPointCountOf<T>::Of(*ptr_).count_;
    } else {
      return ptr_->count;
    }
  }

  // A handle that exists holds one of the references, so the count is at
  // least 1 while it is copied.
  void Ref() {
    if (ptr_ == nullptr) return;
    Count().fetch_add(1, std::memory_order_relaxed);
  }
  // The last reference deletes; acquire-release so that every write made
  // through other handles is seen by the destructor.
  void Unref() {
    if (ptr_ == nullptr) return;
    if (Count().fetch_sub(1, std::memory_order_acq_rel) == 1) delete ptr_;
    ptr_ = nullptr;
  }

  Target* ptr_ = nullptr;
};

#endif  // FMHOST_FM_SMART_POINT_H_
