// The remote administration of the simple rules: converts between the wire
// records of the remote interface and the rule stores, and for every batch
// writes one audit record and, for alarm-frequency and intermittent rules,
// sends one change event to the alarm preprocessing.
//
// Stateless: every operation is static, and any number of remote calls may
// run at once. Each record of a batch is applied under its store's lock for
// that record only, so a batch is not atomic: records before a failing one
// stay applied, and two batches on one store may interleave.
//
// Callers are trusted: the servant (simple_cor_servant.h) checks the
// caller's access key before it calls here.
#ifndef FM_CORRELATE_COMMON_SIMPLE_COR_MRB_ADAPTER_H_
#define FM_CORRELATE_COMMON_SIMPLE_COR_MRB_ADAPTER_H_

#include <list>
#include <string>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmhost/audit.h"
#include "fmhost/event_sender.h"
#include "fmhost_idl/simple_correlation.hh"

namespace Orvafm {

class SimpleCorRuleCfg;

using FmIdl::SimpleCorrelation;
using FmIdl::SimpleCorrelationSeq;
using FmIdl::SimpleCorrelationSeq_out;

class FMCC_EXPORT SimpleCorMrbAdapter {
 public:
  // Applies a batch of adds (1), updates (2) or deletes (3) to the store of the
  // first record's kind (CorelationCategory); the other records' kind is not
  // looked at. Returns kResultOk (33000) for an empty batch (no audit, no
  // event); kResultInvalidArgument (33021) for a bad operation type or first
  // kind (no audit, no event); otherwise the audit record's result: the common
  // code when all records ended alike (or the batch has one record), else
  // kResultPartial (33001) when some succeeded and kResultFailed (33002) when
  // none did.
  //
  // The audit record is one row of tbl_audit_log: the token's user name,
  // OperationName such as "Add_Alarm_Freq_Rule", Description and
  // TargetLabel from the message catalogue, Target the first record's rule
  // id (-1 when every add failed), Total, FailedCount and Result. The change
  // event carries the records that succeeded (see sendNotificationToFmpre).
  static int setRules(const SecurityToken& token, int operationType,
                      const SimpleCorrelationSeq& rules);

  // Hands a new sequence to `rules` (the caller owns it) and fills it with
  // every rule of `ruleCategory`, ordered by (GroupID, AlarmID).
  // kResultOk (33000); kResultInvalidArgument (33021) for a bad category (the
  // sequence stays empty); kResultNoMemory (33011) when the sequence cannot be
  // made; the store's load result (kResultFailed (33002),
  // kResultLoadFailed (33031)) when its load from the table failed (the
  // sequence stays empty: what the store holds is not the table).
  static int getRules(int ruleCategory, SimpleCorrelationSeq_out rules);

  // Wire to rule: every member except CorelationCategory; the rule keeps the
  // kind it was created with.
  static void convertRule(const SimpleCorrelation& from, SimpleCorRule& to);
  // Rule to wire: all ten members.
  static void convertRule(const SimpleCorRule& from, SimpleCorrelation& to);
  // Rule to event text: "CorelationCategory RuleID Enabled GroupID AlarmID
  // AlarmCategory SecondTimes Times Strategy" in decimal, no comment.
  static void convertRule(const SimpleCorRule& from, std::string& to);

  // The change event's type for an add of a rule of the kind; an update
  // and a delete are the next two.
  static constexpr int kFrequencyEventBase = 40;
  static constexpr int kIntermittentEventBase = 43;

  // Sends the change event "EventForPreprocess" of source class
  // "FMNameValueSourceClass": type 40/41/42 for add/update/delete of kind 1,
  // 43/44/45 for kind 2; nothing for kind 3 or any other pair.
  static void sendNotificationToFmpre(int operationType, long ruleCategory,
                                      std::list<FMNameValue_t> values);

 private:
  static int checkOpType(int operationType, const SimpleCorrelationSeq& rules);
  static SimpleCorRuleCfg* getRuleCfg(int ruleCategory);
  static int getResult(unsigned total, unsigned failedCount);
  static int writeLog(const SecurityToken& token, long ruleCategory,
                      long operationType, unsigned long total,
                      unsigned long failedCount, long ruleId, int result,
                      bool sameResult);
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SIMPLE_COR_MRB_ADAPTER_H_
