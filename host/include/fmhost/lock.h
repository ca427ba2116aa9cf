// The host's named mutex and its scope guard.
#ifndef FMHOST_LOCK_H_
#define FMHOST_LOCK_H_

#include <mutex>
#include <string>

class Lock {
 public:
  explicit Lock(const std::string& name = std::string()) : name_(name) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void acquire() { mutex_.lock(); }
  void release() { mutex_.unlock(); }
  const std::string& name() const { return name_; }

 private:
  std::mutex mutex_;
  std::string name_;
};

// Holds a Lock for the lifetime of a scope.
class Lock_Guard {
 public:
  explicit Lock_Guard(Lock& lock) : lock_(lock) { lock_.acquire(); }
  ~Lock_Guard() { lock_.release(); }
  Lock_Guard(const Lock_Guard&) = delete;
  Lock_Guard& operator=(const Lock_Guard&) = delete;

 private:
  Lock& lock_;
};

#endif  // FMHOST_LOCK_H_
