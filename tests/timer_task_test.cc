// Host timer manager, the non-re-entrant member-function task and the named
// counters. Waits use generous deadlines and count events; nothing asserts a
// duration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fmhost/fm_counter.h"
#include "fmhost/fm_task_mgr.h"
#include "fmhost/timer_task.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond) {
  // The condition runs on the test's own thread, asked again every 10 ms for up to 30 s, while the
  // tasks change what it reads on other threads; hence the atomics.
  return fmcc_test::WaitFor(cond, 30s, 10ms);
}

// What a task reports to its test; outlives the task.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> inRun{0};
  std::atomic<bool> deleted{false};
  // Not synchronised: set it before Register(), since a task with delay 0 may start at once.
  std::function<void()> body;  // runs inside run(), if set
};

// Reports to a Probe it does not own, so the Probe has to outlive the task. Setting `deleted` is
// the last thing the task does to it.
class ProbeTask : public TimerTask {
 public:
  explicit ProbeTask(Probe* p) : TimerTask("ProbeTask"), p_(p) {}
  ~ProbeTask() override { p_->deleted = true; }
  int run(int) override {
    ++p_->inRun;
    if (p_->body) p_->body();
    // Counted before inRun drops, so a test that sees inRun back at 0 finds that run in `runs`
    // too.
    ++p_->runs;
    --p_->inRun;
    return 0;
  }

 private:
  Probe* p_;
};

// Hands the manager a new task through a unique_ptr that the manager empties, and returns the id
// for UnRegisteTimerTask(). The caller unregisters before its Probe goes out of scope.
long Register(Probe* p, long delay, long interval) {
  std::unique_ptr<TimerTask> t(new ProbeTask(p));
  const long id = CFMTaskMgr::Instance()->RegisteTimerTask(t, delay, interval);
  EXPECT_EQ(nullptr, t.get()) << "the manager takes the task over";
  return id;
}

// A gate that a run waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The predicate lets a Wait() that comes after Open() pass at once. A gate does not close again,
  // so later runs pass too.
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(TaskMgr, RunsEverySecondUntilUnregistered) {
  Probe p;
  const long id = Register(&p, 0, 1);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return p.runs >= 3; }));
  EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(id));
  EXPECT_TRUE(p.deleted);
  // Read once unregistration has returned: the count must be final by then, and a larger one later
  // means a stray run.
  const int after = p.runs;
  // Several intervals pass without a run.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(after, p.runs);
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->UnRegisteTimerTask(id));
}

TEST(TaskMgr, DelayComesBeforeTheFirstRun) {
  Probe p;
  // The interval of 1 matters: a manager that ignored the delay would have run the task within the
  // 1.5 s.
  const long id = Register(&p, 3600, 1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(0, p.runs);
  EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(id));
}

TEST(TaskMgr, IntervalOfZeroRunsOnce) {
  Probe p;
  const long id = Register(&p, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return p.runs == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(1, p.runs);
  EXPECT_FALSE(p.deleted);  // still registered until unregistered
  EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(id));
  EXPECT_TRUE(p.deleted);
}

TEST(TaskMgr, RefusesAnEmptyTaskAndUnknownIds) {
  std::unique_ptr<TimerTask> none;
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->RegisteTimerTask(none, 0, 1));
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->UnRegisteTimerTask(-1));
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->UnRegisteTimerTask(1L << 40));
}

TEST(TaskMgr, IdsAreNotReused) {
  Probe a, b;
  const long idA = Register(&a, 3600, 60);
  EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(idA));
  const long idB = Register(&b, 0, 1);
  EXPECT_NE(idA, idB);
  // The stale id does not reach the new task.
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->UnRegisteTimerTask(idA));
  ASSERT_TRUE(WaitFor([&] { return b.runs >= 1; }));
  EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(idB));
}

TEST(TaskMgr, TellsTheIntervalARegisteredTaskRunsAt) {
  struct Case {
    long registered;
    long reported;
  } cases[] = {{60, 60}, {1, 1}, {0, 0}, {-5, 0}};
  // An interval of -5 is reported as 0, like that of a task that runs once, while -1 is kept for
  // ids without a task. The long delay keeps the tasks idle meanwhile.
  for (const Case& c : cases) {
    Probe p;
    const long id = Register(&p, 3600, c.registered);
    ASSERT_GE(id, 0);
    EXPECT_EQ(c.reported, CFMTaskMgr::Instance()->GetTimerTaskInterval(id))
        << "registered with " << c.registered;
    EXPECT_EQ(0, CFMTaskMgr::Instance()->UnRegisteTimerTask(id));
    EXPECT_EQ(-1, CFMTaskMgr::Instance()->GetTimerTaskInterval(id));
  }
  EXPECT_EQ(-1, CFMTaskMgr::Instance()->GetTimerTaskInterval(-1));
}

TEST(TaskMgr, UnregistrationWaitsForTheRunUnderWay) {
  Probe p;
  Gate gate;
  std::atomic<bool> entered{false};
  p.body = [&] {
    entered = true;
    gate.Wait();
  };
  const long id = Register(&p, 0, 1);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  // Starts at -1, so a 0 can only have been stored by the thread below, right after its call
  // returned.
  std::atomic<int> inRunAtReturn{-1};
  auto done = std::async(std::launch::async, [&] {
    const int rc = CFMTaskMgr::Instance()->UnRegisteTimerTask(id);
    inRunAtReturn = p.inRun.load();
    return rc;
  });
  // Unregistration cannot return while the run is held at the gate.
  EXPECT_EQ(std::future_status::timeout, done.wait_for(300ms));
  // Has to come before done.get(), which waits for the thread, which in turn waits for the run
  // held at the gate.
  gate.Open();
  EXPECT_EQ(0, done.get());
  EXPECT_EQ(0, inRunAtReturn.load());
  EXPECT_TRUE(p.deleted);
  const int after = p.runs;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(after, p.runs);
}

// Four threads race for one id. Exactly one gets 0, but the others may not return during a run
// either, since a caller may destroy what the task uses once its call is back.
TEST(TaskMgr, RacingUnregistrationsOfOneTask) {
  for (int round = 0; round < 5; ++round) {
    Probe p;
    p.body = [] { std::this_thread::sleep_for(5ms); };
    const long id = Register(&p, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return p.inRun > 0 || p.runs > 0; }));
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [id] {
        return CFMTaskMgr::Instance()->UnRegisteTimerTask(id);
      }));
    int ok = 0;
    for (auto& c : calls) {
      const int rc = c.get();
      EXPECT_EQ(0, p.inRun.load()) << "returned during a run";
      if (rc == 0) ++ok;
    }
    EXPECT_EQ(1, ok);
    EXPECT_TRUE(p.deleted);
  }
}

// A call from inside run() cannot wait for that run to end, as it would wait for itself. The task
// has to be destroyed after run() has returned, so `runs` is already 1 when `deleted` is seen.
TEST(TaskMgr, TaskMayUnregisterItself) {
  Probe p;
  std::atomic<long> id{-1};
  // -2 stands for not called yet and cannot be mistaken for a result of 0 or -1.
  std::atomic<int> rc{-2};
  Gate known;  // the first run waits until the id is stored
  p.body = [&] {
    known.Wait();
    if (rc == -2) rc = CFMTaskMgr::Instance()->UnRegisteTimerTask(id);
  };
  id = Register(&p, 0, 1);
  known.Open();
  ASSERT_TRUE(WaitFor([&] { return p.deleted.load(); }));
  EXPECT_EQ(0, rc);
  EXPECT_EQ(1, p.runs);
}

// --- MemFunTimerTaskNoReEnter ---

struct Worker {
  Gate* gate = nullptr;
  std::atomic<int> calls{0};
  int Work(int arg) {
    ++calls;
    if (gate) gate->Wait();
    // Doubled so that a real call can be told from one turned away: Work(1) gives 2, a refused
    // run(1) gives 1.
    return arg * 2;
  }
};

using WorkerTask = MemFunTimerTaskNoReEnter<Worker, int (Worker::*)(int)>;

TEST(NoReEnterTask, RunsTheMemberFunction) {
  Worker w;
  WorkerTask t("Worker::Work", &w, &Worker::Work);
  EXPECT_EQ("Worker::Work", t.name());
  EXPECT_EQ(14, t.run(7));
  EXPECT_EQ(8, t.run(4));
  EXPECT_EQ(2, w.calls);
}

TEST(NoReEnterTask, ConcurrentRunsCallTheFunctionOnce) {
  Gate gate;
  Worker w;
  w.gate = &gate;
  WorkerTask t("Worker::Work", &w, &Worker::Work);
  auto first = std::async(std::launch::async, [&] { return t.run(5); });
  // The others start only once the first call is inside; otherwise one of them could be the call
  // held at the gate, and its get() below would not return.
  ASSERT_TRUE(WaitFor([&] { return w.calls == 1; }));
  std::vector<std::future<int>> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(std::async(std::launch::async, [&] { return t.run(1); }));
  for (auto& o : others) EXPECT_EQ(1, o.get());
  gate.Open();
  EXPECT_EQ(10, first.get());
  EXPECT_EQ(1, w.calls);
  EXPECT_EQ(6, t.run(3));  // free again once the first run is over
}

TEST(NoReEnterTask, ManyThreadsNeverOverlap) {
  struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    int Work(int) {
      const int n = ++inside;
      // Raises maxInside to n unless it is already as high; a failed exchange reloads m, so the
      // comparison uses the current value.
      int m = maxInside;
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      std::this_thread::yield();
      --inside;
      return 0;
    }
  } o;
  MemFunTimerTaskNoReEnter<Overlap, int (Overlap::*)(int)> t("o", &o,
                                                             &Overlap::Work);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) t.run(0);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(1, o.maxInside.load());
}

// --- CFMCounter ---

TEST(Counter, HoldersAddAndGiveBack) {
  EXPECT_EQ(0, CFMCounter::getCount("job"));
  {
    CFMCounter a("job", 0);
    EXPECT_EQ(1, a.addCount(1));
    {
      CFMCounter b("job", 0);
      EXPECT_EQ(2, b.addCount(1));
      // The second argument is added at once, and the destructor gives back whatever the holder
      // has added.
      CFMCounter other("other", 5);
      EXPECT_EQ(5, CFMCounter::getCount("other"));
      EXPECT_EQ(2, CFMCounter::getCount("job"));
    }
    EXPECT_EQ(1, CFMCounter::getCount("job"));
    EXPECT_EQ(0, CFMCounter::getCount("other"));
    // This holder now has 1 + 3 = 4 and must give back all 4 at the closing brace.
    EXPECT_EQ(4, a.addCount(3));
  }
  EXPECT_EQ(0, CFMCounter::getCount("job"));
}

TEST(Counter, ConcurrentHoldersBalance) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        CFMCounter c("shared", 0);
        const long n = c.addCount(1);
        // Eight threads hold at most 1 each at a time, so the total after an add lies in 1..8.
        if (n < 1 || n > 8) ADD_FAILURE() << n;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, CFMCounter::getCount("shared"));
}

}  // namespace
