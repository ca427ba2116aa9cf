// The store of the simple correlation rules of one kind.
//
// Rules are kept in memory in an ordered set (at most one per alarm, see
// SimpleCorRule::operator<) and in the table tbl_simple_correlation, shared
// by the three kinds and told apart by CorelationCategory. Every change is
// written to the table first and applied in memory only when the database
// confirms it: a failed statement never changes memory.
//
// A statement that fails together with its connection (a server stopped
// mid-call) may still have been committed. Such a change is reported refused
// like any other, and the store puts its row back as it was before it makes the
// next change; until it can, every change is refused with
// kResultFailed (33002). So a refused change never stays in the table.
//
// The concrete stores are the singletons AlarmFrequencyRuleCfg,
// IntermittentRuleCfg (intermittent_rule_cfg.h, alarm_frequency_rule_cfg.h)
// and AckNotClearMgr (ack_not_clear_mgr.h); each loads the rows of its kind
// when it is created.
//
// Thread-safe through m_lock (a reader/writer lock, not recursive).
// Operations documented "REQUIRES: m_lock" must be called with it held.
#ifndef FM_CORRELATE_COMMON_SIMPLE_COR_RULE_CFG_H_
#define FM_CORRELATE_COMMON_SIMPLE_COR_RULE_CFG_H_

#include <ace/RW_Thread_Mutex.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule.h"

class SACommand;

namespace Orvafm {

class FMCC_EXPORT SimpleCorRuleCfg {
 public:
  enum Operation { OP_ADD = 1, OP_UPDATE = 2, OP_DELETE = 3 };

  // Capacity of a store.
  static constexpr int32_t kMaxRuleCount = 300;

  virtual ~SimpleCorRuleCfg();
  SimpleCorRuleCfg(const SimpleCorRuleCfg&) = delete;
  SimpleCorRuleCfg& operator=(const SimpleCorRuleCfg&) = delete;

  // Applies one add, update or delete, table first, and returns a result code:
  // kResultOk (33000) done; kResultInvalidArgument (33021) invalid rule
  // (comment over 300 bytes, any operation) or operation;
  // kResultStoreFull (33772) store full; kResultAlarmHasRule (33040) add of an
  // alarm that has a rule; kResultAlarmTaken (33048) update to an alarm that
  // another rule has; kResultRuleNotUpdated (33041) /
  // kResultRuleNotDeleted (33042) update / delete of a RuleID not held;
  // kResultFailed (33002) no database connection, or an earlier change in doubt
  // not yet put back; kResultInsertUnchanged (33032) /
  // kResultUpdateUnchanged (33033) / kResultDeleteUnchanged (33034) the
  // statement did not change exactly one row. `ruleId` receives the id of the
  // rule: for an add a new id, one more than the highest RuleID loaded or
  // handed out (used up even when the add fails; rule.RuleID is not looked
  // at), otherwise rule.RuleID. An update or delete addresses its row by
  // (RuleID, CorelationCategory). The comment travels as a bound parameter,
  // so any text (quotes, backslashes, 8-bit bytes) is stored as given.
  // Memory changes only when the database confirms exactly one row. Takes
  // m_lock for writing.
  virtual int setRule(Operation op, const SimpleCorRule& rule, long& ruleId);

  // Replaces `out` by a copy of every rule, ordered by (GroupID, AlarmID).
  // Takes m_lock for reading.
  virtual void getAllRules(std::vector<SimpleCorRule>& out);

  // The result of the store's last load from the table (queryRules):
  // kResultOk (33000) when it read every row of its kind, else the failure's
  // code (kResultFailed (33002), kResultLoadFailed (33031)); the rules held are
  // then not the table's. kResultOk (33000) before any load. Takes m_lock for
  // reading.
  int loadResult();

  // A new rule of the store's kind on the heap; the caller deletes it.
  virtual SimpleCorRule* createRule() = 0;

  // The statements; functions of their arguments and the table name. The
  // insert and update carry the comment as the parameter ":Comments", which
  // the store binds. An override may write the comment into its text
  // instead (quotedComments()): a text in which :Comments is no parameter
  // (none, or only inside a quoted literal or a comment) runs as it is.
  virtual std::string buildInsertSql(const SimpleCorRule& rule);
  virtual std::string buildUpdateSql(const SimpleCorRule& rule);
  virtual std::string buildDeleteSql(const SimpleCorRule& rule);
  virtual std::string buildSelectSql(int category);

  // Fills `rule` from the command's current row, by column name.
  virtual void readRule(SACommand& command, SimpleCorRule& rule);

  const std::string& tableName() const { return m_tableName; }

 protected:
  typedef std::set<SimpleCorRule> RuleSet;

  SimpleCorRuleCfg();

  // setRule without locking. REQUIRES: m_lock held for writing.
  int doSetRule(Operation op, const SimpleCorRule& rule, long& ruleId);

  // One statement each; kResultOk (33000) when it changed exactly one row.
  // REQUIRES: m_lock held for writing.
  int insertRule(const SimpleCorRule& rule);
  int updateRule(const SimpleCorRule& rule);
  int deleteRule(const SimpleCorRule& rule);

  // Replaces the set by the rows of `category` and sets m_lastRuleId to their
  // highest RuleID. kResultOk (33000); kResultFailed (33002) without a
  // connection (the store is then empty); kResultLoadFailed (33031) when the
  // statement or a fetch threw (the rows read before stay). Of two rows of one
  // alarm the first fetched is kept. Takes m_lock for writing.
  int queryRules(int category);

  // REQUIRES: m_lock held for writing.
  int32_t nextRuleId();
  // Puts back the rows of the changes left in doubt. kResultOk (33000) when
  // none is left, kResultFailed (33002) otherwise. REQUIRES: m_lock held for
  // writing.
  int settleInDoubt();
  // The first rule in set order with this RuleID, or m_ruleSet.end().
  // REQUIRES: m_lock held.
  RuleSet::const_iterator findByRuleId(int ruleId) const;

  // A change whose statement failed with its connection: `held` is the
  // rule held before it (none for an add), `written` what it wrote.
  struct InDoubt {
    Operation op;
    SimpleCorRule held;
    SimpleCorRule written;
  };

  ACE_RW_Thread_Mutex m_lock;
  RuleSet m_ruleSet;
  std::vector<InDoubt> m_inDoubt;
  // Set by the statement helpers when their failure left the outcome
  // unknown.
  bool m_lastWriteInDoubt = false;
  int32_t m_lastRuleId = 0;
  int m_loadResult = kResultOk;  // guarded by m_lock
  int32_t m_maxRuleCount = kMaxRuleCount;
  std::string m_tableName = "tbl_simple_correlation";
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SIMPLE_COR_RULE_CFG_H_
