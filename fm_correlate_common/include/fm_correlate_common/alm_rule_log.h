// The store of the advanced correlation rules, kept in step with the rule
// table, and the operations on the inner rule table.
//
// One process-wide instance, created and loaded from the rule table by the
// first Instance() and deleted by Destroy(). Every change goes to the table
// first and is applied in memory only once its row is written or deleted.
//
// Batch operations report each failed rule in a rule error map (result code
// -> identifiers, in order of occurrence). They only append to the map; the
// caller owns and clears it. Their result is derived from the whole map,
// entries put there before the call included:
//   kResultOk (33000)       the map is empty;
//   kResultPartial (33001)  the identifiers in the map, over all codes, are
//                           not as many as the batch holds (the batch was
//                           applied in part);
//   otherwise the map's one code, or kResultFailed (33002) when it holds
//   several codes.
//
// A write that fails together with its connection (a server stopped while the
// commit was under way) may still have been committed. It is reported failed
// like any other, and the store puts the row back as it was before the next
// batch; until it can, every rule of every batch fails (AddRules and DelRules:
// kResultDbWriteFailed (33791), UpdateRules: kResultRuleNotUpdated (33041)). So
// a failed rule never stays in the table.
//
// Locking: m_rulesMutex guards the rule list, m_ruleIdMutex the next
// identifier; the load takes them in this order and nothing takes them the
// other way. Database statements run while m_rulesMutex is held.
#ifndef FM_CORRELATE_COMMON_ALM_RULE_LOG_H_
#define FM_CORRELATE_COMMON_ALM_RULE_LOG_H_

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/export.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/alarm_info.h"
#include "fmhost/lock.h"
#include "fmhost/log_base.h"

class SAConnection;

namespace Orvafmdb {
class CDBMaintain;
}  // namespace Orvafmdb

namespace Orvafm {

class CCorRuleLogTest;

class FMCC_EXPORT CCorRuleLog : public CLog {
 public:
  typedef std::list<CorrelateRule_t>::iterator iterator;

  // The store, created and loaded from "tbl_cor_rule" on first use. A failed
  // load is traced and leaves the store with what it read; LoadResult()
  // tells.
  static CCorRuleLog* Instance();
  // Deletes the store. Takes no lock: REQUIRES no thread uses the store.
  static void Destroy();

  ~CCorRuleLog() override;

  // Loads the rules of `table` (InitAdvancedCorRules); `db` is not used.
  long Init(Orvafmdb::CDBMaintain* db, std::string table, int limit);

  // The result of the last Init: kResultOk (33000) when the table was read
  // whole, else its code (kResultLoadFailed (33031), kResultFailed (33002)), so
  // that a caller can tell an empty table from a load that failed.
  // kResultOk (33000) before any Init.
  long LoadResult() const { return m_loadResult.load(); }

  // A new advanced rule identifier: one more than the highest loaded (1
  // for an empty table), then counting up. This holds after a load that
  // failed half way too, so a new rule never takes the identifier of a
  // loaded one. Takes m_ruleIdMutex only.
  long AllocateID();

  // Writes each rule to the table and, once written, holds a copy. `ids`
  // receives one entry per rule, parallel to `rules`: the rule's identifier, or
  // -1 when its write failed (listed under kResultDbWriteFailed (33791)).
  // Enabled rules that were written are appended to `loaded`, and every rule
  // written is held after the rules held before, both in batch order. Callers
  // give each rule an identifier from AllocateID first.
  //
  // The batch is written in one transaction, each rule under a savepoint of
  // its own: a rule whose insert fails is undone alone and the others are
  // committed together. When the commit fails, or the connection is lost
  // before it, every rule of the batch failed and nothing is held; when
  // the commit's answer is lost, the rows it wrote are in doubt (above).
  long AddRules(std::list<CorrelateRule_t>& rules, std::list<long>& ids,
                std::list<CorrelateRule_t>& loaded, RuleErrorMap& errors);
  // Rewrites held rules. A rule not held is listed under
  // kResultRuleNotUpdated (33041); a rule whose statement failed is listed
  // under kResultRuleNotUpdated (33041) and stays as it was; the others replace
  // the held rules with their identifiers. `loaded` is emptied and receives the
  // enabled rules of the batch that were written.
  long UpdateRules(std::list<CorrelateRule_t>& rules,
                   std::list<CorrelateRule_t>& loaded, RuleErrorMap& errors);
  // Deletes rules. An identifier not held is listed under
  // kResultRuleNotDeleted (33042); a rule whose row could not be deleted stays
  // held and is listed under kResultDbWriteFailed (33791).
  long DelRules(const std::list<long>& ids, RuleErrorMap& errors);

  // `out` becomes a copy of every rule held; returns kResultOk (33000).
  long QueryRules(std::list<CorrelateRule_t>& out);
  // Appends the enabled rules (load flag non-zero) to `out`; returns
  // kResultOk (33000).
  long GetEnabledRules(std::list<CorrelateRule_t>& out);
  // Appends, for each identifier in order, a copy of the first rule held with
  // it. kResultOk (33000) when `out` is then not empty, else
  // kResultFailed (33002).
  long GetRulesByIds(const std::list<long>& ids,
                     std::list<CorrelateRule_t>& out);

  // The first rule whose getRuleID() is `id`, or m_rules' end.
  // REQUIRES: m_rulesMutex held by the caller.
  iterator findRule(long id);
  // Whether a rule with that identifier is held and enabled.
  // REQUIRES: m_rulesMutex held by the caller.
  bool IsActiveRule(int id);
  // The same, under m_rulesMutex.
  bool IsActiveRuleEx(int id);
  // Number of rules held, under m_rulesMutex.
  int getRuleCount();
  // For each given rule, fills the HM text of the held rule with the same
  // identifier when it is empty. Memory only: nothing is written.
  void updateHmRuleContent(const std::list<CorrelateRule_t>& rules);

  // The alarm-list text (column AlmInfos): "group-alarm," per alarm, in
  // list order ("3-1007,12--5,-1-5,"); the empty text for an empty list. A
  // leading minus belongs to the group id, so negative ids of either kind
  // read back as written ("12--5": group 12, alarm -5; "-1-5": group -1,
  // alarm 5).
  std::string convertAlmInfo2String(std::list<AlarmInfo_t> alarms);

  // Loads every row of `table` into memory, appending to what is held, and sets
  // the next identifier to one more than the highest read (1 for an empty
  // table), on a failed load too. kResultLoadFailed (33031) without a
  // connection, kResultFailed (33002) when a statement or fetch fails (the rows
  // read so far stay).
  long InitAdvancedCorRules(std::string table, int limit,
                            Orvafmdb::CDBMaintain* db);

  // Runs the caller's select `sql` on the inner rule table (it must return,
  // by name, ruleId, packageId, name, ruleKey, ruleContent, type,
  // corAlarms, rulePeriod, active and item1) and appends one record per row
  // to `out`. `type` and `active` keep their low 8 bits; `corAlarms` is read
  // as comma-separated numbers taken in pairs (group id, alarm id), and an
  // odd count gives no alarm at all. kResultOk (33000), or kResultFailed
  // (33002) on a database failure (records appended before it stay). Takes
  // no store lock.
  long loadInnerCorRuleFromDB(const std::string& sql,
                              std::list<InnerCorRuleAttr_t>& out);
  // Does nothing; returns kResultOk (33000).
  long DelInnerCorRuleFromDB(long ruleId);
  // Sets the active flag of inner rule `ruleId` to `active`, a decimal
  // number in the 16-bit range (-32768 to 32767, an optional sign, blanks
  // and tabs around it allowed). kResultOk (33000); kResultNoConnection
  // (33038) without a connection; kResultRuleNotUpdated (33041) (id listed
  // under it) when no row or several rows changed; kResultFailed (33002) (id
  // listed under it) when the statement fails, or when `active` is not such
  // a number (refused before the table is touched, traced at level 5).
  // Takes no store lock.
  long updateInnerRuleIsActiveInDB(long ruleId, const std::string& active,
                                   RuleErrorMap& errors);

 private:
  friend class CCorRuleLogTest;

  CCorRuleLog();

  // Table writers; REQUIRES: m_rulesMutex held.
  //
  // Inserts `rules` in one transaction; written[i] (one entry per rule, all 0
  // at entry) becomes 1 for each rule whose row the commit made.
  // kResultOk (33000) when the commit was made, kResultFailed (33002) otherwise
  // (then no entry is 1).
  long AddRulesToDB(const std::list<CorrelateRule_t>& rules,
                    std::vector<char>& written);
  // Inserts one rule of AddRulesToDB's transaction under its savepoint.
  // kResultOk (33000) when its row is in; kResultFailed (33002) when it is not
  // (the rule undone alone, the transaction goes on); -1 when the transaction
  // itself is lost.
  struct RuleInserts;
  long AddSingleRuleToDB(RuleInserts& st, const CorrelateRule_t& rule);
  long UpdateRuleInDB(const std::list<CorrelateRule_t>& rules,
                      std::list<long>& failedIds);
  long DelRuleFromDB(const std::list<long>& ids, std::list<long>& failedIds);

  // Reads an alarm-list text into `alarms`. kResultFailed (33002) when the text
  // is empty (`alarms` untouched) or holds no field; otherwise `alarms` is
  // replaced and kResultOk (33000) returned.
  long convertString2AlmInfo(std::list<AlarmInfo_t>& alarms, std::string& text);

  static long BatchResult(const RuleErrorMap& errors, size_t batchSize);

  // A write whose outcome its lost connection left unknown: `held` is the
  // rule held before it (for an add, the rule written).
  struct InDoubt {
    enum Kind { kAdd, kUpdate, kDelete } kind;
    CorrelateRule_t held;
  };
  // Puts back the rows of the writes in doubt. kResultOk (33000) when none is
  // left, kResultFailed (33002) otherwise. REQUIRES: m_rulesMutex held.
  long SettleInDoubt();
  // Records a write in doubt when `conn` was lost; `held` as in InDoubt.
  // REQUIRES: m_rulesMutex held.
  void NoteIfInDoubt(SAConnection* conn, InDoubt::Kind kind,
                     const CorrelateRule_t& held);

  int32_t m_nextRuleId;
  Lock m_ruleIdMutex;
  std::list<CorrelateRule_t> m_rules;
  std::list<InDoubt> m_inDoubt;  // guarded by m_rulesMutex
  Lock m_rulesMutex;
  std::string m_innerTableName;
  std::atomic<long> m_loadResult{kResultOk};

  static std::atomic<CCorRuleLog*> m_pInstance;
  static ACE_Thread_Mutex m_mtxInst;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_ALM_RULE_LOG_H_
