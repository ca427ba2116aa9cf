/*
 * Keeps the rules of a category both in a database table and in a set in memory. A change runs
 * under the write lock: earlier changes of unknown outcome are undone first, the new one is
 * checked against the set, and the row is written before the set is altered, so a failed write
 * leaves the set as it was. queryRules fills the set from the table and finds the highest id, from
 * which the ids of later adds are counted.
 */
#include "fm_correlate_common/simple_cor_rule_cfg.h"

#include <ace/Guard_T.h>

#include <string>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"

namespace Orvafm {

namespace {

// The source path and lines that the thread limiter reports for the
// statements of this store.
const char kSourcePath[] = "fm_correlate_common/simple_cor_rule_cfg";
constexpr int kInsertLine = 93;
constexpr int kUpdateLine = 126;
constexpr int kDeleteLine = 158;
constexpr int kQueryLine = 202;

std::string Num(int32_t v) { return std::to_string(v); }

// Binds the comment to the parameter :Comments of the command's text when
// the text has one, as the store's own statements do; a text without it
// (an override that writes quotedComments() into the text) runs as it is.
// The command's own reading of its text decides, so that ":Comments"
// inside a quoted literal or a comment is no parameter.
void BindComments(SACommand& cmd, const SimpleCorRule& rule) {
  for (long i = 0; i < cmd.ParamCount(); ++i) {
    SAParam& param = cmd.ParamByIndex(static_cast<int>(i));
    if (param.Name() == "Comments") {
      param.setAsString() = rule.Comments;
      return;
    }
  }
}

}  // namespace

SimpleCorRuleCfg::SimpleCorRuleCfg() = default;

SimpleCorRuleCfg::~SimpleCorRuleCfg() = default;

// Takes the write lock for the whole change, database work included, because doSetRule and its
// helpers use the set, the id counter and the doubt list without locking.
int SimpleCorRuleCfg::setRule(Operation op, const SimpleCorRule& rule,
                              long& ruleId) {
  FM_FUNC_TRACE("SimpleCorRuleCfg::setRule");
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  return doSetRule(op, rule, ruleId);
}

// Hands out copies, so the caller can go on using them after the lock is released.
void SimpleCorRuleCfg::getAllRules(std::vector<SimpleCorRule>& out) {
  FM_FUNC_TRACE("SimpleCorRuleCfg::getAllRules");
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  out.clear();
  out.reserve(m_ruleSet.size());
  for (const SimpleCorRule& r : m_ruleSet) out.push_back(r);
}

int SimpleCorRuleCfg::doSetRule(Operation op, const SimpleCorRule& rule,
                                long& ruleId) {
  // The id is drawn before any check, so a refused add uses one up: after id 7, a refused add
  // takes 8 and the next add gets 9.
  const int32_t id = op == OP_ADD ? nextRuleId() : rule.RuleID;
  ruleId = id;
  if (!rule.isValid()) return kResultInvalidArgument;
  // While an earlier change cannot be settled, table and set may differ, so no further change is
  // tried.
  if (settleInDoubt() != kResultOk) return kResultFailed;
  // The write methods only set this flag when they catch a database error. A value left from an
  // earlier call would put a change in doubt that is not.
  m_lastWriteInDoubt = false;

  switch (op) {
    case OP_ADD: {
      // A set that already holds m_maxRuleCount rules is full: with a limit of 100, the 100th add
      // passes and the 101st does not.
      if (static_cast<int32_t>(m_ruleSet.size()) >= m_maxRuleCount)
        return kResultStoreFull;
      // The set compares rules by its own order and not by RuleID, so this finds a stored rule
      // that clashes with the new one under another id.
      if (m_ruleSet.find(rule) != m_ruleSet.end()) {
        FM_TRACE_TEXT(5, "SimpleCorRuleCfg::setRule: FM_FOUND_ADD_ATTR");
        return kResultAlarmHasRule;
      }
      // The caller's rule does not carry the drawn id, so row and set entry are both made from a
      // copy that does.
      SimpleCorRule copy(rule);
      copy.RuleID = id;
      const int rc = insertRule(copy);
      if (rc == kResultOk) m_ruleSet.insert(copy);
      // An add has no earlier row, so the held part stays empty; undoing it needs only the written
      // rule.
      if (m_lastWriteInDoubt) m_inDoubt.push_back({op, SimpleCorRule(), copy});
      return rc;
    }
    case OP_UPDATE: {
      auto same = m_ruleSet.find(rule);
      // A match with the same RuleID is the rule being updated, which may keep its place; only a
      // match with another rule is a clash.
      if (same != m_ruleSet.end() && same->RuleID != rule.RuleID) {
        FM_TRACE_TEXT(5, "SimpleCorRuleCfg::setRule: FM_UPDATE_DATA_REPEAT");
        return kResultAlarmTaken;
      }
      auto stored = findByRuleId(rule.RuleID);
      if (stored == m_ruleSet.end()) {
        FM_TRACE_TEXT(5, "SimpleCorRuleCfg::setRule: FM_NOT_FOUND_UPDATE_ATTR");
        return kResultRuleNotUpdated;
      }
      const int rc = updateRule(rule);
      // The set still has the old rule here; it is saved so that settleInDoubt can write it back.
      if (m_lastWriteInDoubt) m_inDoubt.push_back({op, *stored, rule});
      if (rc == kResultOk) {
        // The old entry goes first, so that an update which leaves the rule's place in the order
        // unchanged does not collide with it.
        m_ruleSet.erase(stored);
        m_ruleSet.insert(SimpleCorRule(rule));
      }
      return rc;
    }
    case OP_DELETE: {
      auto stored = findByRuleId(rule.RuleID);
      if (stored == m_ruleSet.end()) {
        FM_TRACE_TEXT(5, "SimpleCorRuleCfg::setRule: FM_NOT_FOUND_DEL_ATTR");
        return kResultRuleNotDeleted;
      }
      const int rc = deleteRule(rule);
      // The whole stored rule is kept, because the caller's rule may carry little more than the
      // id, and putting the row back needs each column.
      if (m_lastWriteInDoubt) m_inDoubt.push_back({op, *stored, rule});
      if (rc == kResultOk) m_ruleSet.erase(stored);
      return rc;
    }
  }
  // Reached only with a value outside the three operations, which the adapter's checkOpType turns
  // away earlier.
  FM_TRACE(5, "SimpleCorRuleCfg::setRule: bad Operation %d",
           static_cast<int>(op));
  return kResultInvalidArgument;
}

// Puts only numbers into the text; the comment is left as the parameter :Comments, so the command
// needs BindComments before it runs.
std::string SimpleCorRuleCfg::buildInsertSql(const SimpleCorRule& r) {
  return "insert into " + m_tableName +
         "(Enabled, RuleID, GroupID, AlarmID, SecondTimes, Strategy, "
         "Comments, Times, CorelationCategory, AlarmCategory) values(" +
         Num(r.Enabled) + ", " + Num(r.RuleID) + ", " + Num(r.GroupID) + ", " +
         Num(r.AlarmID) + ", " + Num(r.SecondTimes) + ", " + Num(r.Strategy) +
         ", :Comments, " + Num(r.Times) + ", " + Num(r.CorelationCategory) +
         ", " + Num(r.AlarmCategory) + ")";
}

// RuleID and CorelationCategory pick the row and are not changed themselves. This text needs
// BindComments too.
std::string SimpleCorRuleCfg::buildUpdateSql(const SimpleCorRule& r) {
  return "update " + m_tableName + " set " + " Enabled = " + Num(r.Enabled) +
         ", GroupID = " + Num(r.GroupID) + ", AlarmID = " + Num(r.AlarmID) +
         ", SecondTimes = " + Num(r.SecondTimes) + ", Times = " + Num(r.Times) +
         ", Strategy = " + Num(r.Strategy) +
         ", AlarmCategory = " + Num(r.AlarmCategory) +
         ", Comments = :Comments where RuleID = " + Num(r.RuleID) +
         " and CorelationCategory = " + Num(r.CorelationCategory);
}

std::string SimpleCorRuleCfg::buildDeleteSql(const SimpleCorRule& r) {
  return "delete from " + m_tableName + " where RuleID = " + Num(r.RuleID) +
         " and CorelationCategory = " + Num(r.CorelationCategory);
}

std::string SimpleCorRuleCfg::buildSelectSql(int category) {
  return "select Enabled, RuleID, GroupID, AlarmID, AlarmCategory, "
         "SecondTimes, Times, CorelationCategory, Strategy, Comments from " +
         m_tableName +
         " where CorelationCategory = " + std::to_string(category);
}

// Assigns each selected column, so the one rule object that queryRules reuses keeps nothing of the
// row before.
void SimpleCorRuleCfg::readRule(SACommand& cmd, SimpleCorRule& rule) {
  rule.Enabled = static_cast<int32_t>(cmd.Field("Enabled").asLong());
  rule.RuleID = static_cast<int32_t>(cmd.Field("RuleID").asLong());
  rule.GroupID = static_cast<int32_t>(cmd.Field("GroupID").asLong());
  rule.AlarmID = static_cast<int32_t>(cmd.Field("AlarmID").asLong());
  rule.AlarmCategory =
      static_cast<int32_t>(cmd.Field("AlarmCategory").asLong());
  rule.SecondTimes = static_cast<int32_t>(cmd.Field("SecondTimes").asLong());
  rule.Times = static_cast<int32_t>(cmd.Field("Times").asLong());
  rule.CorelationCategory =
      static_cast<int32_t>(cmd.Field("CorelationCategory").asLong());
  rule.Strategy = static_cast<int32_t>(cmd.Field("Strategy").asLong());
  rule.Comments = cmd.Field("Comments").asString();
}

int SimpleCorRuleCfg::insertRule(const SimpleCorRule& rule) {
  FMDB_CONNECTION_GUARD_AT(kSourcePath, kInsertLine, kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), SAString(), 0);
    cmd.setCommandText(buildInsertSql(rule), 0);
    BindComments(cmd, rule);
    cmd.Execute();
    // Only exactly one changed row counts as success; any other number is reported as unchanged,
    // and doSetRule then leaves the set alone.
    if (cmd.RowsAffected() == 1) return kResultOk;
    FM_TRACE_TEXT(5, "SimpleCorRuleCfg::insertRule: FM_INSERT_DB_FAIL");
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "SimpleCorRuleCfg::insertRule");
    // If the connection is gone after the error, the database may or may not have committed the
    // row, so the change is in doubt. If it is still up, the error is taken as a plain failure.
    m_lastWriteInDoubt = !dbConn->isConnected();
  }
  return kResultInsertUnchanged;
}

int SimpleCorRuleCfg::updateRule(const SimpleCorRule& rule) {
  FMDB_CONNECTION_GUARD_AT(kSourcePath, kUpdateLine, kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), SAString(), 0);
    cmd.setCommandText(buildUpdateSql(rule), 0);
    BindComments(cmd, rule);
    cmd.Execute();
    if (cmd.RowsAffected() == 1) return kResultOk;
    FM_TRACE_TEXT(5, "SimpleCorRuleCfg::updateRule: FM_UPDATE_DB_FAIL");
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "SimpleCorRuleCfg::updateRule");
    m_lastWriteInDoubt = !dbConn->isConnected();
  }
  return kResultUpdateUnchanged;
}

int SimpleCorRuleCfg::deleteRule(const SimpleCorRule& rule) {
  FMDB_CONNECTION_GUARD_AT(kSourcePath, kDeleteLine, kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), SAString(), 0);
    cmd.setCommandText(buildDeleteSql(rule), 0);
    cmd.Execute();
    if (cmd.RowsAffected() == 1) return kResultOk;
    FM_TRACE_TEXT(5, "SimpleCorRuleCfg::deleteRule: FM_DEL_DB_FAIL");
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "SimpleCorRuleCfg::deleteRule");
    m_lastWriteInDoubt = !dbConn->isConnected();
  }
  return kResultDeleteUnchanged;
}

// Replaces the whole content of the set. A load that breaks off keeps the rows read so far, and
// loadResult() is what tells callers that the set is incomplete.
int SimpleCorRuleCfg::queryRules(int category) {
  FM_FUNC_TRACE("SimpleCorRuleCfg::queryRules");
  const std::string sql = buildSelectSql(category);
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  m_ruleSet.clear();
  m_inDoubt.clear();  // the store takes the table as it is
  m_lastRuleId = 0;
  m_loadResult = kResultFailed;  // until the rows are read
  FMDB_CONNECTION_GUARD_AT(kSourcePath, kQueryLine, kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), sql, 0);
    cmd.Execute();
    if (cmd.isResultSet()) {
      SimpleCorRule row;
      while (cmd.FetchNext()) {
        readRule(cmd, row);
        m_ruleSet.insert(row);
        // Rows come in no fixed order, so the highest id is tracked: rows 3, 9 and 5 leave 9, and
        // the next add gets 10.
        if (row.RuleID > m_lastRuleId) m_lastRuleId = row.RuleID;
      }
    }
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "SimpleCorRuleCfg::queryRules");
    m_loadResult = kResultLoadFailed;
    return kResultLoadFailed;
  }
  m_loadResult = kResultOk;
  return kResultOk;
}

int SimpleCorRuleCfg::loadResult() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  return m_loadResult;
}

// Must be called with the write lock held, or two adds could draw the same id.
int32_t SimpleCorRuleCfg::nextRuleId() { return ++m_lastRuleId; }

// Brings the rows of changes in doubt back to what the set holds, newest change first. On a
// database error the rest stays listed, and the next setRule tries again.
int SimpleCorRuleCfg::settleInDoubt() {
  if (m_inDoubt.empty()) return kResultOk;
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    // Each step leaves the row as it was before the change, whether or not
    // the change was committed.
    while (!m_inDoubt.empty()) {
      const InDoubt& change = m_inDoubt.back();
      SACommand cmd(dbConn.ptr(), SAString(), 0);
      bool putBack = true;
      if (change.op == OP_ADD) {
        // Deleting is right in both cases: if the insert was never committed, no row matches.
        cmd.setCommandText(buildDeleteSql(change.written), 0);
      } else if (change.op == OP_UPDATE) {
        // Writing the old values again does no harm if the update never reached the table.
        cmd.setCommandText(buildUpdateSql(change.held), 0);
        BindComments(cmd, change.held);
      } else {
        // A row must not be inserted twice, so it is looked for first. A count of 1 means the
        // delete was not committed and nothing is to be done; with 0 the held rule is inserted
        // again.
        cmd.setCommandText("select count(*) from " + m_tableName +
                               " where RuleID = " + Num(change.held.RuleID) +
                               " and CorelationCategory = " +
                               Num(change.held.CorelationCategory),
                           0);
        cmd.Execute();
        putBack = !cmd.FetchNext() || cmd.Field(0).asLong() == 0;
        cmd.setCommandText(buildInsertSql(change.held), 0);
        BindComments(cmd, change.held);
      }
      if (putBack) cmd.Execute();
      FM_TRACE(3,
               "SimpleCorRuleCfg::settleInDoubt: row of RuleID %d as before "
               "operation %d",
               static_cast<int>(change.written.RuleID),
               static_cast<int>(change.op));
      // Dropped only after its statement has run, and after the trace, since change refers to this
      // entry.
      m_inDoubt.pop_back();
    }
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "SimpleCorRuleCfg::settleInDoubt");
    return kResultFailed;
  }
  return kResultOk;
}

// Walks the whole set, because its order is not by RuleID; returns end() when no rule has the id.
SimpleCorRuleCfg::RuleSet::const_iterator SimpleCorRuleCfg::findByRuleId(
    int ruleId) const {
  for (auto it = m_ruleSet.begin(); it != m_ruleSet.end(); ++it)
    if (it->RuleID == ruleId) return it;
  return m_ruleSet.end();
}

}  // namespace Orvafm
