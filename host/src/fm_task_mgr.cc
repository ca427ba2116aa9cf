#include "fmhost/fm_task_mgr.h"

#include <ace/Event_Handler.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Heap.h>
#include <ace/Timer_Queue_Adapters.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "fmhost/trace.h"

namespace {

void Trace(int level, const std::string& text) {
  int module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

// ACE repeats a timer until it is cancelled. A task that runs once is
// scheduled as a repeating timer too and cancelled after its run, so that
// every ACE timer id is given back only by a cancel made under Rep::mu (a
// timer id that ACE reuses can then never be cancelled by mistake).
const long kOneShotRepeatSeconds = 3600;

}  // namespace

struct CFMTaskMgr::Rep : public ACE_Event_Handler {
  struct Entry {
    std::unique_ptr<TimerTask> task;
    long aceId = -1;  // -1 once the ACE timer is cancelled
    bool oneShot = false;
    long intervalSeconds = 0;  // as registered; 0 for a one-shot task
    bool stopped = false;      // no further run may start
    bool running = false;
    std::thread::id runner;
    bool deleteAfterRun = false;  // unregistered from its own run
  };

  // The adapter's thread and its joins are kept off ACE's process-wide
  // thread manager, whose exit processing would wait for this thread.
  ACE_Thread_Manager threads;
  ACE_Thread_Timer_Queue_Adapter<ACE_Timer_Heap> adapter{&threads};

  std::mutex mu;  // guards everything below; taken before any ACE lock
  std::condition_variable idle;
  std::map<long, std::shared_ptr<Entry>> entries;
  long nextId = 0;
  bool shutDown = false;

  // REQUIRES: mu held.
  void CancelAceTimer(Entry& e) {
    if (e.aceId != -1) {
      adapter.cancel(e.aceId);
      e.aceId = -1;
    }
  }

  // Runs on the adapter's thread with no ACE lock held.
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    const long id = static_cast<long>(reinterpret_cast<intptr_t>(act));
    std::shared_ptr<Entry> e;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = entries.find(id);
      if (it == entries.end()) return 0;
      e = it->second;
      if (e->stopped || e->running || shutDown) return 0;
      e->running = true;
      e->runner = std::this_thread::get_id();
    }
    try {
      e->task->run(static_cast<int>(id));
    } catch (...) {
      Trace(5, "CFMTaskMgr: task \"" + e->task->name() + "\" threw");
    }
    std::unique_ptr<TimerTask> doomed;
    {
      std::lock_guard<std::mutex> l(mu);
      e->running = false;
      e->runner = std::thread::id();
      if (e->oneShot) {
        e->stopped = true;
        CancelAceTimer(*e);
      }
      if (e->deleteAfterRun) {
        doomed = std::move(e->task);
        entries.erase(id);
      }
    }
    idle.notify_all();
    return 0;  // deletes the task, if it unregistered itself, outside mu
  }
};

// Stops the manager's thread at process exit, after any run under way.
struct CFMTaskMgrShutdown {
  CFMTaskMgr* mgr;
  ~CFMTaskMgrShutdown() {
    CFMTaskMgr::Rep* rep = mgr->rep_;
    {
      std::lock_guard<std::mutex> l(rep->mu);
      rep->shutDown = true;
    }
    rep->adapter.deactivate();
    if (ACE_OS::thr_equal(rep->adapter.thr_id(), ACE_OS::thr_self())) return;
    rep->adapter.wait();
  }
};

CFMTaskMgr* CFMTaskMgr::Instance() {
  // Never deleted: a task may still be registered at exit.
  static CFMTaskMgr* mgr = new CFMTaskMgr;
  static CFMTaskMgrShutdown shutdown{mgr};
  return mgr;
}

CFMTaskMgr::CFMTaskMgr() : rep_(new Rep) {
  if (rep_->adapter.activate() != 0)
    Trace(5, "CFMTaskMgr: the timer thread could not be started");
}

CFMTaskMgr::~CFMTaskMgr() { delete rep_; }

long CFMTaskMgr::RegisteTimerTask(std::unique_ptr<TimerTask>& task,
                                  long delaySeconds, long intervalSeconds) {
  std::unique_ptr<TimerTask> owned(task.release());
  if (!owned) return -1;
  auto e = std::make_shared<Rep::Entry>();
  e->task = std::move(owned);
  e->oneShot = intervalSeconds <= 0;
  e->intervalSeconds = e->oneShot ? 0 : intervalSeconds;
  const ACE_Time_Value delay(delaySeconds < 0 ? 0 : delaySeconds);
  const ACE_Time_Value interval(e->oneShot ? kOneShotRepeatSeconds
                                           : intervalSeconds);

  std::lock_guard<std::mutex> l(rep_->mu);
  if (rep_->shutDown) return -1;
  const long id = rep_->nextId++;
  const ACE_Time_Value first =
      rep_->adapter.timer_queue()->gettimeofday() + delay;
  const long aceId = rep_->adapter.schedule(
      rep_, reinterpret_cast<const void*>(static_cast<intptr_t>(id)), first,
      interval);
  if (aceId == -1) {
    Trace(5, "CFMTaskMgr::RegisteTimerTask: scheduling \"" + e->task->name() +
                 "\" failed");
    return -1;
  }
  e->aceId = aceId;
  rep_->entries.emplace(id, std::move(e));
  return id;
}

int CFMTaskMgr::UnRegisteTimerTask(long timerId) {
  std::unique_ptr<TimerTask> doomed;
  {
    std::unique_lock<std::mutex> l(rep_->mu);
    auto it = rep_->entries.find(timerId);
    if (it == rep_->entries.end()) return -1;
    std::shared_ptr<Rep::Entry> e = it->second;
    if (e->deleteAfterRun) return -1;  // already unregistered by its run
    e->stopped = true;
    rep_->CancelAceTimer(*e);
    if (e->running && e->runner == std::this_thread::get_id()) {
      e->deleteAfterRun = true;
      return 0;
    }
    rep_->idle.wait(l, [&] { return !e->running; });
    // A concurrent unregistration of the same id may have removed it.
    it = rep_->entries.find(timerId);
    if (it == rep_->entries.end() || it->second != e) return -1;
    doomed = std::move(e->task);
    rep_->entries.erase(it);
  }
  return 0;
}

long CFMTaskMgr::GetTimerTaskInterval(long timerId) {
  std::lock_guard<std::mutex> l(rep_->mu);
  auto it = rep_->entries.find(timerId);
  if (it == rep_->entries.end() || it->second->deleteAfterRun) return -1;
  return it->second->intervalSeconds;
}
