// The correlation buffers: instances and settings, the input buffers with
// the bypass of new alarms, the output buffer, storm control and the records
// held back for alarms under correlation.
#include "fm_correlate_common/correlate_buff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::CCorrelateBuff;
using Orvafm::kResultOk;
using Orvafm::StormState;

// Writes into the one settings object of the process, so a value stays until ResetSettings clears
// it. The system limits are read when a buffer is created, so a test sets them before its first
// Instance or Filled call.
void Set(const std::string& key, const std::string& value) {
  OrvaSetting::Setting::instance()->setParamValue(key, value);
}
void SetSystem(const std::string& key, const std::string& value) {
  Set("/orva/ifms/system/" + key, value);
}

// The tag travels in the group id, because several tests need to tell apart records that share one
// CSN. The returned handle is the sole owner, so the use counts checked further down start at 1.
AlmRecordPtr Rec(long csn, signed char kind = 1, long tag = 0) {
  auto* r = new AlmRecord_t;
  r->setCsn(csn);
  r->setKind(kind);
  r->setGroupId(tag);
  r->setAlarmId(1001);  // an ordinary alarm, not the centre's own
  r->setNeType(1);
  return AlmRecordPtr(r);
}

// The records are of kind 1, the kind that opens an alarm and can therefore bypass a crowded input
// buffer. The order of the CSNs is the order of arrival.
std::list<AlmRecordPtr> Batch(const std::vector<long>& csns) {
  std::list<AlmRecordPtr> out;
  for (long c : csns) out.push_back(Rec(c));
  return out;
}

// Dereferences each handle, so a list that was handed over and now holds empty handles must not be
// passed in; the tests check such lists handle by handle instead.
std::vector<long> Csns(const std::list<AlmRecordPtr>& records) {
  std::vector<long> out;
  for (const auto& r : records) out.push_back(r->getCsn());
  return out;
}

std::vector<long> Tags(const std::list<AlmRecordPtr>& records) {
  std::vector<long> out;
  for (const auto& r : records) out.push_back(r->getGroupId());
  return out;
}

// Everything waiting in the output buffer, oldest first.
std::list<AlmRecordPtr> DrainOut() {
  std::list<AlmRecordPtr> all, part;
  // The size is tested first because a forced fetch on an empty output buffer would wait. The
  // fetch is forced because an unforced one below its threshold hands out nothing and leaves the
  // list as it was.
  while (CCorrelateBuff::GetOutBuffSize() != 0) {
    CCorrelateBuff::FetchOutRecords(part, true);
    if (part.empty()) break;  // a fetch limit of 0
    // Splicing keeps the order of the fetches and leaves part empty for the next round.
    all.splice(all.end(), part);
  }
  return all;
}

// Polls `cond` until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& cond) {
  // A steady clock keeps the deadline independent of changes to the system time. The condition is
  // tested before the deadline, so one that already holds succeeds without a sleep; otherwise it
  // is called about once a millisecond and any side effect in it is repeated.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a blocking call on its own thread.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn] {
          // Set before the call is made, so Entered proves that the thread runs, not that the call
          // has reached its wait. That is why the tests sleep a little before they check that the
          // call is still blocked.
          entered_ = true;
          fn();
          // Stored after the call has returned, so a test that sees it true also sees what the
          // call wrote into the captured variables.
          done_ = true;
        }) {}
  // Waits for the call to return, so a test has to end the blocking call before the object leaves
  // its scope. In exchange the captured locals declared before it outlive the thread.
  ~Background() { thread_.join(); }
  bool Entered() {
    return Eventually([this] { return entered_.load(); });
  }
  bool Done() const { return done_; }
  // Calls `nudge` until the call returns.
  bool EndWith(const std::function<void()>& nudge) {
    // The nudge is repeated because a single wake-up may come before the thread has begun to wait.
    // It runs before the flag is read, so it is called at least once even when the call has
    // already returned.
    return Eventually([&] {
      nudge();
      return done_.load();
    });
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> done_{false};
  // Declared last because members are initialised in declaration order: the thread starts at once
  // and writes both flags, which must exist by then.
  std::thread thread_;
};

// Buffers, settings and alarm history all live in class-wide or singleton state that outlasts a
// test. The fixture therefore clears them beforehand, and drops the buffers again afterwards so
// that no records linger.
class CorrelateBuffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CCorrelateBuff::Destroy();
    fmcc_test::ResetSettings();
    // Tests compare the whole history with an expected list, so alarms left by an earlier test
    // would break them.
    OMCAlarmSender::instance()->clearHistory();
  }
  void TearDown() override { CCorrelateBuff::Destroy(); }

  // Engine 0's buffer holding `n` records of kind 1 with CSNs 1..n.
  CCorrelateBuff* Filled(unsigned n) {
    // The first call creates the buffer and so fixes the limits then in force. The records go in
    // as a single batch to what is normally an empty buffer, so a small BuffCntLimit causes no
    // bypass here. The local list dies on return, which leaves the buffer as the owner.
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    std::list<AlmRecordPtr> batch;
    for (unsigned i = 1; i <= n; ++i) batch.push_back(Rec(i));
    b->AddInRecords(batch);
    return b;
  }
  // Numbering restarts at CSN 1 with each call, so after one call the last CSN of a fetch equals
  // the number of records fetched.
  void AddOut(unsigned n) {
    std::list<AlmRecordPtr> batch;
    for (unsigned i = 1; i <= n; ++i) batch.push_back(Rec(i));
    CCorrelateBuff::AddOutRecords(batch);
  }
};

// ------------------------------------------------------------ instances

TEST_F(CorrelateBuffTest, InstancePerEngineAndNullOutsideTheRange) {
  // No EngineNum is set here, and the ids 0 to 4 are accepted: 5 is the first one refused at the
  // upper end, -1 at the lower.
  fmcc_test::TraceCapture cap;
  CCorrelateBuff* first[5];
  for (long e = 0; e < 5; ++e) {
    first[e] = CCorrelateBuff::Instance(e);
    ASSERT_NE(nullptr, first[e]);
    EXPECT_EQ(e, first[e]->getEngineID());
    // Compares each new buffer with those before it, so two engines sharing one buffer would be
    // noticed.
    for (long o = 0; o < e; ++o) EXPECT_NE(first[o], first[e]);
  }
  for (long e = 0; e < 5; ++e) EXPECT_EQ(first[e], CCorrelateBuff::Instance(e));

  for (long bad : {-1L, 5L, 100L}) {
    SCOPED_TRACE(bad);
    // Without clearing, traces of the ids tried before would stay in the capture and the count of
    // one would not speak for this id alone.
    cap.Clear();
    EXPECT_EQ(nullptr, CCorrelateBuff::Instance(bad));
    EXPECT_EQ(1, cap.Count(5, "CCorrelateBuff::Instance, invalid engine id:" +
                                  std::to_string(bad)));
  }
}

TEST_F(CorrelateBuffTest, ConcurrentFirstUseCreatesOneInstance) {
  std::vector<CCorrelateBuff*> seen(8);
  std::vector<std::thread> threads;
  // SetUp destroyed the buffers, so the eight threads compete to create the one of engine 3. Each
  // writes its own slot of a vector that is already at full size, and the slots are read after the
  // joins.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = CCorrelateBuff::Instance(3); });
  for (auto& t : threads) t.join();
  for (auto* b : seen) EXPECT_EQ(seen[0], b);
}

// One settings group and what must follow from it. The test puts 300 records into each buffer and
// takes the size of one fetch as the limit, so an expected limit above 300 could not be observed.
struct InitCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> system;  // the group
  std::string initTrace;                                    // level 3
  // Expected for the case whose list of keys is empty: with nothing set, the group itself does not
  // exist, which differs from a group that lacks the wanted keys.
  bool groupMissingTrace;
  size_t inLimit;
  size_t outLimit;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitTest : public CorrelateBuffTest,
                 public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, LimitsAndMarksFromTheSystemGroup) {
  const InitCase& c = GetParam();
  for (const auto& kv : c.system) SetSystem(kv.first, kv.second);
  Set("/orva/ifms/other/BuffCntLimit", "7");  // another group: ignored
  fmcc_test::TraceCapture cap;
  // The capture has to be up by now, since creating the buffer inside Filled writes the traces
  // counted next. The records meet an empty buffer, so they stay together even where BuffCntLimit
  // is 100 or 0.
  CCorrelateBuff* b = Filled(300);
  EXPECT_EQ(1, cap.Count(3, c.initTrace));
  EXPECT_EQ(c.groupMissingTrace ? 1 : 0,
            cap.Count(5, "CFMService::initialize: get system config fail:1"));

  std::list<AlmRecordPtr> in;
  b->FetchInRecords(in);
  EXPECT_EQ(c.inLimit, in.size());

  AddOut(300);
  std::list<AlmRecordPtr> out;
  // Forced, so that the size shows the fetch limit and does not depend on the threshold of an
  // unforced fetch.
  CCorrelateBuff::FetchOutRecords(out, true);
  EXPECT_EQ(c.outLimit, out.size());
}

// The marks are 80 and 30 percent of BuffCntLimit: 100 gives 80 and 30, and 12345 gives 9876 and
// 3703.5. Without the group the marks are those of a limit of 100000, and both fetch limits are
// 200. The lenient case has leading blanks, a plus sign and trailing text around its numbers.
INSTANTIATE_TEST_SUITE_P(
    Settings, InitTest,
    ::testing::Values(
        InitCase{"GroupMissing",
                 {},
                 "CCorrelateBuff::Init, buff high water mark:80000, low water "
                 "mark:30000",
                 true,
                 200,
                 200},
        InitCase{"AllKeys",
                 {{"BuffCntLimit", "100"},
                  {"GetInBuffLimit", "7"},
                  {"GetOutBuffLimit", "3"}},
                 "CCorrelateBuff::Init, buff high water mark:80, low water "
                 "mark:30",
                 false,
                 7,
                 3},
        // Lenient reading; marks truncated toward zero (3703.5 -> 3703).
        InitCase{"LenientAndTruncated",
                 {{"BuffCntLimit", " +12345 records"},
                  {"GetInBuffLimit", "  25x"},
                  {"GetOutBuffLimit", "250"}},
                 "CCorrelateBuff::Init, buff high water mark:9876, low water "
                 "mark:3703",
                 false,
                 25,
                 250},
        // A key missing from a readable group is 0: fetches hand out nothing.
        InitCase{"KeysMissing",
                 {{"Unrelated", "1"}},
                 "CCorrelateBuff::Init, buff high water mark:0, low water "
                 "mark:0",
                 false,
                 0,
                 0}),
    [](const ::testing::TestParamInfo<InitCase>& i) {
      // GoogleTest builds the test name from this, so the names must be unique within the suite
      // and hold letters, digits or underscores.
      return std::string(i.param.name);
    });

TEST_F(CorrelateBuffTest, SecondInstanceRereadsSettingsAndClearsBlockedFlag) {
  SetSystem("BuffCntLimit", "100");
  CCorrelateBuff::Instance(0);
  // With a limit of 100 the high mark is 80, so 81 raises the alarm and sets the blocked flag that
  // the second instance must clear.
  CCorrelateBuff::CheckBuff(81);
  ASSERT_EQ(std::vector<int>{1}, OMCAlarmSender::instance()->history());

  SetSystem("BuffCntLimit", "1000");
  SetSystem("GetInBuffLimit", "2");
  CCorrelateBuff::Instance(1);
  CCorrelateBuff::CheckBuff(801);  // the new high mark, flag cleared
  // Two raises in a row without a clear between them: had the flag survived the creation of engine
  // 1, the second check would have sent nothing.
  EXPECT_EQ((std::vector<int>{1, 1}), OMCAlarmSender::instance()->history());

  // The fetch limit is class-wide: engine 0 sees the new one too.
  CCorrelateBuff* b0 = CCorrelateBuff::Instance(0);
  std::list<AlmRecordPtr> batch = Batch({1, 2, 3}), out;
  b0->AddInRecords(batch);
  b0->FetchInRecords(out);
  EXPECT_EQ(2u, out.size());
}

TEST_F(CorrelateBuffTest, DestroyDropsEveryBufferAndEndsTheStorm) {
  SetSystem("BuffCntLimit", "10");
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  AlmRecordPtr waiting = Rec(1), held = Rec(2), out = Rec(3);
  // With 20 more records behind it, the input buffer holds 21 and the output buffer later one,
  // which is above the limit of 10 and switches the storm on. One record is kept by name in each
  // of the three places Destroy must empty: input, held and output.
  std::list<AlmRecordPtr> batch{waiting};
  for (int i = 0; i < 20; ++i) batch.push_back(Rec(1));
  b->AddInRecords(batch);
  // Drops the list's own handles; otherwise the use counts below would stay above 1 even after the
  // buffers let go.
  batch.clear();
  b->AddCorrAlmCsn(2);
  ASSERT_TRUE(b->AddNoCorRecords(held));
  CCorrelateBuff::AddOutRecords({out});
  CCorrelateBuff::FreshBufferSize();
  ASSERT_EQ(Orvafm::STORM_ON, CCorrelateBuff::GetStormState());

  CCorrelateBuff::Destroy();
  // A count of 1 means that the local handle is the last one left, so the buffer has released the
  // record and not merely forgotten its size.
  EXPECT_EQ(1, waiting.use_count());
  EXPECT_EQ(1, held.use_count());
  EXPECT_EQ(1, out.use_count());
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
  EXPECT_EQ(Orvafm::STORM_NORMAL, CCorrelateBuff::GetStormState());
  EXPECT_EQ(0u, CCorrelateBuff::Instance(0)->GetInBuffSize());
}

// ------------------------------------------------------------ input buffer

TEST_F(CorrelateBuffTest, EmptyBatchIsANoOp) {
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  // Started after the buffer exists, because creating it writes a level 3 trace and the test
  // expects none from the empty batch.
  fmcc_test::TraceCapture cap;
  std::list<AlmRecordPtr> none;
  EXPECT_EQ(kResultOk, b->AddInRecords(none));
  EXPECT_EQ(0u, b->GetInBuffSize());
  EXPECT_TRUE(cap.Texts(3).empty());
}

TEST_F(CorrelateBuffTest, EmptyHandlesArePassedOver) {
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  fmcc_test::TraceCapture cap;
  // The batch still succeeds as a whole: the empty handle is counted in a trace and the record
  // behind it is stored. Offered alone outside correlation, an empty handle is refused, as the
  // last check shows.
  std::list<AlmRecordPtr> batch{AlmRecordPtr(), Rec(4)};
  EXPECT_EQ(kResultOk, b->AddInRecords(batch));
  EXPECT_EQ(1u, b->GetInBuffSize());
  EXPECT_TRUE(
      cap.Has(5, "CCorrelateBuff::AddInRecords, empty record handles:1"));
  EXPECT_EQ(kResultOk, CCorrelateBuff::AddOutRecords({AlmRecordPtr(), Rec(5)}));
  EXPECT_EQ((std::vector<long>{5}), Csns(DrainOut()));
  EXPECT_FALSE(b->AddNoCorRecords(AlmRecordPtr()));
}

TEST_F(CorrelateBuffTest, AppendsTracesAndSharesTheRecords) {
  CCorrelateBuff* b = Filled(3);
  fmcc_test::TraceCapture cap;
  std::list<AlmRecordPtr> batch = Batch({10, 11});
  EXPECT_EQ(kResultOk, b->AddInRecords(batch));
  // The trace gives the engine id, then the number appended and the number waiting afterwards: 2
  // added to the 3 already there makes 5.
  EXPECT_EQ(1, cap.Count(3, "AB@20IN@Cor@HM@0:2,5"));
  ASSERT_EQ(2u, batch.size());  // the caller keeps its records
  std::list<AlmRecordPtr> out;
  b->FetchInRecords(out);
  EXPECT_EQ((std::vector<long>{1, 2, 3, 10, 11}), Csns(out));
  // The fourth record fetched is the same object as the first of the caller's batch. Buffer and
  // caller share records, so a change made through one handle shows through the other.
  EXPECT_EQ(batch.front().get(), std::next(out.begin(), 3)->get());
}

TEST_F(CorrelateBuffTest, HandedOverBatchesMoveTheirRecords) {
  Set("/orva/ifms/omc/BufBlkAlarmId", "777");
  Set("/orva/ifms/omc/NeType", "1");
  CCorrelateBuff* b = Filled(2);
  fmcc_test::TraceCapture cap;
  std::list<AlmRecordPtr> batch = Batch({10, 11, 12});
  std::next(batch.begin())->reset();  // an empty handle is passed over
  EXPECT_EQ(kResultOk, b->AddInRecords(std::move(batch)));
  // The first number is the length of the batch with its empty handle, 3; the second is what
  // really waits, 2 from before plus 2 stored, 4.
  EXPECT_EQ(1, cap.Count(3, "AB@20IN@Cor@HM@0:3,4"));
  EXPECT_TRUE(
      cap.Has(5, "CCorrelateBuff::AddInRecords, empty record handles:1"));
  // Handing over moves the handles out but leaves the list nodes, so the list keeps its length and
  // must be refilled or checked for empty handles before use.
  ASSERT_EQ(3u, batch.size());
  for (const AlmRecordPtr& r : batch) EXPECT_FALSE(r);

  // The engine refills the same list and hands it on; the centre's own
  // alarm still overtakes what waits.
  b->FetchInRecords(batch);
  ASSERT_EQ((std::vector<long>{1, 2, 10, 12}), Csns(batch));
  // A count of 1 proves that the handles were moved all the way through the buffer and never
  // copied.
  for (const AlmRecordPtr& r : batch) EXPECT_EQ(1, r.use_count());
  // Together with the element type 1 that Rec sets, this id makes the last record match the
  // configured buffer alarm. It therefore leaves ahead of record 5, which was already waiting: 12,
  // 5, 1, 2, 10.
  batch.back()->setAlarmId(777);
  CCorrelateBuff::AddOutRecords({Rec(5)});
  EXPECT_EQ(kResultOk, CCorrelateBuff::AddOutRecords(std::move(batch)));
  EXPECT_EQ(1, cap.Count(3, "AB@21IN@Cor@HM@:4,5"));
  ASSERT_EQ(4u, batch.size());
  for (const AlmRecordPtr& r : batch) EXPECT_FALSE(r);
  const std::list<AlmRecordPtr> out = DrainOut();
  EXPECT_EQ((std::vector<long>{12, 5, 1, 2, 10}), Csns(out));
  for (const AlmRecordPtr& r : out) EXPECT_EQ(1, r.use_count());

  // With storage off nothing is taken.
  Set("/orva/ifms/correlation/IsSaveDB", "0");
  // The buffers are dropped and created anew after the setting has changed, so the rest runs with
  // storage off from the start.
  CCorrelateBuff::Destroy();
  CCorrelateBuff::Instance(0);
  std::list<AlmRecordPtr> dropped = Batch({20});
  CCorrelateBuff::AddOutRecords(std::move(dropped));
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
  // Unlike a normal hand-over, the caller's list still owns its record, so dropped output is not
  // consumed either.
  ASSERT_EQ(1u, dropped.size());
  EXPECT_EQ(20, dropped.front()->getCsn());
}

// A buffer state, a batch offered to it and the CSNs that must skip it. The test derives the kept
// records by removing the bypassed CSNs from the batch, so a CSN must not occur twice in one
// batch.
struct BypassCase {
  const char* name;
  unsigned filler;  // kind-1 records with CSN 1 leading the buffer
  std::vector<std::pair<signed char, long>> tail;  // (kind, CSN), oldest first
  long underCorrelation;                           // 0: none
  std::vector<long> batch;
  std::vector<long> bypassed;
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class BypassTest : public CorrelateBuffTest,
                   public ::testing::WithParamInterface<BypassCase> {};

// BuffCntLimit 100: more than 50 waiting records let new alarms skip
// correlation.
TEST_P(BypassTest, NewerRecordsSkipAnOverfullBuffer) {
  const BypassCase& c = GetParam();
  // Both forms: the batch shared with the caller, or handed over.
  for (bool handOver : {false, true}) {
    SCOPED_TRACE(handOver ? "handed over" : "shared");
    CCorrelateBuff::Destroy();
    SetSystem("BuffCntLimit", "100");
    // Both fetch limits lie far above the number of records in any case, so one input fetch
    // returns the old and the new records together.
    SetSystem("GetInBuffLimit", "1000");
    SetSystem("GetOutBuffLimit", "1000");
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    std::list<AlmRecordPtr> fill;
    for (unsigned i = 0; i < c.filler; ++i) fill.push_back(Rec(1));
    for (const auto& kc : c.tail) fill.push_back(Rec(kc.second, kc.first));
    b->AddInRecords(fill);
    // Guards the set-up: if the fill itself had bypassed, the waiting count and the bound would
    // not be those the case describes.
    ASSERT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
    // An alarm under correlation counts towards the bound like a waiting record, although it no
    // longer stands in the buffer.
    if (c.underCorrelation != 0) b->AddCorrAlmCsn(c.underCorrelation);

    const unsigned waiting = b->GetInBuffSize();
    std::list<AlmRecordPtr> batch = Batch(c.batch);
    EXPECT_EQ(kResultOk, handOver ? b->AddInRecords(std::move(batch))
                                  : b->AddInRecords(batch));

    std::vector<long> kept;
    for (long csn : c.batch) {
      if (std::find(c.bypassed.begin(), c.bypassed.end(), csn) ==
          c.bypassed.end())
        kept.push_back(csn);
    }
    const std::list<AlmRecordPtr> bypassed = DrainOut();
    EXPECT_EQ(c.bypassed, Csns(bypassed));
    // The caller's list lost the bypassed ones; what it keeps is shared,
    // or left as empty handles when it was handed over.
    if (handOver) {
      // Bypassed records lose their list nodes in both forms. Kept ones differ: a shared list
      // still has its handles, while a handed-over list has an empty one for each.
      EXPECT_EQ(kept.size(), batch.size());
      for (const AlmRecordPtr& r : batch) EXPECT_FALSE(r);
      for (const AlmRecordPtr& r : bypassed) EXPECT_EQ(1, r.use_count());
    } else {
      EXPECT_EQ(kept, Csns(batch));
    }
    std::list<AlmRecordPtr> in;
    b->FetchInRecords(in);
    ASSERT_EQ(waiting + kept.size(), in.size());
    std::list<AlmRecordPtr> appended;
    // Cuts the fetched list after the records that waited before, so that the new ones can be
    // checked for order and ownership on their own.
    appended.splice(appended.end(), in, std::next(in.begin(), waiting),
                    in.end());
    EXPECT_EQ(kept, Csns(appended));
    // Shared records have two owners now, the caller's batch and this list; handed-over ones have
    // one.
    for (const AlmRecordPtr& r : appended)
      EXPECT_EQ(handOver ? 1 : 2, r.use_count());
  }
}

// The bound is the largest of the last record's CSN, that of the first other kind found walking
// backwards, and the highest CSN under correlation; records above it bypass, an equal one stays.
// With 51 waiting and bound 51, the batch 40, 60, 51, 70 loses 60 and 70. In
// WalkStopsAtFirstOtherKind the last record gives 7 and the walk stops at 20, so the 60 further
// ahead does not count and 21 already bypasses.
INSTANTIATE_TEST_SUITE_P(
    Boundary, BypassTest,
    ::testing::Values(
        BypassCase{"AtTheMarkAppendsWhole", 49, {{1, 50}}, 0, {40, 60}, {}},
        BypassCase{"OneOverBypassesNewer",
                   50,
                   {{1, 51}},
                   0,
                   {40, 60, 51, 70},
                   {60, 70}},
        // The last record counts whatever its kind; the walk then passes
        // kinds 2, 9 and 20 and takes the first other record.
        BypassCase{"TrailingKindsPassedOver",
                   47,
                   {{1, 30}, {2, 80}, {9, 90}, {20, 10}},
                   0,
                   {20, 31, 85},
                   {31, 85}},
        BypassCase{"LastRecordAlwaysCounts",
                   50,
                   {{1, 30}, {2, 95}},
                   0,
                   {50, 96},
                   {96}},
        BypassCase{"WalkStopsAtFirstOtherKind",
                   47,
                   {{1, 60}, {1, 20}, {9, 5}, {2, 7}},
                   0,
                   {21, 61},
                   {21, 61}},
        BypassCase{"OnlyTrailingKinds",
                   0,
                   std::vector<std::pair<signed char, long>>(51, {9, 12}),
                   0,
                   {12, 13},
                   {13}},
        BypassCase{"UnderCorrelationRaisesTheBound",
                   50,
                   {{1, 51}},
                   200,
                   {150, 201},
                   {201}},
        BypassCase{"NothingNewer", 50, {{1, 51}}, 0, {3, 51}, {}}),
    [](const ::testing::TestParamInfo<BypassCase>& i) {
      return std::string(i.param.name);
    });

// The bound of the bypass follows the buffer as batches arrive and fetches
// take records from its front: the last record of a kind that opens or
// changes an alarm may stand in an earlier batch, or be gone already.
struct BypassHistoryCase {
  // A sequence of batches, an optional fetch and then the batch under test. Batch boundaries
  // matter here, hence the nested vectors: the bound must come out the same wherever the boundary
  // falls.
  const char* name;
  // Batches appended, oldest first, each of (kind, CSN).
  std::vector<std::vector<std::pair<signed char, long>>> before;
  unsigned fetched;  // then taken from the front (0: no fetch)
  std::vector<long> batch;
  std::vector<long> bypassed;
};

void PrintTo(const BypassHistoryCase& c, std::ostream* os) { *os << c.name; }

class BypassHistoryTest
    : public CorrelateBuffTest,
      public ::testing::WithParamInterface<BypassHistoryCase> {};

std::vector<std::pair<signed char, long>> Repeat(
    std::pair<signed char, long> kc, size_t n) {
  return std::vector<std::pair<signed char, long>>(n, kc);
}

// Strings several runs together into one batch, so a case can place a single record before,
// between or after long runs.
std::vector<std::pair<signed char, long>> Join(
    std::initializer_list<std::vector<std::pair<signed char, long>>> parts) {
  std::vector<std::pair<signed char, long>> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_P(BypassHistoryTest, BoundFollowsArrivalsAndFetches) {
  const BypassHistoryCase& c = GetParam();
  SetSystem("BuffCntLimit", "100");
  // The limit equals the number to be taken, so one fetch removes exactly that many from the
  // front. Cases without a fetch get 1, which is then not used.
  SetSystem("GetInBuffLimit", std::to_string(c.fetched > 0 ? c.fetched : 1));
  SetSystem("GetOutBuffLimit", "1000");
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  for (const auto& batch : c.before) {
    std::list<AlmRecordPtr> records;
    for (const auto& kc : batch) records.push_back(Rec(kc.second, kc.first));
    b->AddInRecords(std::move(records));
  }
  // None of the preparing batches may bypass. The first meets an empty buffer; the clear of 60
  // arrives with 52 waiting, but lies below the bound of 70 and is appended.
  ASSERT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
  if (c.fetched > 0) {
    std::list<AlmRecordPtr> in;
    b->FetchInRecords(in);
    ASSERT_EQ(c.fetched, in.size());
  }
  std::list<AlmRecordPtr> batch = Batch(c.batch);
  b->AddInRecords(batch);
  EXPECT_EQ(c.bypassed, Csns(DrainOut()));
}

// In the first case 61 records less one leave 60, still above 50, with bound 5. In the second the
// walk from 60 goes back into the earlier batch to 70, so 65 stays and 75 bypasses. In the third
// 62 less one leave 61; the walk passes the trailing run of 5s and stops at 40, so 39 stays and 41
// bypasses.
INSTANTIATE_TEST_SUITE_P(
    History, BypassHistoryTest,
    ::testing::Values(
        // The alarm 90 was fetched: only trailing kinds wait, the last of
        // them (5) is the bound.
        BypassHistoryCase{"OpeningRecordFetched",
                          {Join({{{1, 90}}, Repeat({9, 5}, 60)})},
                          1,
                          {6, 91},
                          {6, 91}},
        // 70 came in the batch before the clear of 60.
        BypassHistoryCase{"OpeningRecordOfAnEarlierBatch",
                          {Join({Repeat({1, 1}, 51), {{1, 70}}}), {{9, 60}}},
                          0,
                          {65, 75},
                          {75}},
        // The fetch takes 90; 40 still waits behind it.
        BypassHistoryCase{
            "FetchLeavesALaterOpeningRecord",
            {Join(
                {{{1, 90}}, Repeat({9, 5}, 55), {{1, 40}}, Repeat({2, 5}, 5)})},
            1,
            {39, 41},
            {41}}),
    [](const ::testing::TestParamInfo<BypassHistoryCase>& i) {
      return std::string(i.param.name);
    });

TEST_F(CorrelateBuffTest, BypassTraces) {
  SetSystem("BuffCntLimit", "100");
  // The buffer holds CSNs 1 to 51, one more than half the limit, and its last record makes the
  // bound 51. Of the next batch 60, 70 and 80 bypass while 40 and 51 stay, so the traces show 3
  // bypassed, 2 - 3 = -1, and finally 51 + 2 = 53 waiting.
  CCorrelateBuff* b = Filled(51);
  b->setEngineID(4);  // the traces name the engine id
  fmcc_test::TraceCapture cap;
  std::list<AlmRecordPtr> batch = Batch({40, 60, 51, 70, 80});
  b->AddInRecords(batch);
  // Bypassed, left minus bypassed, waiting before, the bound.
  EXPECT_EQ(1, cap.Count(3, "AB@20IN@Cor@HM@4:big 3,-1,51,51"));
  EXPECT_EQ(1, cap.Count(3, "AB@21IN@Cor@HM@:3,3"));
  EXPECT_EQ(1, cap.Count(3, "AB@20IN@Cor@HM@4:2,53"));
}

TEST_F(CorrelateBuffTest, FetchHandsOutTheOldestUpToTheLimit) {
  CCorrelateBuff* b = Filled(250);
  std::list<AlmRecordPtr> out{Rec(999)};  // emptied first
  b->FetchInRecords(out);
  ASSERT_EQ(200u, out.size());
  EXPECT_EQ(1, out.front()->getCsn());
  EXPECT_EQ(200, out.back()->getCsn());
  // The rest is smaller than the limit of 200 and is handed out at once; a fetch does not wait for
  // a full batch.
  b->FetchInRecords(out);
  ASSERT_EQ(50u, out.size());
  EXPECT_EQ(201, out.front()->getCsn());
  EXPECT_EQ(0u, b->GetInBuffSize());
}

// Both fetches fill the caller's list in place: whatever it held before,
// longer or shorter than what is handed out, is let go, and the list holds
// exactly the records taken.
TEST_F(CorrelateBuffTest, FetchesReplaceWhatTheListHeld) {
  struct Case {
    bool output;
    unsigned held;     // records in the caller's list before the fetch
    unsigned waiting;  // records in the buffer
  };
  // The lists held before are empty, shorter, equal and longer than what is handed out, for both
  // buffers. Where 250 or 1200 records wait, the default limit of 200 cuts the result, so a held
  // list of 250 also has to shrink.
  const Case cases[] = {
      {false, 0, 3},     {false, 2, 3}, {false, 3, 3}, {false, 5, 3},
      {false, 250, 250}, {true, 0, 3},  {true, 5, 3},  {true, 250, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output ? "output" : "input") + " held " +
                 std::to_string(c.held) + " waiting " +
                 std::to_string(c.waiting));
    CCorrelateBuff::Destroy();
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    std::vector<AlmRecordPtr> old;
    std::list<AlmRecordPtr> list;
    for (unsigned i = 0; i < c.held; ++i) {
      // Negative CSNs cannot be mistaken for the waiting records, which count from 1. The second
      // handle in old makes a release visible as a use count falling back to 1.
      old.push_back(Rec(-1 - static_cast<long>(i)));
      list.push_back(old.back());
    }
    std::list<AlmRecordPtr> batch;
    for (unsigned i = 1; i <= c.waiting; ++i) batch.push_back(Rec(i));
    if (c.output) {
      CCorrelateBuff::AddOutRecords(batch);
      CCorrelateBuff::FetchOutRecords(list, true);
    } else {
      b->AddInRecords(batch);
      // Needed for the count of 1 checked on input records below. The output branch keeps its
      // batch alive, so that check is skipped there.
      batch.clear();
      b->FetchInRecords(list);
    }
    const unsigned taken = std::min(c.waiting, 200u);
    std::vector<long> expected;
    for (unsigned i = 1; i <= taken; ++i) expected.push_back(i);
    EXPECT_EQ(expected, Csns(list));
    for (const AlmRecordPtr& r : old) EXPECT_EQ(1, r.use_count());
    if (!c.output) {
      for (const AlmRecordPtr& r : list) EXPECT_EQ(1, r.use_count());
    }
  }
}

// A waiting engine does not keep the records of its last batch alive.
TEST_F(CorrelateBuffTest, FetchInLetsTheOldRecordsGoBeforeItWaits) {
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  AlmRecordPtr old = Rec(1);
  // Together with the local handle this makes three owners. The fetch has to drop both of the
  // list's handles while it is still blocked, which is why the count is checked before the
  // wake-up.
  std::list<AlmRecordPtr> out{old, old};
  Background fetch([&] { b->FetchInRecords(out); });
  ASSERT_TRUE(fetch.Entered());
  EXPECT_TRUE(Eventually([&] { return old.use_count() == 1; }));
  EXPECT_FALSE(fetch.Done());
  EXPECT_TRUE(fetch.EndWith([&] { b->WakeUpInThread(); }));
  EXPECT_TRUE(out.empty());
}

TEST_F(CorrelateBuffTest, FetchOnEmptyBufferWithExitFlagReturnsAtOnce) {
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  b->setExitFlag(true);
  EXPECT_TRUE(b->getExitFlag());
  std::list<AlmRecordPtr> out{Rec(1)};
  // Called on the test's own thread: if the exit flag did not prevent the wait, nothing would be
  // left to wake it.
  EXPECT_EQ(kResultOk, b->FetchInRecords(out));
  EXPECT_TRUE(out.empty());
  b->setExitFlag(false);
  EXPECT_FALSE(b->getExitFlag());
}

TEST_F(CorrelateBuffTest, FetchInWaitEndsByWakeUpBatchOrExit) {
  struct Case {
    const char* name;
    std::function<void(CCorrelateBuff*)> end;
    std::vector<long> expected;
  };
  const Case cases[] = {
      {"WakeUp", [](CCorrelateBuff* b) { b->WakeUpInThread(); }, {}},
      {"Batch",
       [](CCorrelateBuff* b) {
         auto batch = Batch({7, 8});
         b->AddInRecords(batch);
       },
       {7, 8}},
      {"ExitFlagAndWakeUp",
       [](CCorrelateBuff* b) {
         b->setExitFlag(true);
         b->WakeUpInThread();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCorrelateBuff::Destroy();
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    // The record put in beforehand shows that a fetch ended without records still empties the
    // list.
    std::list<AlmRecordPtr> out{Rec(1)};
    bool ended;
    {
      // The inner scope joins the thread before the list is read, and the result of EndWith is
      // asserted after the join.
      Background fetch([&] { b->FetchInRecords(out); });
      ASSERT_TRUE(fetch.Entered());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(fetch.Done()) << "returned without records or a wake-up";
      // The case's own action runs once, because repeating it could queue 7 and 8 a second time;
      // later rounds merely wake the fetch.
      bool first = true;
      ended = fetch.EndWith([&] {
        if (first)
          c.end(b);
        else
          b->WakeUpInThread();  // a batch may land before the wait
        first = false;
      });
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.expected, Csns(out));
  }
}

// ------------------------------------------------------------ output buffer

TEST_F(CorrelateBuffTest, OutputThresholdAndForce) {
  struct Case {
    unsigned waiting;
    bool force;
    size_t handedOut;  // npos: `out` untouched
  };
  const size_t kUntouched = static_cast<size_t>(-1);
  // The threshold applies to unforced fetches: 999 waiting hand out nothing and 1000 hand out 200,
  // the fetch limit. A forced fetch ignores the threshold but not the limit, so 999 also give 200
  // and 150 give all of theirs.
  const Case cases[] = {
      {999, false, kUntouched},
      {1000, false, 200},
      {999, true, 200},
      {150, true, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.waiting) + (c.force ? " forced" : ""));
    CCorrelateBuff::Destroy();
    CCorrelateBuff::Instance(0);
    AddOut(c.waiting);
    // A marker that tells an untouched list from an emptied one: it must survive a refused fetch
    // and be gone after a successful one.
    std::list<AlmRecordPtr> out{Rec(-1)};
    EXPECT_EQ(kResultOk, CCorrelateBuff::FetchOutRecords(out, c.force));
    if (c.handedOut == kUntouched) {
      EXPECT_EQ((std::vector<long>{-1}), Csns(out));
      EXPECT_EQ(c.waiting, CCorrelateBuff::GetOutBuffSize());
    } else {
      ASSERT_EQ(c.handedOut, out.size());
      EXPECT_EQ(1, out.front()->getCsn());  // oldest first
      EXPECT_EQ(static_cast<long>(c.handedOut), out.back()->getCsn());
      EXPECT_EQ(c.waiting - c.handedOut, CCorrelateBuff::GetOutBuffSize());
    }
  }
}

TEST_F(CorrelateBuffTest, ForcedFetchWaitsUntilRecordsOrWakeUp) {
  struct Case {
    const char* name;
    std::function<void(CCorrelateBuff*)> end;
    std::vector<long> expected;
  };
  const Case cases[] = {
      {"WakeUp", [](CCorrelateBuff* b) { b->WakeUpOutThread(); }, {}},
      {"Records",
       [](CCorrelateBuff*) { CCorrelateBuff::AddOutRecords({Rec(5)}); },
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCorrelateBuff::Destroy();
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    std::list<AlmRecordPtr> out;
    bool ended;
    {
      Background fetch([&] { CCorrelateBuff::FetchOutRecords(out, true); });
      ASSERT_TRUE(fetch.Entered());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(fetch.Done());
      // As in the input test, the record is added once, so that exactly one can arrive; repeated
      // wake-ups cover a first one that came before the wait.
      bool first = true;
      ended = fetch.EndWith([&] {
        if (first)
          c.end(b);
        else
          b->WakeUpOutThread();
        first = false;
      });
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.expected, Csns(out));
  }
}

TEST_F(CorrelateBuffTest, ForcedFetchDoesNotWaitWhenEveryEngineExits) {
  // The fetch asks whether both configured engines have ended, so the number is set to the two
  // this test creates.
  Set("/orva/ifms/correlation/EngineNum", "2");
  CCorrelateBuff* b0 = CCorrelateBuff::Instance(0);
  CCorrelateBuff* b1 = CCorrelateBuff::Instance(1);
  b0->setExitFlag(true);
  b1->setExitFlag(true);
  std::list<AlmRecordPtr> out{Rec(1)};
  // Runs on the test's own thread and would block for good if an empty output buffer still made it
  // wait with both exit flags set.
  EXPECT_EQ(kResultOk, CCorrelateBuff::FetchOutRecords(out, true));
  EXPECT_TRUE(out.empty());

  // One engine still running: the fetch waits for it.
  b1->setExitFlag(false);
  {
    Background fetch([&] { CCorrelateBuff::FetchOutRecords(out, true); });
    ASSERT_TRUE(fetch.Entered());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fetch.Done());
    EXPECT_TRUE(fetch.EndWith([&] {
      // The flag comes before the wake-up, so a fetch that has not begun to wait finds both
      // engines ended and returns by itself.
      b1->setExitFlag(true);
      b1->WakeUpOutThread();
    }));
  }
}

TEST_F(CorrelateBuffTest, ForcedFetchWaitsForAnEngineWithoutBuffer) {
  Set("/orva/ifms/correlation/EngineNum", "2");
  CCorrelateBuff* b0 = CCorrelateBuff::Instance(0);  // engine 1 not yet
  // The one existing engine has ended, yet the fetch must still wait: a configured engine without
  // a buffer counts as one that may yet deliver records.
  b0->setExitFlag(true);
  std::list<AlmRecordPtr> out;
  Background fetch([&] { CCorrelateBuff::FetchOutRecords(out, true); });
  ASSERT_TRUE(fetch.Entered());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fetch.Done());
  EXPECT_TRUE(fetch.EndWith([&] { b0->WakeUpOutThread(); }));
}

TEST_F(CorrelateBuffTest, StorageOffDropsOutputRecords) {
  Set("/orva/ifms/correlation/IsSaveDB", "0");
  SetSystem("BuffCntLimit", "100");
  // Records can enter the output buffer directly, by the release of held ones or by bypass, and
  // the test tries all three. The 51 waiting records, more than half of 100, prepare the third.
  CCorrelateBuff* b = Filled(51);
  CCorrelateBuff::AddOutRecords({Rec(1), Rec(2)});
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());

  b->AddCorrAlmCsn(3);
  // Holding works as usual with storage off; the record is dropped on release, not when it is
  // offered.
  ASSERT_TRUE(b->AddNoCorRecords(Rec(3)));
  b->DelCorrAlmCsn(3);
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());

  std::list<AlmRecordPtr> batch = Batch({100});  // would bypass
  b->AddInRecords(batch);
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
}

TEST_F(CorrelateBuffTest, BufferAlarmOfTheCentreOvertakesInBatchOrder) {
  Set("/orva/ifms/omc/BufBlkAlarmId", "777");
  Set("/orva/ifms/omc/NeType", "5");
  CCorrelateBuff::Instance(0);
  // All of these records have CSN 1, so the tag alone identifies them in the expected order.
  auto alarm = [](long tag, long alarmId, long neType) {
    AlmRecordPtr r = Rec(1, 1, tag);
    r->setAlarmId(alarmId);
    r->setNeType(neType);
    return r;
  };
  CCorrelateBuff::AddOutRecords({alarm(1, 0, 5), alarm(2, 0, 5)});
  fmcc_test::TraceCapture cap;
  CCorrelateBuff::AddOutRecords({alarm(3, 0, 5), alarm(4, 777, 5),
                                 alarm(5, 0, 5), alarm(6, 777, 3),
                                 alarm(7, 777, 5)});
  EXPECT_EQ(1, cap.Count(3, "AB@21IN@Cor@HM@:5,7"));
  // 4 and 7 are the centre's own alarm (its id and its type); 6 only has the
  // id.
  EXPECT_EQ((std::vector<long>{4, 7, 1, 2, 3, 5, 6}), Tags(DrainOut()));

  // A new id or type counts from the next batch on, in the same thread.
  Set("/orva/ifms/omc/BufBlkAlarmId", "778");
  CCorrelateBuff::AddOutRecords({alarm(8, 0, 5), alarm(9, 777, 5)});
  CCorrelateBuff::AddOutRecords({alarm(10, 778, 5)});
  Set("/orva/ifms/omc/NeType", "3");
  CCorrelateBuff::AddOutRecords({alarm(11, 778, 5), alarm(12, 778, 3)});
  // 8 and 9 queue normally since 777 no longer matches, and 10 goes in front of them. Once the
  // type is 3, record 11 joins the end although its id matches, and 12 goes to the front: 12, 10,
  // 8, 9, 11.
  EXPECT_EQ((std::vector<long>{12, 10, 8, 9, 11}), Tags(DrainOut()));
}

// ------------------------------------------------------------ storm control

TEST_F(CorrelateBuffTest, BufferAlarmRaisedAndClearedOncePerCrossing) {
  SetSystem("BuffCntLimit", "100");  // marks 80 and 30
  CCorrelateBuff::Instance(0);
  fmcc_test::TraceCapture cap;
  struct Step {
    unsigned long total;
    std::vector<int> history;
  };
  // In the history 1 is a raise and 2 a clear. Both marks are exclusive: 80 does not raise and 81
  // does, 30 does not clear and 29 does. Between the marks, or on a repeated crossing in the same
  // direction, nothing is sent. The steps build on each other, so their order matters.
  const Step steps[] = {
      {80, {}},        {81, {1}},          {100, {1}},  {50, {1}},
      {30, {1}},       {29, {1, 2}},       {0, {1, 2}}, {81, {1, 2, 1}},
      {30, {1, 2, 1}}, {10, {1, 2, 1, 2}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.total);
    CCorrelateBuff::CheckBuff(s.total);
    EXPECT_EQ(s.history, OMCAlarmSender::instance()->history());
  }
  // Two traces for the two times that 81 raised the alarm; the step to 100 writes none because the
  // alarm already stands.
  EXPECT_EQ(2, cap.Count(3,
                         "CCorrelateBuff::CheckBuff, buff size:81, reach "
                         "high limit:80"));
  EXPECT_EQ(1, cap.Count(3,
                         "CCorrelateBuff::CheckBuff, buff size:29, reach "
                         "low limit:30"));
  EXPECT_EQ(1, cap.Count(3,
                         "CCorrelateBuff::CheckBuff, buff size:10, reach "
                         "low limit:30"));
}

TEST_F(CorrelateBuffTest, StormStateTable) {
  SetSystem("BuffCntLimit", "100");
  CCorrelateBuff::Instance(0);
  struct Step {
    unsigned long total;
    StormState state;
  };
  // The state depends on the one before, so the steps form one run. A total above the limit of 100
  // starts the storm and one below 50 begins its end. The ending state lasts a single call: the
  // next one gives normal, even at 100, or starts the storm again at 101.
  const Step steps[] = {
      {100, Orvafm::STORM_NORMAL}, {101, Orvafm::STORM_ON},
      {100, Orvafm::STORM_ON},     {50, Orvafm::STORM_ON},
      {49, Orvafm::STORM_ENDING},  {49, Orvafm::STORM_NORMAL},
      {101, Orvafm::STORM_ON},     {0, Orvafm::STORM_ENDING},
      {101, Orvafm::STORM_ON},     {101, Orvafm::STORM_ON},
      {0, Orvafm::STORM_ENDING},   {100, Orvafm::STORM_NORMAL},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.total);
    EXPECT_EQ(s.state, CCorrelateBuff::SetStormState(s.total));
  }
}

TEST_F(CorrelateBuffTest, FreshBufferSizeAddsUpAllBuffers) {
  Set("/orva/ifms/correlation/EngineNum", "3");
  // Keeps half the limit at 50000, far above the records used, so nothing bypasses and the sums
  // stay as filled in.
  SetSystem("BuffCntLimit", "100000");
  CCorrelateBuff* b0 = Filled(1000);
  std::list<AlmRecordPtr> batch;
  for (int i = 0; i < 200; ++i) batch.push_back(Rec(i));
  CCorrelateBuff::Instance(1)->AddInRecords(batch);
  AddOut(30);
  fmcc_test::TraceCapture cap;
  EXPECT_EQ(kResultOk, CCorrelateBuff::FreshBufferSize());
  // The input buffers hold 1000 and 200, the output buffer 30, which gives 1230 in total; the last
  // number is the state, 1 for normal.
  EXPECT_EQ(1, cap.Count(3,
                         "HM@FreshBufferSize:In/Out/Total/State:"
                         "1200/30/1230/1"));
  // Engine 2 had no buffer yet: adding up created it.
  EXPECT_EQ(1, cap.Count(3,
                         "CCorrelateBuff::Init, buff high water "
                         "mark:80000, low water mark:30000"));
  EXPECT_EQ(Orvafm::STORM_NORMAL, CCorrelateBuff::GetStormState());
  EXPECT_EQ(1000u, b0->GetInBuffSize());  // adding up moves nothing
}

TEST_F(CorrelateBuffTest, FreshBufferSizeDrivesStormAndAlarm) {
  SetSystem("BuffCntLimit", "100");
  // Lets one fetch empty the whole buffer, so that the next total is 0.
  SetSystem("GetInBuffLimit", "1000");
  CCorrelateBuff* b = Filled(101);
  fmcc_test::TraceCapture cap;
  // A total of 101 passes both limits at once: above 100 it starts the storm, and above the high
  // mark of 80 it raises the alarm.
  CCorrelateBuff::FreshBufferSize();
  EXPECT_EQ(1, cap.Count(3,
                         "HM@FreshBufferSize:In/Out/Total/State:"
                         "101/0/101/2"));
  EXPECT_EQ(Orvafm::STORM_ON, CCorrelateBuff::GetStormState());
  EXPECT_EQ(std::vector<int>{1}, OMCAlarmSender::instance()->history());

  std::list<AlmRecordPtr> out;
  b->FetchInRecords(out);
  cap.Clear();
  CCorrelateBuff::FreshBufferSize();  // total 0: no trace, alarm cleared
  EXPECT_FALSE(cap.Has(3, "HM@FreshBufferSize"));
  EXPECT_EQ(Orvafm::STORM_ENDING, CCorrelateBuff::GetStormState());
  EXPECT_EQ((std::vector<int>{1, 2}), OMCAlarmSender::instance()->history());
  // The total is still 0, but a second round is needed to leave the ending state. The alarm is not
  // cleared again, since its flag is already down.
  CCorrelateBuff::FreshBufferSize();
  EXPECT_EQ(Orvafm::STORM_NORMAL, CCorrelateBuff::GetStormState());
}

// -------------------------------------------------- alarms under correlation

TEST_F(CorrelateBuffTest, HeldRecordsReleasedInArrivalOrder) {
  CCorrelateBuff* b = CCorrelateBuff::Instance(0);
  b->AddCorrAlmCsn(7);
  // Adding twice does not count twice: the single removal below releases both held records and
  // ends the correlation.
  b->AddCorrAlmCsn(7);  // already there
  EXPECT_TRUE(b->AddNoCorRecords(Rec(7, 1, 1)));
  // Refused because 9 is not under correlation. The record is not stored anywhere, so a caller
  // that gets false has to pass it on itself.
  EXPECT_FALSE(b->AddNoCorRecords(Rec(9, 1, 2)));
  EXPECT_TRUE(b->AddNoCorRecords(Rec(7, 1, 3)));
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());

  b->DelCorrAlmCsn(8);  // never added
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
  b->DelCorrAlmCsn(7);
  EXPECT_EQ((std::vector<long>{1, 3}), Tags(DrainOut()));
  b->DelCorrAlmCsn(7);
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
  EXPECT_FALSE(b->AddNoCorRecords(Rec(7)));  // no longer under correlation
}

TEST_F(CorrelateBuffTest, HeldRecordsBelongToTheirEngine) {
  CCorrelateBuff* b0 = CCorrelateBuff::Instance(0);
  CCorrelateBuff* b1 = CCorrelateBuff::Instance(1);
  b0->AddCorrAlmCsn(7);
  // Each buffer knows its own alarms alone, so a record has to be offered to the engine that
  // correlates its alarm, and removing the CSN from another engine releases nothing.
  EXPECT_FALSE(b1->AddNoCorRecords(Rec(7)));
  EXPECT_EQ(0, b1->getMaxCsn());
  ASSERT_TRUE(b0->AddNoCorRecords(Rec(7)));
  b1->DelCorrAlmCsn(7);
  EXPECT_EQ(0u, CCorrelateBuff::GetOutBuffSize());
}

TEST_F(CorrelateBuffTest, MaxCsnUnderCorrelation) {
  // An empty set yields 0, but 0 is no lower limit: with -5 alone the result is -5. Zero therefore
  // does not prove that nothing is under correlation once negative CSNs are in use. The last case
  // uses the largest signed 32-bit value.
  const std::vector<std::pair<std::vector<long>, long>> cases = {
      {{}, 0}, {{-5}, -5}, {{-5, 3, -9}, 3}, {{4, 2147483647L}, 2147483647L}};
  for (const auto& c : cases) {
    CCorrelateBuff::Destroy();
    CCorrelateBuff* b = CCorrelateBuff::Instance(0);
    for (long csn : c.first) b->AddCorrAlmCsn(csn);
    EXPECT_EQ(c.second, b->getMaxCsn());
  }
}

}  // namespace
