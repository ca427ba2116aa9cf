#include "fm_correlate_common/correlate_buff.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/orva_setting_op.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {

// FetchOutRecords hands out records unforced only once this many wait.
constexpr size_t kOutFetchThreshold = 1000;

constexpr uint32_t kDefaultBuffCount = 100000;
constexpr uint32_t kDefaultGetInBuff = 200;
constexpr uint32_t kDefaultGetOutBuff = 200;

// A vector of handles that a thread reuses from call to call for one step
// (one Slot per step), so that a call makes no vector of its own: a fetch's
// vector of 200 handles is a block large enough to make the allocator
// consolidate its free lists each time. Emptied when the step ends; a
// vector that a rare big batch grew beyond kKeep handles is freed.
template <int Slot>
class ScratchRecords {
 public:
  ScratchRecords() : v_(Vector()) {}
  ~ScratchRecords() {
    v_.clear();
    if (v_.capacity() > kKeep) std::vector<AlmRecordPtr>().swap(v_);
  }
  ScratchRecords(const ScratchRecords&) = delete;
  ScratchRecords& operator=(const ScratchRecords&) = delete;

  std::vector<AlmRecordPtr>& get() { return v_; }

 private:
  static constexpr size_t kKeep = 4096;
  static std::vector<AlmRecordPtr>& Vector() {
    thread_local std::vector<AlmRecordPtr> v;
    return v;
  }
  std::vector<AlmRecordPtr>& v_;
};

enum ScratchSlot { kInCopies, kOutCopies, kInTaken, kOutTaken };

// Moves the first min(limit, from.size()) records of `from` to the end of
// `to`, in order. Moves only: no count changes, and no list node is made
// or freed, so it is cheap under the buffer's mutex; the caller builds its
// list from `to` after releasing it.
void TakeFront(std::deque<AlmRecordPtr>& from, std::vector<AlmRecordPtr>& to,
               size_t limit) {
  const size_t n = limit < from.size() ? limit : from.size();
  to.reserve(to.size() + n);
  auto last = from.begin() + static_cast<std::ptrdiff_t>(n);
  to.insert(to.end(), std::make_move_iterator(from.begin()),
            std::make_move_iterator(last));
  from.erase(from.begin(), last);
}

// Makes `out` hold the records of `taken`, in order, moving them. The nodes
// `out` has are reused (their old handles let go as they are overwritten);
// only the nodes missing are made and only the surplus is freed. A thread
// that fetches again and again thus keeps its nodes instead of making and
// freeing one per record.
void AssignReusingNodes(std::list<AlmRecordPtr>& out,
                        std::vector<AlmRecordPtr>& taken) {
  auto node = out.begin();
  auto from = taken.begin();
  for (; node != out.end() && from != taken.end(); ++node, ++from)
    *node = std::move(*from);
  if (from == taken.end()) {
    out.erase(node, out.end());
  } else {
    out.insert(out.end(), std::make_move_iterator(from),
               std::make_move_iterator(taken.end()));
  }
}

uint32_t ReadLimit(const std::map<std::string, std::string>& group,
                   const char* key) {
  auto it = group.find(key);
  if (it == group.end()) return 0;
  return static_cast<uint32_t>(LenientToInt32(it->second));
}

}  // namespace

std::atomic<CCorrelateBuff*>
    CCorrelateBuff::m_szpInstance[CCorrelateBuff::kMaxEngines] = {};
ACE_Thread_Mutex CCorrelateBuff::m_mtxInst;

std::atomic<uint32_t> CCorrelateBuff::m_maxBuffCount{kDefaultBuffCount};
std::atomic<uint32_t> CCorrelateBuff::m_maxGetInBuff{kDefaultGetInBuff};
std::atomic<uint32_t> CCorrelateBuff::m_maxGetOutBuff{kDefaultGetOutBuff};
std::atomic<uint32_t> CCorrelateBuff::m_nBuffHighWaterMark{80000};
std::atomic<uint32_t> CCorrelateBuff::m_nBuffLowWaterMark{30000};
std::atomic<uint32_t> CCorrelateBuff::m_nInBuffOverMark{50000};
std::atomic<bool> CCorrelateBuff::m_bIsNeedSaveDB{true};

std::deque<AlmRecordPtr> CCorrelateBuff::m_outBuff;
ACE_Thread_Mutex CCorrelateBuff::m_outMutex;
ACE_Condition<ACE_Thread_Mutex> CCorrelateBuff::m_outCond(
    CCorrelateBuff::m_outMutex);
uint32_t CCorrelateBuff::m_outWaiters = 0;

bool CCorrelateBuff::m_bBuffFull = false;
ACE_RW_Thread_Mutex CCorrelateBuff::m_BuffFlagMutex;

uint32_t CCorrelateBuff::m_TotalBuffSize = 0;
StormState CCorrelateBuff::m_state = STORM_NORMAL;
ACE_Thread_Mutex CCorrelateBuff::m_TotalBuffSizeMutex;

// ---------------------------------------------------------------- instances

CCorrelateBuff::CCorrelateBuff(long engineId)
    : m_inMutex(ACE_TEXT("m_inMutex")),
      m_inCond(m_inMutex),
      m_inWaiters(0),
      m_inTaken(0),
      m_lastOpenPos(kNoPosition),
      m_lastOpenCsn(0),
      m_timerMutex("m_timerMutex"),
      m_bExit(false),
      m_nEngineId(static_cast<int32_t>(engineId)) {}

CCorrelateBuff::~CCorrelateBuff() {
  // One lock at a time: the records go while nobody can add to them.
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_inMutex);
    m_inBuff.clear();
    m_inCond.broadcast();
  }
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_noCorMutex);
    m_noCorRecords.clear();
    m_corrAlmCsns.clear();
  }
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_outMutex);
    m_outBuff.clear();
    m_outCond.broadcast();
  }
}

CCorrelateBuff* CCorrelateBuff::Instance(long engineId) {
  if (engineId < 0 || engineId >= kMaxEngines) {
    FM_TRACE(5, "CCorrelateBuff::Instance, invalid engine id:%ld", engineId);
    return nullptr;
  }
  std::atomic<CCorrelateBuff*>& slot = m_szpInstance[engineId];
  CCorrelateBuff* buff = slot.load(std::memory_order_acquire);
  if (buff == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> g(m_mtxInst);
    buff = slot.load(std::memory_order_relaxed);
    if (buff == nullptr) {
      buff = new CCorrelateBuff(engineId);
      buff->setEngineID(engineId);
      buff->Init();
      // Published only once initialised.
      slot.store(buff, std::memory_order_release);
    }
  }
  return buff;
}

void CCorrelateBuff::Destroy() {
  FM_FUNC_TRACE("CCorrelateBuff::Destroy");
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_mtxInst);
    for (auto& slot : m_szpInstance) {
      delete slot.exchange(nullptr, std::memory_order_acq_rel);
    }
  }
  // Every buffer is empty now. Taken after m_mtxInst is released:
  // FreshBufferSize takes m_mtxInst while holding this mutex.
  ACE_Guard<ACE_Thread_Mutex> g(m_TotalBuffSizeMutex);
  m_TotalBuffSize = 0;
  m_state = STORM_NORMAL;
}

int CCorrelateBuff::Init() {
  std::map<std::string, std::string> group;
  const int rc = OrvaSetting::Setting::instance()->getGroupParams(
      "/orva/ifms/system", group);
  uint32_t buffCount = kDefaultBuffCount;
  uint32_t getIn = kDefaultGetInBuff;
  uint32_t getOut = kDefaultGetOutBuff;
  if (rc != 0) {
    FM_TRACE(5, "CFMService::initialize: get system config fail:%d", rc);
  } else {
    buffCount = ReadLimit(group, "BuffCntLimit");
    getIn = ReadLimit(group, "GetInBuffLimit");
    getOut = ReadLimit(group, "GetOutBuffLimit");
  }
  const uint32_t high = static_cast<uint32_t>(buffCount * 0.8);
  const uint32_t low = static_cast<uint32_t>(buffCount * 0.3);
  m_maxBuffCount.store(buffCount);
  m_maxGetInBuff.store(getIn);
  m_maxGetOutBuff.store(getOut);
  m_nBuffHighWaterMark.store(high);
  m_nBuffLowWaterMark.store(low);
  m_nInBuffOverMark.store(static_cast<uint32_t>(buffCount * 0.5));
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> g(m_BuffFlagMutex);
    m_bBuffFull = false;
  }
  m_bIsNeedSaveDB.store(COrvaSettingOP::instance()->getIsSaveDB());
  FM_TRACE(3,
           "CCorrelateBuff::Init, buff high water mark:%ld, low water "
           "mark:%ld",
           static_cast<long>(high), static_cast<long>(low));
  return kResultOk;
}

// ------------------------------------------------------------- input buffer

void CCorrelateBuff::NoteAppended(size_t from) {
  // Walks back from the newest record only as far as the first that opens
  // or changes an alarm: what a batch costs does not depend on what waits
  // before it.
  for (size_t i = m_inBuff.size(); i > from; --i) {
    const AlmRecordPtr& r = m_inBuff[i - 1];
    // A record that follows a raise does not advance the newest serial
    // number of a buffer.
    if (AlmKindFollowsRaise(r->getKind())) continue;
    m_lastOpenPos = m_inTaken + i - 1;
    m_lastOpenCsn = r->getCsn();
    break;
  }
}

int CCorrelateBuff::AddInRecords(std::list<AlmRecordPtr>& records) {
  return AddIn(records, false);
}

int CCorrelateBuff::AddInRecords(std::list<AlmRecordPtr>&& records) {
  return AddIn(records, true);
}

int CCorrelateBuff::AddIn(std::list<AlmRecordPtr>& records, bool move) {
  if (records.empty()) return kResultOk;
  // The buffer's own handles (a count change each) are made before the
  // lock, so that the engine's thread and the other receivers do not wait
  // for them; under the lock they are only moved in. Handles handed over
  // are moved in as they are.
  ScratchRecords<kInCopies> scratch;
  std::vector<AlmRecordPtr>& copies = scratch.get();
  size_t skipped = 0;
  if (!move) {
    copies.reserve(records.size());
    for (const auto& r : records) {
      if (r) {
        copies.push_back(r);
      } else {
        ++skipped;
      }
    }
  } else {
    for (const auto& r : records) skipped += r ? 0 : 1;
  }
  bool wake = false;
  // What the traces say, taken under the mutex and traced after it.
  bool bypassed = false;
  long bypassCount = 0, keptCount = 0, waitingCount = 0, bypassNewest = 0;
  long batchSize = 0, buffSize = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_inMutex);
    const size_t waiting = m_inBuff.size();
    if (waiting > m_nInBuffOverMark.load(std::memory_order_relaxed)) {
      // The newest serial number waiting: the last record counts always,
      // and so does the last record of a kind that opens or changes an
      // alarm, which the buffer keeps track of as records come and go.
      long newest = m_inBuff.back()->getCsn();
      if (m_lastOpenPos != kNoPosition && m_lastOpenPos >= m_inTaken &&
          m_lastOpenCsn > newest)
        newest = m_lastOpenCsn;
      const long maxCorr = getMaxCsn();
      if (maxCorr > newest) newest = maxCorr;

      std::list<AlmRecordPtr> bypass;
      for (auto it = records.begin(); it != records.end();) {
        auto next = std::next(it);
        if (*it && (*it)->getCsn() > newest) {
          bypass.splice(bypass.end(), records, it);
        }
        it = next;
      }
      if (!bypass.empty()) {
        // The same records leave the copies: those are the non-empty handles
        // of the batch, in order.
        copies.erase(std::remove_if(copies.begin(), copies.end(),
                                    [newest](const AlmRecordPtr& r) {
                                      return r->getCsn() > newest;
                                    }),
                     copies.end());
        if (move) {
          AddOutRecords(std::move(bypass));
        } else {
          AddOutRecords(bypass);
        }
        bypassed = true;
        bypassCount = static_cast<long>(bypass.size());
        keptCount = static_cast<long>(records.size()) -
                    static_cast<long>(bypass.size());
        waitingCount = static_cast<long>(waiting);
        bypassNewest = newest;
      }
    }
    const size_t before = m_inBuff.size();
    if (move) {
      for (AlmRecordPtr& r : records)
        if (r) m_inBuff.push_back(std::move(r));
    } else {
      m_inBuff.insert(m_inBuff.end(), std::make_move_iterator(copies.begin()),
                      std::make_move_iterator(copies.end()));
    }
    NoteAppended(before);
    batchSize = static_cast<long>(records.size());
    buffSize = static_cast<long>(m_inBuff.size());
    wake = m_inWaiters != 0;
  }
  // Traced after the release: the engine and the other receivers do not
  // wait for the trace's formatting and writing.
  if (bypassed) {
    FM_TRACE(3, "AB@20IN@Cor@HM@%ld:big %ld,%ld,%ld,%ld",
             static_cast<long>(m_nEngineId), bypassCount, keptCount,
             waitingCount, bypassNewest);
  }
  if (skipped != 0) {
    FM_TRACE(5, "CCorrelateBuff::AddInRecords, empty record handles:%ld",
             static_cast<long>(skipped));
  }
  FM_TRACE(3, "AB@20IN@Cor@HM@%ld:%ld,%ld", static_cast<long>(m_nEngineId),
           batchSize, buffSize);
  // Signalled after the mutex is released, so that the woken engine does
  // not block on it at once. A thread that starts to wait after the release
  // finds the records; one that waits already is counted in m_inWaiters.
  if (wake) m_inCond.signal();
  return kResultOk;
}

int CCorrelateBuff::FetchInRecords(std::list<AlmRecordPtr>& out) {
  // The records of `out` are let go before the wait, as a clear would; its
  // nodes are kept for the records taken.
  for (AlmRecordPtr& r : out) r.reset();
  ScratchRecords<kInTaken> scratch;
  std::vector<AlmRecordPtr>& taken = scratch.get();
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_inMutex);
    if (m_inBuff.empty() && !getExitFlag()) {
      ++m_inWaiters;
      m_inCond.wait();
      --m_inWaiters;
    }
    const size_t before = taken.size();
    TakeFront(m_inBuff, taken, m_maxGetInBuff.load(std::memory_order_relaxed));
    m_inTaken += taken.size() - before;
  }
  AssignReusingNodes(out, taken);
  return kResultOk;
}

int CCorrelateBuff::WakeUpInThread() {
  ACE_Guard<ACE_Thread_Mutex> g(m_inMutex);
  m_inCond.signal();
  return kResultOk;
}

void CCorrelateBuff::setExitFlag(bool flag) {
  ACE_Guard<ACE_Thread_Mutex> g(m_exitMutex);
  m_bExit = flag;
}

bool CCorrelateBuff::getExitFlag() {
  ACE_Guard<ACE_Thread_Mutex> g(m_exitMutex);
  return m_bExit;
}

unsigned CCorrelateBuff::GetInBuffSize() {
  ACE_Guard<ACE_Thread_Mutex> g(m_inMutex);
  return static_cast<unsigned>(m_inBuff.size());
}

unsigned CCorrelateBuff::GetTotalInBuffSize() {
  const int engines = COrvaSettingOP::instance()->getCorEngineNum();
  unsigned total = 0;
  for (int i = 0; i < engines; ++i) {
    CCorrelateBuff* buff = Instance(i);
    if (buff != nullptr) total += buff->GetInBuffSize();
  }
  return total;
}

// ------------------------------------------------------------ output buffer

template <typename List>
int CCorrelateBuff::AddOut(List& records) {
  constexpr bool move = !std::is_const<List>::value;
  if (!m_bIsNeedSaveDB.load(std::memory_order_relaxed) || records.empty()) {
    return kResultOk;
  }
  int omcNeType = 0;
  COrvaSettingOP::instance()->getOMCNeType(omcNeType);
  const long blockedAlarmId = OMCAlarmSender::instance()->getRptBufBlkAlmID();

  // The management centre's own buffer alarm overtakes everything that
  // waits; several of them keep their batch order (a raise stays ahead of
  // its clear). The copies are made before the lock, see AddInRecords.
  std::vector<AlmRecordPtr> overtaking;
  ScratchRecords<kOutCopies> scratch;
  std::vector<AlmRecordPtr>& rest = scratch.get();
  rest.reserve(records.size());
  for (auto& r : records) {
    if (!r) continue;
    std::vector<AlmRecordPtr>& to =
        r->getAlarmId() == blockedAlarmId && r->getNeType() == omcNeType
            ? overtaking
            : rest;
    if constexpr (move) {
      to.push_back(std::move(r));
    } else {
      to.push_back(r);
    }
  }
  bool wake = false;
  size_t total = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_outMutex);
    total = m_outBuff.size() + records.size();
    m_outBuff.insert(m_outBuff.end(), std::make_move_iterator(rest.begin()),
                     std::make_move_iterator(rest.end()));
    m_outBuff.insert(m_outBuff.begin(),
                     std::make_move_iterator(overtaking.begin()),
                     std::make_move_iterator(overtaking.end()));
    wake = m_outWaiters != 0;
  }
  // Traced and signalled after the release, as in AddInRecords.
  FM_TRACE(3, "AB@21IN@Cor@HM@:%ld,%ld", static_cast<long>(records.size()),
           static_cast<long>(total));
  if (wake) m_outCond.signal();
  return kResultOk;
}

int CCorrelateBuff::AddOutRecords(const std::list<AlmRecordPtr>& records) {
  return AddOut(records);
}

int CCorrelateBuff::AddOutRecords(std::list<AlmRecordPtr>&& records) {
  return AddOut(records);
}

int CCorrelateBuff::FetchOutRecords(std::list<AlmRecordPtr>& out, bool force) {
  ScratchRecords<kOutTaken> scratch;
  std::vector<AlmRecordPtr>& taken = scratch.get();
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_outMutex);
    if (m_outBuff.size() < kOutFetchThreshold && !force) return kResultOk;
    if (m_outBuff.empty()) {
      // Wait only while some engine is still running. An engine without an
      // instance has no exit flag set.
      const int engines = COrvaSettingOP::instance()->getCorEngineNum();
      for (int i = 0; i < engines && i < kMaxEngines; ++i) {
        CCorrelateBuff* buff = m_szpInstance[i].load(std::memory_order_acquire);
        if (buff == nullptr || !buff->getExitFlag()) {
          ++m_outWaiters;
          m_outCond.wait();
          --m_outWaiters;
          break;
        }
      }
    }
    TakeFront(m_outBuff, taken,
              m_maxGetOutBuff.load(std::memory_order_relaxed));
  }
  // The records `out` held are let go here, after the mutex, as they are
  // overwritten.
  AssignReusingNodes(out, taken);
  return kResultOk;
}

int CCorrelateBuff::WakeUpOutThread() {
  ACE_Guard<ACE_Thread_Mutex> g(m_outMutex);
  m_outCond.signal();
  return kResultOk;
}

unsigned CCorrelateBuff::GetOutBuffSize() {
  ACE_Guard<ACE_Thread_Mutex> g(m_outMutex);
  return static_cast<unsigned>(m_outBuff.size());
}

// ------------------------------------------------------------ storm control

void CCorrelateBuff::CheckBuff(unsigned long total) {
  const unsigned long high = m_nBuffHighWaterMark.load();
  const unsigned long low = m_nBuffLowWaterMark.load();
  if (total > high) {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> g(m_BuffFlagMutex);
    if (!m_bBuffFull) {
      m_bBuffFull = true;
      FM_TRACE(3,
               "CCorrelateBuff::CheckBuff, buff size:%ld, reach high limit:%ld",
               static_cast<long>(total), static_cast<long>(high));
      OMCAlarmSender::instance()->SendOMCAlarm(1);
    }
  } else if (total < low) {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> g(m_BuffFlagMutex);
    if (m_bBuffFull) {
      m_bBuffFull = false;
      FM_TRACE(3,
               "CCorrelateBuff::CheckBuff, buff size:%ld, reach low limit:%ld",
               static_cast<long>(total), static_cast<long>(low));
      OMCAlarmSender::instance()->SendOMCAlarm(2);
    }
  }
}

StormState CCorrelateBuff::GetStormState() {
  ACE_Guard<ACE_Thread_Mutex> g(m_TotalBuffSizeMutex);
  return m_state;
}

StormState CCorrelateBuff::SetStormState(unsigned long total) {
  const unsigned long limit = m_maxBuffCount.load();
  if (total > limit) {
    m_state = STORM_ON;
  } else if (m_state == STORM_ON) {
    if (total < limit / 2) m_state = STORM_ENDING;
  } else {
    m_state = STORM_NORMAL;
  }
  return m_state;
}

long CCorrelateBuff::FreshBufferSize() {
  std::string text = "HM@FreshBufferSize:In/Out/Total/State:";
  ACE_Guard<ACE_Thread_Mutex> g(m_TotalBuffSizeMutex);
  m_TotalBuffSize = 0;
  const unsigned in = GetTotalInBuffSize();
  m_TotalBuffSize += in;
  text += LongToString(static_cast<long>(in)) + "/";
  const unsigned out = GetOutBuffSize();
  m_TotalBuffSize += out;
  text += LongToString(static_cast<long>(out)) + "/";
  text += LongToString(static_cast<long>(m_TotalBuffSize)) + "/";
  const StormState state = SetStormState(m_TotalBuffSize);
  text += LongToString(static_cast<long>(state));
  if (m_TotalBuffSize != 0) FM_TRACE_TEXT(3, text);
  CheckBuff(m_TotalBuffSize);
  return kResultOk;
}

// ------------------------------------------------- alarms under correlation

void CCorrelateBuff::AddCorrAlmCsn(long csn) {
  ACE_Guard<ACE_Thread_Mutex> g(m_noCorMutex);
  m_corrAlmCsns.insert(static_cast<int32_t>(csn));
}

bool CCorrelateBuff::AddNoCorRecords(const AlmRecordPtr& record) {
  if (!record) return false;
  const int32_t csn = static_cast<int32_t>(record->getCsn());
  ACE_Guard<ACE_Thread_Mutex> g(m_noCorMutex);
  if (m_corrAlmCsns.find(csn) == m_corrAlmCsns.end()) return false;
  m_noCorRecords[csn].push_back(record);
  return true;
}

void CCorrelateBuff::DelCorrAlmCsn(long csn) {
  const int32_t key = static_cast<int32_t>(csn);
  ACE_Guard<ACE_Thread_Mutex> g(m_noCorMutex);
  m_corrAlmCsns.erase(key);
  if (m_noCorRecords.empty()) return;
  auto it = m_noCorRecords.find(key);
  if (it == m_noCorRecords.end()) return;
  // Released under m_noCorMutex so that a record refused after this point
  // cannot overtake the held ones.
  AddOutRecords(it->second);
  m_noCorRecords.erase(it);
}

long CCorrelateBuff::getMaxCsn() {
  ACE_Guard<ACE_Thread_Mutex> g(m_noCorMutex);
  if (m_corrAlmCsns.empty()) return 0;
  return *m_corrAlmCsns.rbegin();
}

}  // namespace Orvafm
