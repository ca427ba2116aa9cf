// The host timer manager: runs registered tasks periodically on one thread
// of its own (an ACE thread timer queue over a timer heap).
//
//   std::unique_ptr<TimerTask> task(new MyTask("MyTask"));
//   long id = CFMTaskMgr::Instance()->RegisteTimerTask(task, 0, 60);
//   ...
//   CFMTaskMgr::Instance()->UnRegisteTimerTask(id);  // task deleted
//
// Thread-safe: every operation may be called from any thread, including
// from a task's own run().
#ifndef FMHOST_FM_TASK_MGR_H_
#define FMHOST_FM_TASK_MGR_H_

#include <memory>

#include "fmhost/export.h"
#include "fmhost/timer_task.h"

class FMHOST_EXPORT CFMTaskMgr {
 public:
  // The process-wide manager; its thread starts at the first call. At
  // process exit the thread is stopped after any run under way ends;
  // registered tasks are not run again.
  static CFMTaskMgr* Instance();

  // Takes the task over: `task` is empty on return, whatever the result.
  // The first run comes `delaySeconds` after the call (a negative delay
  // counts as 0), then one every `intervalSeconds`; with an interval of 0
  // or less the task runs once. Runs of all tasks are made one after the
  // other on the manager's thread. Returns a timer id (>= 0, never reused
  // within the process), or -1 when `task` is empty or the timer could not
  // be set (the task is then deleted).
  long RegisteTimerTask(std::unique_ptr<TimerTask>& task, long delaySeconds,
                        long intervalSeconds);

  // Stops the task and deletes it. Returns only when no run of it is under
  // way, and no run starts afterwards. Called from the task's own run, it
  // returns at once; the task is deleted when that run ends. Returns 0, or
  // -1 for an id that is not registered.
  int UnRegisteTimerTask(long timerId);

  // The interval in seconds that the registered task `timerId` runs at, 0
  // for a task that runs once, or -1 for an id that is not registered.
  long GetTimerTaskInterval(long timerId);

  CFMTaskMgr(const CFMTaskMgr&) = delete;
  CFMTaskMgr& operator=(const CFMTaskMgr&) = delete;

 private:
  CFMTaskMgr();
  ~CFMTaskMgr();
  struct Rep;
  Rep* rep_;
  friend struct CFMTaskMgrShutdown;
};

#endif  // FMHOST_FM_TASK_MGR_H_
