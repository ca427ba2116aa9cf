// The correlation buffers: one input buffer per correlation engine, one
// output buffer shared by all engines, storm control with the buffer-blocked
// alarm, and per-engine tracking of the alarms under correlation with the
// records held back for them.
//
// Road of a record: a receiver hands a batch to AddInRecords of the engine it
// feeds; the engine's thread takes bounded batches with FetchInRecords,
// correlates them and hands its results to AddOutRecords; the output thread
// takes them with FetchOutRecords. A timer calls FreshBufferSize, which
// derives the storm state from the total of all buffers and raises or clears
// the buffer-blocked alarm.
//
// The library starts no thread; a host runs them:
//   - receivers call Instance(e)->AddInRecords(batch) for the engine they
//     feed (the moving form when done with the batch); a record of an alarm
//     outside correlation is offered with AddNoCorRecords(rec), and when
//     that returns false the receiver passes it on itself (for example with
//     AddOutRecords({rec}));
//   - one thread per engine loops on FetchInRecords(out); for each alarm it
//     correlates it calls AddCorrAlmCsn(csn), hands the results to
//     AddOutRecords, then DelCorrAlmCsn(csn); it stops when a fetch returns
//     nothing and getExitFlag() is set;
//   - the output thread loops on FetchOutRecords(out, force);
//   - a timer calls FreshBufferSize() periodically (e.g. every second).
// Shutdown: stop the receivers; for every engine setExitFlag(true), then
// WakeUpInThread(); join the engine threads; WakeUpOutThread() and let the
// output thread drain the output buffer; stop the timer; then Destroy().
//
// Settings besides those Instance() reads: "/orva/ifms/correlation/
// EngineNum" (the configured engines), ".../correlation/IsSaveDB" (read at
// creation; 0 drops all output), and the management centre's own
// buffer-blocked alarm, told by its alarm id (OMCAlarmSender, setting
// "/orva/ifms/omc/BufBlkAlarmId") and "/orva/ifms/omc/NeType". The alarm is
// raised above 80 % of BuffCntLimit and cleared below 30 %; new alarms
// bypass an input buffer holding more than 50 %.
//
// Thread-safe: every operation may be called from any thread, except that an
// instance must not be destroyed (Destroy) while another thread uses it.
//
// Lock order (a thread holding one lock only takes those to its right):
//   m_TotalBuffSizeMutex -> m_mtxInst -> m_inMutex -> m_noCorMutex ->
//   m_outMutex -> exit mutex, and m_TotalBuffSizeMutex -> m_mtxInst ->
//   m_BuffFlagMutex. Under these locks the buffers call only the host's
//   trace, settings and management-centre sender, none of which calls back.
#ifndef FM_CORRELATE_COMMON_CORRELATE_BUFF_H_
#define FM_CORRELATE_COMMON_CORRELATE_BUFF_H_

#include <ace/Condition_Thread_Mutex.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>

#include "fm_correlate_common/export.h"
#include "fmhost/alm_record.h"
#include "fmhost/lock.h"

namespace Orvafm {

enum StormState {
  STORM_NORMAL = 1,  // no storm
  STORM_ON = 2,      // the total of all buffers exceeds the buffer limit
  STORM_ENDING = 3,  // a storm has just ended; reported once
};

class FMCC_EXPORT CCorrelateBuff {
 public:
  // ---- instances ----

  // The buffer of engine `engineId` (0 to 4), created on first use; creation
  // reads the settings group "/orva/ifms/system" (BuffCntLimit,
  // GetInBuffLimit, GetOutBuffLimit; defaults 100000, 200, 200 when the group
  // is missing, 0 for a key missing from the group), sets the class-wide
  // limits and water marks from it and clears the buffer-blocked flag.
  // Returns null, traced at level 5, for any other engine number. The
  // instance belongs to the class; callers never delete it.
  static CCorrelateBuff* Instance(long engineId);

  // Destroys every instance. Destroying an instance drops the records of its
  // input buffer, its held records and the records of the output buffer.
  // Afterwards the storm state is STORM_NORMAL again. REQUIRES: no other
  // thread uses an instance.
  static void Destroy();

  // ---- input buffer (one per engine) ----

  // Appends the batch to the input buffer and wakes the engine's thread. While
  // more records wait than half the buffer limit, the records of the batch that
  // are newer than every record waiting (and than every alarm under
  // correlation) skip correlation: they are taken out of `records` and go to
  // the output buffer. `records` keeps the others, which the buffer now shares.
  // Empty handles are passed over. Returns kResultOk (33000).
  int AddInRecords(std::list<AlmRecordPtr>& records);
  // The same for a batch the caller hands over: its handles are moved into
  // the buffer instead of shared, which spares each record two reference
  // count changes. Afterwards `records` holds the records that did not skip
  // correlation as empty handles (its nodes can be refilled for the next
  // batch, or cleared).
  int AddInRecords(std::list<AlmRecordPtr>&& records);

  // Empties `out` and moves the oldest records, at most GetInBuffLimit of them,
  // into it. Waits once while the buffer is empty and the exit flag is not set:
  // until a batch arrives or WakeUpInThread is called. Returns
  // kResultOk (33000).
  int FetchInRecords(std::list<AlmRecordPtr>& out);

  // Wakes a thread waiting in FetchInRecords. Returns kResultOk (33000).
  int WakeUpInThread();

  // The exit flag: set when the engine's thread is to stop. Setting it wakes
  // nobody; call WakeUpInThread (and WakeUpOutThread) after it.
  void setExitFlag(bool flag);
  bool getExitFlag();

  unsigned GetInBuffSize();
  // Sum of GetInBuffSize over the configured engines; creates the instances
  // that do not exist yet.
  static unsigned GetTotalInBuffSize();

  // Without a lock: set it before other threads use the instance.
  long getEngineID() const { return m_nEngineId; }
  void setEngineID(long engineId) {
    m_nEngineId = static_cast<int32_t>(engineId);
  }

  // ---- output buffer (shared by all engines) ----

  // Appends the records to the output buffer (the management centre's own
  // buffer-blocked alarm goes to the front, ahead of everything waiting, in
  // batch order) and wakes the output thread. Drops them when output storage is
  // turned off. Empty handles are passed over. Returns kResultOk (33000).
  static int AddOutRecords(const std::list<AlmRecordPtr>& records);
  // The same for records the caller hands over: their handles are moved,
  // and `records` is left holding as many empty handles (when storage is
  // turned off it is left as it was). FetchInRecords refills such a list.
  static int AddOutRecords(std::list<AlmRecordPtr>&& records);

  // When at least 1000 records wait, or `force` is set: empties `out` and moves
  // the oldest records, at most GetOutBuffLimit of them, into it. When forced
  // on an empty buffer, first waits once (until records arrive or
  // WakeUpOutThread is called) unless every configured engine's exit flag is
  // set. Otherwise (unforced, fewer waiting) leaves `out` untouched: the
  // caller clears it. Returns kResultOk (33000).
  static int FetchOutRecords(std::list<AlmRecordPtr>& out, bool force);

  // Wakes the thread waiting in FetchOutRecords. Returns kResultOk (33000).
  int WakeUpOutThread();

  static unsigned GetOutBuffSize();

  // ---- storm control ----

  // Raises the buffer-blocked alarm when `total` is above the high water
  // mark and clears it when below the low water mark, once per crossing.
  static void CheckBuff(unsigned long total);
  static StormState GetStormState();
  // The storm state that follows `total`; stores and returns it.
  // REQUIRES: the caller serialises calls (FreshBufferSize holds the total's
  // mutex).
  static StormState SetStormState(unsigned long total);
  // Recomputes the total of all buffers, the storm state and the alarm
  // (raised or cleared through OMCAlarmSender once per crossing). Traces
  // "HM@FreshBufferSize:In/Out/Total/State:<in>/<out>/<total>/<state>" at
  // level 3 when the total is not 0. Returns kResultOk (33000).
  static long FreshBufferSize();

  // ---- alarms under correlation (per engine) ----

  // Marks the alarm with this serial number as under correlation.
  void AddCorrAlmCsn(long csn);
  // Holds the record back when its alarm is under correlation and returns
  // true; otherwise returns false and keeps nothing (the caller passes the
  // record on itself).
  bool AddNoCorRecords(const AlmRecordPtr& record);
  // Ends the correlation of the alarm: its held records go to the output
  // buffer in arrival order.
  void DelCorrAlmCsn(long csn);
  // The highest serial number under correlation, 0 when there is none.
  long getMaxCsn();

 private:
  // The two forms of AddInRecords and of AddOutRecords: `move` takes the
  // handles from `records`, otherwise they are shared.
  int AddIn(std::list<AlmRecordPtr>& records, bool move);
  // `List` is a const list (its handles are shared) or a list handed over
  // (its handles are moved). Defined and used in the source file only.
  template <typename List>
  static int AddOut(List& records);
  explicit CCorrelateBuff(long engineId);
  ~CCorrelateBuff();
  CCorrelateBuff(const CCorrelateBuff&) = delete;
  CCorrelateBuff& operator=(const CCorrelateBuff&) = delete;

  // Reads the settings into the class-wide limits. REQUIRES: m_mtxInst held.
  int Init();
  // Takes note of the records appended to m_inBuff at index `from` and
  // after: the last of them of a kind that opens or changes an alarm
  // becomes m_lastOpenPos/m_lastOpenCsn. REQUIRES: m_inMutex held.
  void NoteAppended(size_t from);

  // Per engine, in declared order.
  // The buffers are deques: records move in and out of them without a list
  // node being made or freed under the buffer's mutex (and on another
  // thread than the one that made it).
  std::deque<AlmRecordPtr> m_inBuff;  // guarded by m_inMutex, oldest first
  ACE_Thread_Mutex m_inMutex;
  ACE_Condition<ACE_Thread_Mutex> m_inCond;
  uint32_t m_inWaiters;  // threads in m_inCond.wait(); guarded by m_inMutex
  // Where the newest record of a kind that opens or changes an alarm (not
  // 2, 9 or 20) stands, counted from the first record the buffer ever
  // held, and its serial number: the bypass bound without a walk over the
  // waiting records. The record still waits while m_lastOpenPos >=
  // m_inTaken (records taken out at the front so far). Guarded by
  // m_inMutex.
  static constexpr uint64_t kNoPosition = UINT64_MAX;
  uint64_t m_inTaken;
  uint64_t m_lastOpenPos;
  long m_lastOpenCsn;
  ACE_Thread_Mutex m_noCorMutex;
  std::set<int32_t> m_corrAlmCsns;  // guarded by m_noCorMutex
  std::map<int32_t, std::list<AlmRecordPtr>>
      m_noCorRecords;  // guarded by m_noCorMutex
  Lock m_timerMutex;
  ACE_Thread_Mutex m_exitMutex;
  bool m_bExit;  // guarded by m_exitMutex
  int32_t m_nEngineId;

  // Class-wide.
  static constexpr int kMaxEngines = 5;
  static std::atomic<CCorrelateBuff*> m_szpInstance[kMaxEngines];
  static ACE_Thread_Mutex m_mtxInst;

  // Set by Init (under m_mtxInst), read anywhere.
  static std::atomic<uint32_t> m_maxBuffCount;
  static std::atomic<uint32_t> m_maxGetInBuff;
  static std::atomic<uint32_t> m_maxGetOutBuff;
  static std::atomic<uint32_t> m_nBuffHighWaterMark;
  static std::atomic<uint32_t> m_nBuffLowWaterMark;
  static std::atomic<uint32_t> m_nInBuffOverMark;
  static std::atomic<bool> m_bIsNeedSaveDB;

  static std::deque<AlmRecordPtr> m_outBuff;  // guarded by m_outMutex
  static ACE_Thread_Mutex m_outMutex;
  static ACE_Condition<ACE_Thread_Mutex> m_outCond;
  static uint32_t m_outWaiters;  // in m_outCond.wait(); guarded by m_outMutex

  static bool m_bBuffFull;  // guarded by m_BuffFlagMutex
  static ACE_RW_Thread_Mutex m_BuffFlagMutex;

  static uint32_t m_TotalBuffSize;  // guarded by m_TotalBuffSizeMutex
  static StormState m_state;        // guarded by m_TotalBuffSizeMutex
  static ACE_Thread_Mutex m_TotalBuffSizeMutex;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_CORRELATE_BUFF_H_
