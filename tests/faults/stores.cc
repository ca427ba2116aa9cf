/*
 * Opens the process-wide rule stores on a chosen database and checks them from outside, by
 * comparing their contents with rows read on a separate connection and by making small changes of
 * its own. OpenStores runs before anything else here, since the other functions reach the stores
 * through their instance calls. Simple rules are compared as ordered lists, advanced rules as maps
 * by identifier.
 */
#include "faults/stores.h"

#include <gtest/gtest.h>

#include <list>
#include <map>

#include "faults/table_reader.h"
#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

namespace fmcc_fault {

using Orvafm::AckNotClearMgr;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::IntermittentRuleCfg;
using Orvafm::RuleErrorMap;
using Orvafm::SimpleCorMrbAdapter;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// Any kind other than 1 or 2 gives the acknowledged-not-cleared store, so callers must keep to 1,
// 2 and 3.
SimpleCorRuleCfg* StoreOf(int kind) {
  switch (kind) {
    case 1:
      return AlarmFrequencyRuleCfg::instance();
    case 2:
      return IntermittentRuleCfg::instance();
    default:
      return AckNotClearMgr::instance();
  }
}

// The rule stores go first and the database layer last, so no store outlives the layer it works
// through.
void DestroyStores() {
  AlarmFrequencyRuleCfg::destroy();
  IntermittentRuleCfg::destroy();
  AckNotClearMgr::destroy();
  CCorRuleLog::Destroy();
  CurAlmMgr::destroy();
  Orvafmdb::CDBMaintain::destroy();
}

void OpenStores(const std::string& connectString, bool ackNotClear) {
  // The old instances go before the settings change, so that nothing opened on the previous
  // database is carried over to the new one.
  DestroyStores();
  fmcc_test::ResetSettings();
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/fmdb/connection", connectString);
  // Generous: a wait for a connection while the database is up must never
  // run out, or a change would be refused for want of a connection.
  s->setParamValue("/orva/ifms/fmdb/connPoolTimeOut", "20000");
  // Init comes after the settings it depends on. A failed ASSERT only returns from this function,
  // so a caller has to look for the fatal failure itself before using the stores.
  ASSERT_EQ(Orvafm::kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5));
  // The calls are made only for their effect: the first use of an instance happens here, not in
  // the middle of a test.
  for (int kind = 1; kind <= (ackNotClear ? 3 : 2); ++kind) StoreOf(kind);
  CCorRuleLog::Instance();
}

void ExpectStoresMatchTables(const std::string& connectString,
                             const std::vector<int>& kinds) {
  TableReader table(connectString);
  for (int kind : kinds) {
    std::vector<SimpleCorRule> held;
    StoreOf(kind)->getAllRules(held);
    std::vector<std::string> memory;
    for (const auto& r : held) memory.push_back(Render(r));
    // Order counts in this comparison: getAllRules has to give the rules by GroupID and then
    // AlarmID, as the query sorts them.
    EXPECT_EQ(memory, table.SimpleRows(kind))
        << "the store of kind " << kind << " differs from its table";
  }
  std::list<CorrelateRule_t> held;
  CCorRuleLog::Instance()->QueryRules(held);
  // Keyed by identifier, so the order in which QueryRules lists the rules does not matter.
  std::map<long, std::string> memory;
  for (const auto& r : held) memory[r.id.getRuleID()] = Render(r);
  EXPECT_EQ(memory, table.AdvancedRows())
      << "the advanced store differs from its table";
}

// When changes should succeed, each rule is added, updated and deleted again, so a successful
// probe leaves no rows behind. When they should be refused, only the add is tried, and the store's
// size before and after is compared.
void ProbeEveryStore(bool expectDone, int group, int alarm, const char* when) {
  SCOPED_TRACE(when);
  for (int kind = 1; kind <= 3; ++kind) {
    SimpleCorRuleCfg* store = StoreOf(kind);
    std::vector<SimpleCorRule> before, after;
    store->getAllRules(before);
    SimpleCorRule r;
    r.CorelationCategory = kind;
    r.GroupID = group;
    r.AlarmID = alarm;
    r.Comments = "probe";
    long id = 0;
    const int rc = store->setRule(SimpleCorRuleCfg::OP_ADD, r, id);
    store->getAllRules(after);
    if (expectDone) {
      EXPECT_EQ(Orvafm::kResultOk, rc) << "add to kind " << kind;
      // The update and the remote delete find the rule by the identifier the add gave back.
      r.RuleID = static_cast<int32_t>(id);
      r.Times = 9;
      EXPECT_EQ(Orvafm::kResultOk,
                store->setRule(SimpleCorRuleCfg::OP_UPDATE, r, id))
          << "update of kind " << kind;
      // Through the remote administration: a delete of the rule.
      FmIdl::SimpleCorrelationSeq seq;
      seq.length(1);
      SimpleCorMrbAdapter::convertRule(r, seq[0]);
      SecurityToken token;
      // The token's string members take ownership of a plain char pointer, so they are given
      // copies made by the CORBA allocator.
      token.UserName = CORBA::string_dup("fault-test");
      token.AccessKey = CORBA::string_dup("unused");
      EXPECT_EQ(Orvafm::kResultOk, SimpleCorMrbAdapter::setRules(
                                       token, SimpleCorRuleCfg::OP_DELETE, seq))
          << "remote delete of kind " << kind;
    } else {
      EXPECT_NE(Orvafm::kResultOk, rc) << "add to kind " << kind;
      EXPECT_EQ(before.size(), after.size()) << "kind " << kind;
    }
  }
  CCorRuleLog* adv = CCorRuleLog::Instance();
  CorrelateRule_t rule;
  rule.id.setAdvRuleID(adv->AllocateID());
  rule.ruleName = "probe";
  rule.almInfos = {AlarmInfo_t(group, alarm)};
  std::list<CorrelateRule_t> batch = {rule}, loaded;
  std::list<long> ids;
  RuleErrorMap errors;
  // Taken before the add, as the count a refusal must leave unchanged.
  const int count = adv->getRuleCount();
  const long rc = adv->AddRules(batch, ids, loaded, errors);
  if (expectDone) {
    EXPECT_EQ(Orvafm::kResultOk, rc) << "advanced add";
    rule.rulePriority = 4;
    // The list holds a copy of the rule, so it has to be built again for the new priority to reach
    // the store.
    batch = {rule};
    EXPECT_EQ(Orvafm::kResultOk, adv->UpdateRules(batch, loaded, errors))
        << "advanced update";
    EXPECT_EQ(Orvafm::kResultOk, adv->DelRules({rule.id.getRuleID()}, errors))
        << "advanced delete";
  } else {
    EXPECT_NE(Orvafm::kResultOk, rc) << "advanced add";
    // A refused rule is reported as -1 in its place in the list; with one rule in the batch, that
    // is exactly one -1.
    EXPECT_EQ(std::list<long>{-1}, ids);
    EXPECT_EQ(count, adv->getRuleCount());
  }
}

void ExpectNoProbeRows(const std::string& connectString, int group) {
  TableReader table(connectString);
  // Count gives -1 when the read fails, so an unreadable table does not pass as an empty one.
  EXPECT_EQ(0, table.Count("tbl_simple_correlation",
                           "GroupID = " + std::to_string(group)));
  EXPECT_EQ(0, table.Count("tbl_cor_rule", "RuleName = 'probe'"));
}

}  // namespace fmcc_fault
