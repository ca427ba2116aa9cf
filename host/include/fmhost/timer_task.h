// Periodic tasks run by the timer manager (fmhost/fm_task_mgr.h).
#ifndef FMHOST_TIMER_TASK_H_
#define FMHOST_TIMER_TASK_H_

#include <atomic>
#include <string>

#include "fmhost/export.h"

// A unit of work that the timer manager runs on its own thread. The manager
// owns a registered task and deletes it at unregistration.
class FMHOST_EXPORT TimerTask {
 public:
  explicit TimerTask(const std::string& name);
  virtual ~TimerTask();
  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;

  // Called by the timer manager at each expiry with the task's timer id.
  // The result is not examined.
  virtual int run(int arg) = 0;

  const std::string& name() const { return m_strName; }

 private:
  std::string m_strName;
};

// Runs `(obj->*fn)(arg)` and never runs it twice at once: a run that starts
// while another is under way returns 1 without calling the function. The
// object is not owned and must outlive every run.
//
// Thread-safe: run() may be called from several threads at once.
template <class Obj, class Fn>
class MemFunTimerTaskNoReEnter : public TimerTask {
 public:
  MemFunTimerTaskNoReEnter(const std::string& name, Obj* obj, Fn fn)
      : TimerTask(name), m_pObj(obj), m_pFunc(fn) {}
  ~MemFunTimerTaskNoReEnter() override { m_pObj = nullptr; }

  int run(int arg) override {
    // The test and the set are one step, so two threads cannot both pass.
    if (m_bRunning.exchange(true, std::memory_order_acq_rel)) return 1;
    struct Reset {
      std::atomic<bool>& flag;
      ~Reset() { flag.store(false, std::memory_order_release); }
    } reset{m_bRunning};
    return (m_pObj->*m_pFunc)(arg);
  }

 private:
  Obj* m_pObj;
  Fn m_pFunc;
  std::atomic<bool> m_bRunning{false};
};

#endif  // FMHOST_TIMER_TASK_H_
