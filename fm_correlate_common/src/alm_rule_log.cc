#include "fm_correlate_common/alm_rule_log.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {
// AddSingleRuleToDB: the batch's transaction is lost, not only the rule.
constexpr long kBatchLost = -1;
// The parameters of the positional insert into the rule table.
void BindRuleRow(SACommand& cmd, const CorrelateRule_t& rule,
                 const std::string& almText) {
  cmd.Param("RuleId").setAsLong() = rule.id.getRuleID();
  cmd.Param("RulePriority").setAsLong() = rule.rulePriority;
  cmd.Param("RuleLoad").setAsShort() = rule.ruleLoad;
  cmd.Param("RulePeriod").setAsLong() = rule.rulePeriod;
  cmd.Param("RuleName").setAsString() = rule.ruleName;
  cmd.Param("XmlRule").setAsCLob(nullptr, 0, nullptr) = rule.xmlRule;
  cmd.Param("HmRule").setAsCLob(nullptr, 0, nullptr) = rule.hmRule;
  cmd.Param("AlmInfos").setAsString() = almText;
}

std::list<long> IdsOf(const std::list<CorrelateRule_t>& rules) {
  std::list<long> ids;
  for (const auto& rule : rules) ids.push_back(rule.id.getRuleID());
  return ids;
}
}  // namespace

std::atomic<CCorRuleLog*> CCorRuleLog::m_pInstance{nullptr};
ACE_Thread_Mutex CCorRuleLog::m_mtxInst;

CCorRuleLog::CCorRuleLog()
    : m_nextRuleId(0),
      m_ruleIdMutex("m_ruleIdMutex"),
      m_rulesMutex("m_rulesMutex"),
      m_innerTableName("tbl_inner_corRule") {}

CCorRuleLog::~CCorRuleLog() = default;

CCorRuleLog* CCorRuleLog::Instance() {
  CCorRuleLog* log = m_pInstance.load(std::memory_order_acquire);
  if (log == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_mtxInst);
    log = m_pInstance.load(std::memory_order_relaxed);
    if (log == nullptr) {
      log = new CCorRuleLog();
      log->Init(Orvafmdb::CDBMaintain::instance(), "tbl_cor_rule", 2000000);
      m_pInstance.store(log, std::memory_order_release);
    }
  }
  return log;
}

void CCorRuleLog::Destroy() { delete m_pInstance.exchange(nullptr); }

long CCorRuleLog::Init(Orvafmdb::CDBMaintain* db, std::string table,
                       int limit) {
  const long rc = InitAdvancedCorRules(table, limit, db);
  m_loadResult = rc;
  return rc;
}

long CCorRuleLog::AllocateID() {
  Lock_Guard guard(m_ruleIdMutex);
  return m_nextRuleId++;
}

long CCorRuleLog::BatchResult(const RuleErrorMap& errors, size_t batchSize) {
  if (errors.empty()) return kResultOk;
  size_t listed = 0;
  for (const auto& entry : errors) listed += entry.second.size();
  if (listed != batchSize) return kResultPartial;
  return errors.size() == 1 ? errors.begin()->first : kResultFailed;
}

long CCorRuleLog::AddRules(std::list<CorrelateRule_t>& rules,
                           std::list<long>& ids,
                           std::list<CorrelateRule_t>& loaded,
                           RuleErrorMap& errors) {
  FM_FUNC_TRACE("CCorRuleLog::AddRules");
  Lock_Guard guard(m_rulesMutex);
  std::vector<char> written(rules.size(), 0);
  if (!rules.empty() && SettleInDoubt() == kResultOk)
    AddRulesToDB(rules, written);
  size_t i = 0;
  for (const auto& rule : rules) {
    if (written[i++]) {
      ids.push_back(rule.id.getRuleID());
      if (rule.ruleLoad != 0) loaded.push_back(rule);
      m_rules.push_back(rule);
    } else {
      errors[kResultDbWriteFailed].push_back(rule.id.getRuleID());
      ids.push_back(-1);
    }
  }
  return BatchResult(errors, rules.size());
}

long CCorRuleLog::UpdateRules(std::list<CorrelateRule_t>& rules,
                              std::list<CorrelateRule_t>& loaded,
                              RuleErrorMap& errors) {
  FM_FUNC_TRACE("CCorRuleLog::UpdateRules");
  Lock_Guard guard(m_rulesMutex);
  loaded.clear();
  const bool settled = SettleInDoubt() == kResultOk;
  std::list<CorrelateRule_t> toWrite;
  for (const auto& rule : rules) {
    if (!settled || findRule(rule.id.getRuleID()) == m_rules.end()) {
      errors[kResultRuleNotUpdated].push_back(rule.id.getRuleID());
      continue;
    }
    if (rule.ruleLoad != 0) loaded.push_back(rule);
    toWrite.push_back(rule);
  }
  if (!toWrite.empty()) {
    std::list<long> failedIds;
    const long written = UpdateRuleInDB(toWrite, failedIds);
    // 33002 means nothing was written, whether or not a statement ran.
    if (written == kResultFailed) failedIds = IdsOf(toWrite);
    if (written != kResultOk) {
      // Only the rules whose statement failed are reported; the others were
      // written and replace the held rules below.
      for (auto it = toWrite.begin(); it != toWrite.end();) {
        const long id = it->id.getRuleID();
        if (std::find(failedIds.begin(), failedIds.end(), id) !=
            failedIds.end()) {
          errors[kResultRuleNotUpdated].push_back(id);
          loaded.remove_if([id](const CorrelateRule_t& r) {
            return r.id.getRuleID() == id;
          });
          it = toWrite.erase(it);
        } else {
          FM_TRACE_TEXT(3, "update rule logical error!");
          ++it;
        }
      }
    }
  }
  for (const auto& rule : toWrite) {
    for (auto& held : m_rules) {
      if (held.id == rule.id) {
        held = rule;
        break;
      }
    }
  }
  return BatchResult(errors, rules.size());
}

long CCorRuleLog::DelRules(const std::list<long>& ids, RuleErrorMap& errors) {
  FM_TRACE_TEXT(3, "CCorRuleLog::DelRules");
  Lock_Guard guard(m_rulesMutex);
  std::list<long> toDelete;
  for (long id : ids) {
    FM_TRACE(3, "CCorRuleLog::DelRules: ID=%d.", static_cast<int>(id));
    // An identifier given twice is gone by its second turn.
    const bool queued =
        std::find(toDelete.begin(), toDelete.end(), id) != toDelete.end();
    iterator it = findRule(id);
    if (it == m_rules.end() || queued) {
      errors[kResultRuleNotDeleted].push_back(id);
    } else {
      toDelete.push_back(it->id.getRuleID());
    }
  }
  std::list<long> failedIds;
  if (!toDelete.empty()) {
    // 33002 means no row was deleted, whether or not a statement ran.
    if (SettleInDoubt() != kResultOk ||
        DelRuleFromDB(toDelete, failedIds) == kResultFailed)
      failedIds = toDelete;
    // A rule leaves memory only once its row is gone, so that memory and
    // table agree and a retry finds it again.
    for (long id : toDelete) {
      if (std::find(failedIds.begin(), failedIds.end(), id) !=
          failedIds.end()) {
        errors[kResultDbWriteFailed].push_back(id);
        continue;
      }
      iterator it = findRule(id);
      if (it != m_rules.end()) m_rules.erase(it);
    }
  }
  const long result = BatchResult(errors, ids.size());
  FM_TRACE(3,
           "CCorRuleLog::DelRules: return %ld. del fail: %d, del DB fail(not "
           "exist): %d.",
           result, static_cast<int>(errors.size()),
           static_cast<int>(failedIds.size()));
  return result;
}

long CCorRuleLog::QueryRules(std::list<CorrelateRule_t>& out) {
  FM_FUNC_TRACE("CCorRuleLog::QueryRules");
  Lock_Guard guard(m_rulesMutex);
  out = m_rules;
  return kResultOk;
}

long CCorRuleLog::GetEnabledRules(std::list<CorrelateRule_t>& out) {
  FM_FUNC_TRACE("CCorRuleLog::GetEnabledRules");
  Lock_Guard guard(m_rulesMutex);
  for (const auto& rule : m_rules)
    if (rule.ruleLoad != 0) out.push_back(rule);
  return kResultOk;
}

long CCorRuleLog::GetRulesByIds(const std::list<long>& ids,
                                std::list<CorrelateRule_t>& out) {
  Lock_Guard guard(m_rulesMutex);
  for (long id : ids) {
    iterator it = findRule(id);
    if (it != m_rules.end()) out.push_back(*it);
  }
  if (!out.empty()) {
    FM_TRACE(5, "CCorRuleLog::GetRulesByIds, rule size:%d",
             static_cast<int>(out.size()));
    return kResultOk;
  }
  FM_TRACE_TEXT(5, "CCorRuleLog::GetRulesByIds, failed");
  return kResultFailed;
}

CCorRuleLog::iterator CCorRuleLog::findRule(long id) {
  for (iterator it = m_rules.begin(); it != m_rules.end(); ++it)
    if (it->id.getRuleID() == id) return it;
  return m_rules.end();
}

bool CCorRuleLog::IsActiveRule(int id) {
  iterator it = findRule(id);
  return it != m_rules.end() && it->ruleLoad != 0;
}

bool CCorRuleLog::IsActiveRuleEx(int id) {
  Lock_Guard guard(m_rulesMutex);
  return IsActiveRule(id);
}

int CCorRuleLog::getRuleCount() {
  Lock_Guard guard(m_rulesMutex);
  return static_cast<int>(m_rules.size());
}

void CCorRuleLog::updateHmRuleContent(const std::list<CorrelateRule_t>& rules) {
  Lock_Guard guard(m_rulesMutex);
  for (const auto& given : rules) {
    iterator it = findRule(given.id.getRuleID());
    if (it != m_rules.end() && it->hmRule.empty()) it->hmRule = given.hmRule;
  }
}

std::string CCorRuleLog::convertAlmInfo2String(std::list<AlarmInfo_t> alarms) {
  std::ostringstream out;
  for (const auto& alarm : alarms)
    out << alarm.groupId << "-" << alarm.alarmId << ",";
  return out.str();
}

long CCorRuleLog::convertString2AlmInfo(std::list<AlarmInfo_t>& alarms,
                                        std::string& text) {
  if (text.empty()) return kResultFailed;
  alarms.clear();
  // The fields between commas (an empty last one is none), each id read
  // in place: reading a list allocates nothing but its entries.
  const size_t size = text.size();
  size_t start = 0;
  for (;;) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      if (start >= size) break;
      end = size;
    }
    // The group id may carry a sign of its own: the separator is the first
    // "-" after the field's first character ("-1-5" is (-1, 5)).
    const char* first = text.data() + start;
    const char* last = text.data() + end;
    const char* dash = end - start > 1 ? std::find(first + 1, last, '-') : last;
    const int32_t group = LenientToInt32(first, dash);
    // Without a separator the field is both ids.
    const int32_t alarm = dash != last ? LenientToInt32(dash + 1, last) : group;
    alarms.push_back(AlarmInfo_t(group, alarm));
    if (end == size) break;
    start = end + 1;
  }
  return alarms.empty() ? kResultFailed : kResultOk;
}

// ---- the rule table ----------------------------------------------------

long CCorRuleLog::InitAdvancedCorRules(std::string table, int limit,
                                       Orvafmdb::CDBMaintain* /*db*/) {
  FM_FUNC_TRACE("CCorRuleLog::InitAdvancedCorRules");
  CLog::Init(table, limit);
  FMDB_CONNECTION_GUARD(kResultLoadFailed);
  Lock_Guard rulesGuard(m_rulesMutex);
  Lock_Guard idGuard(m_ruleIdMutex);
  // Whether the load ends or fails, identifiers go on from one more than the
  // highest rule held, so that AllocateID never repeats a loaded one.
  struct NextIdFromHeld {
    CCorRuleLog* log;
    ~NextIdFromHeld() {
      int32_t highest = 0;
      for (const auto& rule : log->m_rules)
        if (rule.id.getRuleID() > highest)
          highest = static_cast<int32_t>(rule.id.getRuleID());
      log->m_nextRuleId = highest + 1;
    }
  } nextId{this};
  try {
    SACommand cmd(dbConn.ptr(),
                  " select RuleId, RulePriority, RuleLoad, RulePeriod, "
                  "RuleName, XmlRule, HmRule, AlmInfos from " +
                      table,
                  0);
    cmd.setOption("PreFetchRows", SAString::Format("%d", 200));
    cmd.Execute();
    Orvafmdb::CDBMaintain* maintain = Orvafmdb::CDBMaintain::instance();
    if (cmd.isResultSet()) {
      // Each column is looked up once; its field reads the current row.
      SAField& ruleId = cmd.Field("RuleId");
      SAField& priority = cmd.Field("RulePriority");
      SAField& load = cmd.Field("RuleLoad");
      SAField& period = cmd.Field("RulePeriod");
      SAField& name = cmd.Field("RuleName");
      SAField& xml = cmd.Field("XmlRule");
      SAField& hm = cmd.Field("HmRule");
      SAField& alarms = cmd.Field("AlmInfos");
      maintain->SetClobField(xml);
      maintain->SetClobField(hm);
      while (cmd.FetchNext()) {
        // Built where it is held: copying a finished rule into the list
        // cost as much as reading it. A row that fails to read leaves.
        m_rules.emplace_back();
        struct DropUnfinished {
          std::list<CorrelateRule_t>* rules;
          bool done = false;
          ~DropUnfinished() {
            if (!done) rules->pop_back();
          }
        } unfinished{&m_rules};
        CorrelateRule_t& rule = m_rules.back();
        rule.id.setAdvRuleID(ruleId.asLong());
        rule.rulePriority = static_cast<int32_t>(priority.asLong());
        rule.ruleLoad = static_cast<signed char>(load.asShort());
        rule.rulePeriod = static_cast<int32_t>(period.asLong());
        rule.ruleName = name.asString();
        maintain->GetClobField(xml, rule.xmlRule);
        maintain->GetClobField(hm, rule.hmRule);
        std::string almText = alarms.asString();
        if (convertString2AlmInfo(rule.almInfos, almText) != kResultOk) {
          FM_TRACE(5, "Get AlmInfos from correlate rules failed, ruleID is %d!",
                   static_cast<int>(rule.id.getRuleID()));
        }
        rule.convertClassKey();  // as a copy into the list would
        unfinished.done = true;
      }
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::Init");
    return kResultFailed;
  }
  FM_TRACE(3, "CCorRuleLog::InitAdvancedCorRules, m_rules.size():%d",
           static_cast<int>(m_rules.size()));
  return kResultOk;
}

// The statements of one batch of inserts, each prepared once on the batch's
// connection. Every rule is written under the savepoint, which is released
// once its row is in, or rolled back to (and released) when it is not: the
// transaction then holds exactly the rows written so far.
struct CCorRuleLog::RuleInserts {
  RuleInserts(SAConnection* conn, const std::string& table)
      : savepoint(conn, "SAVEPOINT fmcc_rule", 0),
        release(conn, "RELEASE SAVEPOINT fmcc_rule", 0),
        rollback(conn, "ROLLBACK TO SAVEPOINT fmcc_rule", 0),
        insert(conn,
               SAString::Format("insert into %s values(:RuleId,:RulePriority,"
                                ":RuleLoad,:RulePeriod,:RuleName,:XmlRule,"
                                ":HmRule,:AlmInfos)",
                                table.c_str()),
               0) {}
  SACommand savepoint;
  SACommand release;
  SACommand rollback;
  SACommand insert;
};

long CCorRuleLog::AddRulesToDB(const std::list<CorrelateRule_t>& rules,
                               std::vector<char>& written) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  bool committing = false;
  try {
    RuleInserts st(dbConn.ptr(), m_strTableName);
    Orvafmdb::CTransGuard trans(dbConn);
    trans.begin_tran();
    size_t i = 0;
    for (const auto& rule : rules) {
      const long rc = AddSingleRuleToDB(st, rule);
      if (rc == kBatchLost) {
        // The transaction is gone, and every row of the batch with it.
        std::fill(written.begin(), written.end(), 0);
        return kResultFailed;
      }
      written[i++] = rc == kResultOk;
    }
    committing = true;
    trans.commit_tran();
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::AddSingleRuleToDB");
    if (committing) {
      // No rule of the batch is held. A commit whose answer was lost may
      // have been done: the rows written are put back before the next
      // change. A commit refused on a live connection was not; SQLite may
      // leave its transaction open then (a deferred constraint), and the
      // connection must not go back to the pool inside it.
      if (dbConn->isConnected()) {
        try {
          dbConn->Rollback();
        } catch (SAException&) {
          dbConn->Disconnect();  // no transaction left open, or none at all
        }
      } else {
        size_t i = 0;
        for (const auto& rule : rules)
          if (written[i++]) NoteIfInDoubt(dbConn.ptr(), InDoubt::kAdd, rule);
      }
    }
    std::fill(written.begin(), written.end(), 0);
    return kResultFailed;
  }
  return kResultOk;
}

long CCorRuleLog::AddSingleRuleToDB(RuleInserts& st,
                                    const CorrelateRule_t& rule) {
  FM_FUNC_TRACE("CCorRuleLog::AddSingleRuleToDB");
  try {
    st.savepoint.Execute();
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::AddSingleRuleToDB");
    return kBatchLost;
  }
  try {
    BindRuleRow(st.insert, rule, convertAlmInfo2String(rule.almInfos));
    st.insert.Execute();
    if (st.insert.RowsAffected() >= 1) {
      st.release.Execute();
      return kResultOk;
    }
    FM_TRACE_TEXT(5, "insert correlation rule into db fail!");
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::AddSingleRuleToDB");
  }
  // Undo this rule alone. A server has refused every statement of the
  // transaction since the failure; this makes it take them again.
  try {
    st.rollback.Execute();
    st.release.Execute();
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::AddSingleRuleToDB");
    return kBatchLost;
  }
  return kResultFailed;
}

long CCorRuleLog::UpdateRuleInDB(const std::list<CorrelateRule_t>& rules,
                                 std::list<long>& failedIds) {
  FM_FUNC_TRACE("CCorRuleLog::UpdateRuleInDB");
  FMDB_CONNECTION_GUARD(kResultFailed);
  size_t failed = 0;
  try {
    SACommand cmd;
    cmd.setConnection(dbConn.ptr());
    const std::string text =
        " update " + m_strTableName +
        " set RulePriority = :v1, RuleLoad = :v2, RulePeriod = :v3, "
        "RuleName = :v4, XmlRule = :v5, HmRule = :v6, AlmInfos = :v7" +
        " where RuleId = :v8 ";
    for (const auto& rule : rules) {
      bool committing = false;
      try {
        Orvafmdb::CTransGuard trans(dbConn);
        trans.begin_tran();
        cmd.setCommandText(text, 0);
        cmd.ParamByIndex(0).setAsLong() = rule.rulePriority;
        cmd.ParamByIndex(1).setAsLong() = rule.ruleLoad;
        cmd.ParamByIndex(2).setAsLong() = rule.rulePeriod;
        cmd.ParamByIndex(3).setAsString() = rule.ruleName;
        cmd.ParamByIndex(4).setAsCLob(nullptr, 0, nullptr) = rule.xmlRule;
        cmd.ParamByIndex(5).setAsCLob(nullptr, 0, nullptr) = rule.hmRule;
        cmd.ParamByIndex(6).setAsString() =
            convertAlmInfo2String(rule.almInfos);
        cmd.ParamByIndex(7).setAsLong() = rule.id.getRuleID();
        cmd.Execute();
        committing = true;
        trans.commit_tran();
      } catch (SAException& e) {
        FM_TRACE_TEXT(5, "update record fail!");
        Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::UpdateRuleInDB");
        iterator held = findRule(rule.id.getRuleID());
        if (committing && held != m_rules.end())
          NoteIfInDoubt(dbConn.ptr(), InDoubt::kUpdate, *held);
        failedIds.push_back(rule.id.getRuleID());
        ++failed;
      }
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::UpdateRuleInDB");
    return kResultFailed;
  }
  return CountedBatchResult(failed, rules.size());
}

long CCorRuleLog::DelRuleFromDB(const std::list<long>& ids,
                                std::list<long>& failedIds) {
  FM_FUNC_TRACE("CCorRuleLog::DelRuleFromDB");
  FMDB_CONNECTION_GUARD(kResultFailed);
  size_t failed = 0;
  try {
    SACommand cmd;
    cmd.setConnection(dbConn.ptr());
    const std::string text =
        " delete from " + m_strTableName + " where RuleId = :v1 ";
    for (long id : ids) {
      try {
        cmd.setCommandText(text, 0);
        cmd.ParamByIndex(0).setAsLong() = id;
        cmd.Execute();
      } catch (SAException& e) {
        FM_TRACE_TEXT(5, "delete record fail!");
        Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::DelRuleFromDB");
        iterator held = findRule(id);
        if (held != m_rules.end())
          NoteIfInDoubt(dbConn.ptr(), InDoubt::kDelete, *held);
        failedIds.push_back(id);
        ++failed;
      }
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::DelRuleFromDB");
    return kResultFailed;
  }
  return CountedBatchResult(failed, ids.size());
}

long CCorRuleLog::SettleInDoubt() {
  if (m_inDoubt.empty()) return kResultOk;
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    // Each step leaves the row as it was before the write, whether or not
    // the write was committed: gone after an add, the held rule otherwise.
    while (!m_inDoubt.empty()) {
      const InDoubt& change = m_inDoubt.back();
      SACommand cmd(dbConn.ptr(), SAString(), 0);
      Orvafmdb::CTransGuard trans(dbConn);
      trans.begin_tran();
      cmd.setCommandText(
          "delete from " + m_strTableName + " where RuleId = :RuleId", 0);
      cmd.Param("RuleId").setAsLong() = change.held.id.getRuleID();
      cmd.Execute();
      if (change.kind != InDoubt::kAdd) {
        cmd.setCommandText(
            SAString::Format("insert into %s values(:RuleId,:RulePriority,"
                             ":RuleLoad,:RulePeriod,:RuleName,:XmlRule,"
                             ":HmRule,:AlmInfos)",
                             m_strTableName.c_str()),
            0);
        BindRuleRow(cmd, change.held,
                    convertAlmInfo2String(change.held.almInfos));
        cmd.Execute();
      }
      trans.commit_tran();
      FM_TRACE(3, "CCorRuleLog::SettleInDoubt: row of rule %ld as before",
               change.held.id.getRuleID());
      m_inDoubt.pop_back();
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CCorRuleLog::SettleInDoubt");
    return kResultFailed;
  }
  return kResultOk;
}

void CCorRuleLog::NoteIfInDoubt(SAConnection* conn, InDoubt::Kind kind,
                                const CorrelateRule_t& held) {
  if (conn == nullptr || conn->isConnected()) return;
  FM_TRACE(5, "CCorRuleLog: the write of rule %ld is in doubt",
           held.id.getRuleID());
  m_inDoubt.push_back(InDoubt{kind, held});
}

// ---- the inner rule table ----------------------------------------------

long CCorRuleLog::loadInnerCorRuleFromDB(const std::string& sql,
                                         std::list<InnerCorRuleAttr_t>& out) {
  FM_TRACE(3, "CCorrelateTask::reloadInnerCorRule, strsql:%s", sql.c_str());
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), sql, 0);
    cmd.setOption("PreFetchRows", 200L);
    cmd.Execute();
    Orvafmdb::CDBMaintain* maintain = Orvafmdb::CDBMaintain::instance();
    if (cmd.isResultSet()) {
      maintain->SetClobField(cmd.Field("ruleContent"));
      while (cmd.FetchNext()) {
        InnerCorRuleAttr_t attr;
        attr.ruleId = static_cast<int32_t>(cmd.Field("ruleId").asLong());
        attr.packageId = static_cast<int32_t>(cmd.Field("packageId").asLong());
        attr.name = cmd.Field("name").asString();
        attr.ruleKey = cmd.Field("ruleKey").asString();
        maintain->GetClobField(cmd.Field("ruleContent"), attr.ruleContent);
        attr.type = static_cast<signed char>(cmd.Field("type").asShort());
        attr.corAlarms = cmd.Field("corAlarms").asString();
        attr.rulePeriod =
            static_cast<int32_t>(cmd.Field("rulePeriod").asLong());
        attr.active = static_cast<signed char>(cmd.Field("active").asShort());
        attr.item1 = cmd.Field("item1").asString();
        // The alarm list: the numbers taken in pairs (group id, alarm id);
        // an odd count gives no alarm at all.
        std::list<int32_t> numbers;
        String2List(attr.corAlarms, numbers);
        if (numbers.size() % 2 == 0) {
          for (auto it = numbers.begin(); it != numbers.end(); ++it) {
            const int32_t group = *it++;
            attr.almInfos.push_back(AlarmInfo_t(group, *it));
          }
        }
        out.push_back(attr);
      }
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e,
                                       "CCorRuleLog::loadInnerCorRuleFromDB.");
    return kResultFailed;
  }
  FM_TRACE(3, "CCorRuleLog::loadInnerCorRuleFromDB, InnerCorRule size:%d",
           static_cast<int>(out.size()));
  return kResultOk;
}

long CCorRuleLog::DelInnerCorRuleFromDB(long /*ruleId*/) { return kResultOk; }

namespace {
// The active flag as the column takes it: a decimal number in the 16-bit
// range, blanks around it allowed. False for any other text.
bool ParseActive(const std::string& text, long& value) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  const size_t end = text.find_last_not_of(" \t") + 1;
  size_t pos = begin;
  if (text[pos] == '+' || text[pos] == '-') ++pos;
  if (pos == end) return false;
  long v = 0;
  for (; pos < end; ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return false;
    v = v * 10 + (text[pos] - '0');
    if (v > 32768) return false;
  }
  if (text[begin] == '-') v = -v;
  if (v < -32768 || v > 32767) return false;
  value = v;
  return true;
}
}  // namespace

long CCorRuleLog::updateInnerRuleIsActiveInDB(long ruleId,
                                              const std::string& active,
                                              RuleErrorMap& errors) {
  FMDB_GET_DB_CONNECTION_AND_GUARD(kResultNoConnection);
  long activeValue = 0;
  if (!ParseActive(active, activeValue)) {
    // Refused before the table is touched: SQLite would store the text as
    // it stands in the integer column.
    FM_TRACE(5,
             "CCorRuleLog::updateInnerRuleIsActiveInDB, invalid active "
             "value:[%s], ruleId = [%d]",
             active.c_str(), static_cast<int>(ruleId));
    errors[kResultFailed].push_back(ruleId);
    return kResultFailed;
  }
  long result = kResultOk;
  try {
    // The flag travels as a bound text; the cast makes every backend take
    // it into its small-integer column.
    const std::string text = "update " + m_innerTableName +
                             " set active = CAST(:active AS SMALLINT)"
                             " where ruleId = " +
                             LongToString(ruleId);
    FM_TRACE(3, "CCorRuleLog::updateInnerRuleIsActiveInDB, sql:%s",
             text.c_str());
    SACommand cmd(dbConn.ptr(), text, 0);
    cmd.Param("active").setAsString() = LongToString(activeValue);
    cmd.Execute();
    if (cmd.RowsAffected() != 1) {
      result = kResultRuleNotUpdated;
      errors[kResultRuleNotUpdated].push_back(ruleId);
      FM_TRACE(5, "CCorRuleLog::updateInnerRuleIsActiveInDB. ruleId = [%d]",
               static_cast<int>(ruleId));
    }
  } catch (SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(
        e, "CCorRuleLog::updateInnerRuleIsActiveInDB");
    errors[kResultFailed].push_back(ruleId);
    return kResultFailed;
  }
  return result;
}

}  // namespace Orvafm
