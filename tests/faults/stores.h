// The rule stores of the process as the fault test drives them: opened on
// one database, compared with its tables, probed with changes of the
// test's own.
#ifndef FMCC_TESTS_FAULTS_STORES_H_
#define FMCC_TESTS_FAULTS_STORES_H_

#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace fmcc_fault {

// The store of simple rules of `kind`: 1 frequency, 2 intermittent, 3
// acknowledged-not-cleared.
Orvafm::SimpleCorRuleCfg* StoreOf(int kind);

// Destroys every store, the current-alarm store and the database layer.
// REQUIRES: no thread uses them.
void DestroyStores();

// Points the database layer at `connectString` and loads every store (but
// the acknowledged-not-cleared one, whose task also uses the database,
// unless `ackNotClear`); a fatal test failure when the database layer
// cannot start.
void OpenStores(const std::string& connectString, bool ackNotClear = true);

// The stores of `kinds` and the advanced store against their tables, as
// test failures.
void ExpectStoresMatchTables(const std::string& connectString,
                             const std::vector<int>& kinds);

// One change of every kind by the test itself, each of which must end as
// `expectDone` says; memory must not move on a refusal. `group` keeps the
// rules apart from the workers'.
void ProbeEveryStore(bool expectDone, int group, int alarm, const char* when);

// No refused probe of `group` may have reached a table.
void ExpectNoProbeRows(const std::string& connectString, int group);

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_STORES_H_
