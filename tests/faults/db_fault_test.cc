// Database faults while rule changes run on several threads.
//
// PostgreSQL: a server of the test's own (never the suite's shared one) is
// stopped, fast or immediately, and started again while the workers run.
// SQLite: the database file and its -wal/-shm turn read-only and writable
// again. Afterwards every store's memory equals its table; each worker's
// record of the changes reported done equals its rows of the table, so a
// change reported done is there and a refused one left the table as it was;
// and no change made while the database was up was refused, so the process
// recovers without a restart.
//
// File modes do not bind root: as root the SQLite tests run in a child
// process of this program that lacks the capabilities overriding them.
//
// Exits with 77 (skipped) when every test that ran was skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"
#include "fmhost/sqlapi.h"
#include "support/simple_rule_row.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::AckNotClearMgr;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::IntermittentRuleCfg;
using Orvafm::RuleErrorMap;
using Orvafm::SimpleCorMrbAdapter;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

constexpr int kOk = 33000;
constexpr const char* kChildEnv = "FMCC_FAULT_TEST_CHILD";

// ---- the fault clock and the problems seen -----------------------------

// Odd while a fault is in force. A change that starts and ends at one even
// reading ran wholly while the database was up.
class FaultClock {
 public:
  void BeginFault() { seq_.fetch_add(1); }
  void EndFault() { seq_.fetch_add(1); }
  unsigned Now() const { return seq_.load(); }
  static bool Up(unsigned before, unsigned after) {
    return before == after && before % 2 == 0;
  }

 private:
  std::atomic<unsigned> seq_{0};
};

class Problems {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    if (list_.size() < 50) list_.push_back(text);
    ++count_;
  }
  void Report() {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : list_) ADD_FAILURE() << p;
    if (count_ > list_.size())
      ADD_FAILURE() << (count_ - list_.size()) << " more problems";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  size_t count_ = 0;
};

// ---- table rows as texts ---------------------------------------------------

std::string Render(const SimpleCorRule& r) {
  std::ostringstream out;
  out << "rule " << r.RuleID << " g" << r.GroupID << " a" << r.AlarmID << " e"
      << r.Enabled << " st" << r.SecondTimes << " t" << r.Times << " s"
      << r.Strategy << " ac" << r.AlarmCategory << " [" << r.Comments << "]";
  return out.str();
}

std::string Render(const CorrelateRule_t& r) {
  std::ostringstream out;
  out << "adv " << r.id.getRuleID() << " p" << r.rulePriority << " l"
      << static_cast<int>(r.ruleLoad) << " d" << r.rulePeriod << " ["
      << r.ruleName << "] [" << r.xmlRule << "] [" << r.hmRule << "] [";
  for (const auto& a : r.almInfos) out << a.groupId << "-" << a.alarmId << ",";
  out << "]";
  return out.str();
}

// Reads rows with a connection of its own, opened for each read.
class TableReader {
 public:
  explicit TableReader(std::string connectString)
      : connectString_(std::move(connectString)) {}

  // The simple rules of `kind` (of `group` when not 0), by (GroupID,
  // AlarmID).
  std::vector<std::string> SimpleRows(int kind, int group = 0) {
    std::string sql =
        "select RuleID, GroupID, AlarmID, Enabled, SecondTimes, Times, "
        "Strategy, AlarmCategory, Comments from tbl_simple_correlation "
        "where CorelationCategory = " +
        std::to_string(kind);
    if (group != 0) sql += " and GroupID = " + std::to_string(group);
    sql += " order by GroupID, AlarmID";
    std::vector<std::string> out;
    Read(sql, [&out](SACommand& cmd) {
      out.push_back(Render(fmcc_test::SimpleRuleFromRow(cmd)));
    });
    return out;
  }

  // The advanced rules, by RuleId.
  std::map<long, std::string> AdvancedRows() {
    std::map<long, std::string> out;
    Read(
        "select RuleId, RulePriority, RuleLoad, RulePeriod, RuleName, "
        "XmlRule, HmRule, AlmInfos from tbl_cor_rule",
        [&out](SACommand& cmd) {
          std::ostringstream row;
          row << "adv " << cmd.Field(0).asLong() << " p"
              << cmd.Field(1).asLong() << " l" << cmd.Field(2).asLong() << " d"
              << cmd.Field(3).asLong() << " [" << cmd.Field(4).asString()
              << "] [" << cmd.Field(5).asString() << "] ["
              << cmd.Field(6).asString() << "] [" << cmd.Field(7).asString()
              << "]";
          out[cmd.Field(0).asLong()] = row.str();
        });
    return out;
  }

  long Count(const std::string& table, const std::string& where) {
    long n = -1;
    Read("select count(*) from " + table + " where " + where,
         [&n](SACommand& cmd) { n = cmd.Field(0).asLong(); });
    return n;
  }

 private:
  template <typename F>
  void Read(const std::string& sql, F onRow) {
    try {
      SAConnection conn;
      conn.Connect(connectString_);
      SACommand cmd(&conn, sql);
      cmd.setOption("PreFetchRows", 200L);
      cmd.Execute();
      while (cmd.FetchNext()) onRow(cmd);
    } catch (const SAException& e) {
      ADD_FAILURE() << "cannot read the table: " << sql << ": " << e.ErrText();
    }
  }

  std::string connectString_;
};

// ---- the workers
// -------------------------------------------------------------

struct Tally {
  long done = 0;
  long refused = 0;
};

// One thread's share of the changes: it alone writes its rules, and keeps
// what the table should hold after the changes reported done.
class Worker {
 public:
  Worker(std::string name, FaultClock& clock, Problems& problems)
      : name_(std::move(name)), clock_(clock), problems_(problems) {}
  virtual ~Worker() = default;

  // One change or batch of changes.
  virtual void Step(std::mt19937& rng) = 0;
  // Compares what the worker kept with the table.
  virtual void Check(TableReader& table) = 0;

  const std::string& name() const { return name_; }
  // Read while the worker runs.
  Tally tally() const { return Tally{done_.load(), refused_.load()}; }

 protected:
  // Counts a result; a refusal while the database was up is a problem.
  void Count(bool done, unsigned before, const std::string& what, long code) {
    const unsigned after = clock_.Now();
    if (done) {
      ++done_;
      return;
    }
    ++refused_;
    if (FaultClock::Up(before, after))
      Problem(what + " refused (" + std::to_string(code) +
              ") while the database was up");
  }
  void Problem(const std::string& text) { problems_.Add(name_ + ": " + text); }

  std::string name_;
  FaultClock& clock_;
  Problems& problems_;
  std::atomic<long> done_{0};
  std::atomic<long> refused_{0};
};

// Simple rules of one kind and one group, alarms 1..kAlarms.
class SimpleWorker : public Worker {
 public:
  static constexpr int kAlarms = 12;

  SimpleWorker(std::string name, FaultClock& clock, Problems& problems,
               SimpleCorRuleCfg* store, int kind, int group)
      : Worker(std::move(name), clock, problems),
        store_(store),
        kind_(kind),
        group_(group) {}

  void Check(TableReader& table) override {
    std::vector<std::string> expected;
    for (const auto& entry : model_) expected.push_back(Render(entry.second));
    EXPECT_EQ(expected, table.SimpleRows(kind_, group_))
        << name_ << ": the changes reported done are not the table's rows";
  }

 protected:
  SimpleCorRule NewRule(int alarm, std::mt19937& rng) {
    SimpleCorRule r;
    r.CorelationCategory = kind_;
    r.GroupID = group_;
    r.AlarmID = alarm;
    r.Enabled = static_cast<int32_t>(rng() % 2);
    r.SecondTimes = static_cast<int32_t>(rng() % 10);  // never a long rule
    r.Times = static_cast<int32_t>(rng() % 1000);
    r.Strategy = static_cast<int32_t>(rng() % 5 + 1);
    r.AlarmCategory = static_cast<int32_t>(rng() % 3);
    r.Comments = "it's " + name_ + " #" + std::to_string(++serial_);
    return r;
  }

  // The held rule of this group and alarm, if any.
  bool Held(int alarm, SimpleCorRule& out) {
    std::vector<SimpleCorRule> all;
    store_->getAllRules(all);
    for (const auto& r : all) {
      if (r.GroupID == group_ && r.AlarmID == alarm) {
        out = r;
        return true;
      }
    }
    return false;
  }

  SimpleCorRuleCfg* store_;
  int kind_;
  int group_;
  int serial_ = 0;
  std::map<int, SimpleCorRule> model_;  // alarm -> rule
};

// Changes one rule at a time through the store.
class SetRuleWorker : public SimpleWorker {
 public:
  using SimpleWorker::SimpleWorker;

  void Step(std::mt19937& rng) override {
    const int alarm = static_cast<int>(rng() % kAlarms) + 1;
    auto held = model_.find(alarm);
    SimpleCorRule rule = NewRule(alarm, rng);
    SimpleCorRuleCfg::Operation op = SimpleCorRuleCfg::OP_ADD;
    int failCode = 33032;
    if (held != model_.end()) {
      rule.RuleID = held->second.RuleID;
      op =
          rng() % 2 ? SimpleCorRuleCfg::OP_UPDATE : SimpleCorRuleCfg::OP_DELETE;
      failCode = op == SimpleCorRuleCfg::OP_UPDATE ? 33033 : 33034;
    }
    const unsigned before = clock_.Now();
    long id = 0;
    const int rc = store_->setRule(op, rule, id);
    const std::string what =
        "setRule op " + std::to_string(op) + " alarm " + std::to_string(alarm);
    if (rc == kOk) {
      if (op == SimpleCorRuleCfg::OP_DELETE) {
        model_.erase(alarm);
      } else {
        rule.RuleID = static_cast<int32_t>(id);
        model_[alarm] = rule;
      }
    } else if (rc != 33002 && rc != failCode) {
      Problem(what + " gave " + std::to_string(rc));
    }
    Count(rc == kOk, before, what, rc);
  }
};

// Changes three rules at a time through the remote administration.
class AdapterWorker : public SimpleWorker {
 public:
  AdapterWorker(std::string name, FaultClock& clock, Problems& problems,
                SimpleCorRuleCfg* store, int kind, int group)
      : SimpleWorker(std::move(name), clock, problems, store, kind, group) {
    token_.UserName = CORBA::string_dup("fault-test");
    token_.AccessKey = CORBA::string_dup("unused");
  }

  void Step(std::mt19937& rng) override {
    std::vector<int> free, held;
    for (int a = 1; a <= kAlarms; ++a)
      (model_.count(a) ? held : free).push_back(a);
    std::shuffle(free.begin(), free.end(), rng);
    std::shuffle(held.begin(), held.end(), rng);
    int op = SimpleCorRuleCfg::OP_ADD;
    std::vector<int>* pick = &free;
    if (held.size() >= 3 && (free.size() < 3 || rng() % 3 != 0)) {
      op =
          rng() % 2 ? SimpleCorRuleCfg::OP_UPDATE : SimpleCorRuleCfg::OP_DELETE;
      pick = &held;
    }
    const std::vector<int> alarms(pick->begin(), pick->begin() + 3);
    FmIdl::SimpleCorrelationSeq seq;
    seq.length(3);
    std::vector<SimpleCorRule> rules;
    for (CORBA::ULong i = 0; i < 3; ++i) {
      SimpleCorRule r = NewRule(alarms[i], rng);
      if (op != SimpleCorRuleCfg::OP_ADD) r.RuleID = model_[alarms[i]].RuleID;
      SimpleCorMrbAdapter::convertRule(r, seq[i]);
      rules.push_back(r);
    }
    const unsigned before = clock_.Now();
    const int rc = SimpleCorMrbAdapter::setRules(token_, op, seq);
    const std::string what = "setRules op " + std::to_string(op);
    if (rc == kOk) {
      for (SimpleCorRule& r : rules) {
        if (op == SimpleCorRuleCfg::OP_DELETE) {
          model_.erase(r.AlarmID);
          continue;
        }
        SimpleCorRule stored;
        if (op == SimpleCorRuleCfg::OP_ADD && Held(r.AlarmID, stored))
          r.RuleID = stored.RuleID;
        model_[r.AlarmID] = r;
      }
    } else if (rc == 33001) {
      // Applied in part: which records went in, the store tells; the store
      // itself is compared with the table at the end.
      for (const SimpleCorRule& r : rules) {
        SimpleCorRule stored;
        if (Held(r.AlarmID, stored))
          model_[r.AlarmID] = stored;
        else
          model_.erase(r.AlarmID);
      }
    } else if (rc != 33002 && rc != 33032 && rc != 33033 && rc != 33034) {
      Problem(what + " gave " + std::to_string(rc));
    }
    Count(rc == kOk, before, what, rc);
  }

 private:
  SecurityToken token_;
};

// Advanced rules, two at a time.
class AdvancedWorker : public Worker {
 public:
  AdvancedWorker(std::string name, FaultClock& clock, Problems& problems,
                 int group)
      : Worker(std::move(name), clock, problems), group_(group) {}

  void Step(std::mt19937& rng) override {
    CCorRuleLog* store = CCorRuleLog::Instance();
    const unsigned before = clock_.Now();
    const int choice = model_.size() < 2 ? 0 : static_cast<int>(rng() % 3);
    if (choice == 0) {
      std::list<CorrelateRule_t> batch = {NewRule(store->AllocateID(), rng),
                                          NewRule(store->AllocateID(), rng)};
      std::list<long> ids;
      std::list<CorrelateRule_t> loaded;
      RuleErrorMap errors;
      const long rc = store->AddRules(batch, ids, loaded, errors);
      ExpectOnly(errors, 33791, "AddRules");
      auto id = ids.begin();
      for (const auto& rule : batch) {
        if (id != ids.end() && *id == rule.id.getRuleID())
          model_[rule.id.getRuleID()] = rule;
        else if (id == ids.end() || *id != -1)
          Problem("AddRules gave an identifier out of turn");
        if (id != ids.end()) ++id;
      }
      Count(rc == kOk, before, "AddRules", rc);
      return;
    }
    std::vector<long> held;
    for (const auto& entry : model_) held.push_back(entry.first);
    std::shuffle(held.begin(), held.end(), rng);
    held.resize(2);
    RuleErrorMap errors;
    if (choice == 1) {
      std::list<CorrelateRule_t> batch = {NewRule(held[0], rng),
                                          NewRule(held[1], rng)};
      std::list<CorrelateRule_t> loaded;
      const long rc = store->UpdateRules(batch, loaded, errors);
      ExpectOnly(errors, 33041, "UpdateRules");
      for (const auto& rule : batch)
        if (!Listed(errors, rule.id.getRuleID()))
          model_[rule.id.getRuleID()] = rule;
      Count(rc == kOk, before, "UpdateRules", rc);
    } else {
      const long rc =
          store->DelRules(std::list<long>(held.begin(), held.end()), errors);
      ExpectOnly(errors, 33791, "DelRules");
      for (long id : held)
        if (!Listed(errors, id)) model_.erase(id);
      Count(rc == kOk, before, "DelRules", rc);
    }
  }

  void Check(TableReader& table) override {
    std::map<long, std::string> rows = table.AdvancedRows();
    std::vector<std::string> expected, actual;
    for (const auto& entry : model_) expected.push_back(Render(entry.second));
    for (long id : everUsed_)
      if (rows.count(id)) actual.push_back(rows[id]);
    EXPECT_EQ(expected, actual)
        << name_ << ": the changes reported done are not the table's rows";
  }

 private:
  CorrelateRule_t NewRule(long id, std::mt19937& rng) {
    everUsed_.insert(id);
    CorrelateRule_t r;
    r.id.setAdvRuleID(id);
    r.rulePriority = static_cast<int32_t>(rng() % 10);
    r.ruleLoad = static_cast<signed char>(rng() % 2);
    r.rulePeriod = static_cast<int32_t>(rng() % 600);
    r.ruleName = name_ + " #" + std::to_string(++serial_);
    r.xmlRule = "<rule n='" + std::to_string(serial_) + "'/>";
    r.almInfos = {AlarmInfo_t(group_, static_cast<int32_t>(id))};
    return r;
  }
  void ExpectOnly(const RuleErrorMap& errors, long code, const char* what) {
    for (const auto& entry : errors)
      if (entry.first != code)
        Problem(std::string(what) + " listed rules under " +
                std::to_string(entry.first));
  }
  static bool Listed(const RuleErrorMap& errors, long id) {
    for (const auto& entry : errors)
      for (long listed : entry.second)
        if (listed == id) return true;
    return false;
  }

  int group_;
  int serial_ = 0;
  std::map<long, CorrelateRule_t> model_;
  std::set<long> everUsed_;
};

// ---- the run -------------------------------------------------------------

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

void DestroyStores() {
  AlarmFrequencyRuleCfg::destroy();
  IntermittentRuleCfg::destroy();
  AckNotClearMgr::destroy();
  CCorRuleLog::Destroy();
  CurAlmMgr::destroy();
  Orvafmdb::CDBMaintain::destroy();
}

// Points the database layer at `connectString` and loads every store (but
// the acknowledged-not-cleared one, whose task also uses the database,
// unless `ackNotClear`).
void OpenStores(const std::string& connectString, bool ackNotClear = true) {
  DestroyStores();
  fmcc_test::ResetSettings();
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/fmdb/connection", connectString);
  // Generous: a wait for a connection while the database is up must never
  // run out, or a change would be refused for want of a connection.
  s->setParamValue("/orva/ifms/fmdb/connPoolTimeOut", "20000");
  ASSERT_EQ(kOk, Orvafmdb::CDBMaintain::instance()->Init(5));
  for (int kind = 1; kind <= (ackNotClear ? 3 : 2); ++kind) StoreOf(kind);
  CCorRuleLog::Instance();
}

// The stores of `kinds` and the advanced store against their tables.
void ExpectStoresMatchTables(const std::string& connectString,
                             const std::vector<int>& kinds) {
  TableReader table(connectString);
  for (int kind : kinds) {
    std::vector<SimpleCorRule> held;
    StoreOf(kind)->getAllRules(held);
    std::vector<std::string> memory;
    for (const auto& r : held) memory.push_back(Render(r));
    EXPECT_EQ(memory, table.SimpleRows(kind))
        << "the store of kind " << kind << " differs from its table";
  }
  std::list<CorrelateRule_t> held;
  CCorRuleLog::Instance()->QueryRules(held);
  std::map<long, std::string> memory;
  for (const auto& r : held) memory[r.id.getRuleID()] = Render(r);
  EXPECT_EQ(memory, table.AdvancedRows())
      << "the advanced store differs from its table";
}

// The workers and their threads.
class FaultRun {
 public:
  FaultRun() {
    int group = 100;
    for (int kind = 1; kind <= 3; ++kind) {
      workers_.push_back(std::make_unique<SetRuleWorker>(
          "setRule kind " + std::to_string(kind), clock, problems,
          StoreOf(kind), kind, ++group));
      workers_.push_back(std::make_unique<SetRuleWorker>(
          "setRule' kind " + std::to_string(kind), clock, problems,
          StoreOf(kind), kind, ++group));
      workers_.push_back(std::make_unique<AdapterWorker>(
          "setRules kind " + std::to_string(kind), clock, problems,
          StoreOf(kind), kind, ++group));
    }
    workers_.push_back(
        std::make_unique<AdvancedWorker>("advanced", clock, problems, 201));
    workers_.push_back(
        std::make_unique<AdvancedWorker>("advanced'", clock, problems, 202));
  }

  ~FaultRun() { StopThreads(); }

  // A few changes of each worker, one worker at a time.
  void StepEach(int steps) {
    for (size_t i = 0; i < workers_.size(); ++i) {
      std::mt19937 rng(static_cast<unsigned>(1000 + i));
      for (int n = 0; n < steps; ++n) workers_[i]->Step(rng);
    }
  }

  void StartThreads() {
    stop_ = false;
    for (size_t i = 0; i < workers_.size(); ++i) {
      threads_.emplace_back([this, i] {
        std::mt19937 rng(static_cast<unsigned>(7 + i));
        while (!stop_.load()) workers_[i]->Step(rng);
      });
    }
  }

  void StopThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Every store against its table, and every worker against its rows.
  void CheckTables(const std::string& connectString) {
    ExpectStoresMatchTables(connectString, {1, 2, 3});
    TableReader table(connectString);
    for (auto& w : workers_) w->Check(table);
  }

  Tally Total() const {
    Tally t;
    for (const auto& w : workers_) {
      t.done += w->tally().done;
      t.refused += w->tally().refused;
    }
    return t;
  }

  void Print(const char* title) const {
    std::cout << title << ":";
    for (const auto& w : workers_)
      std::cout << " [" << w->name() << " " << w->tally().done << " done, "
                << w->tally().refused << " refused]";
    std::cout << std::endl;
  }

  FaultClock clock;
  Problems problems;

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// One change of every kind by the test itself, each of which must end as
// `expectDone` says; memory must not move on a refusal. `group` keeps the
// rules apart from the workers'.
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
      EXPECT_EQ(kOk, rc) << "add to kind " << kind;
      r.RuleID = static_cast<int32_t>(id);
      r.Times = 9;
      EXPECT_EQ(kOk, store->setRule(SimpleCorRuleCfg::OP_UPDATE, r, id))
          << "update of kind " << kind;
      // Through the remote administration: a delete of the rule.
      FmIdl::SimpleCorrelationSeq seq;
      seq.length(1);
      SimpleCorMrbAdapter::convertRule(r, seq[0]);
      SecurityToken token;
      token.UserName = CORBA::string_dup("fault-test");
      token.AccessKey = CORBA::string_dup("unused");
      EXPECT_EQ(kOk, SimpleCorMrbAdapter::setRules(
                         token, SimpleCorRuleCfg::OP_DELETE, seq))
          << "remote delete of kind " << kind;
    } else {
      EXPECT_NE(kOk, rc) << "add to kind " << kind;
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
  const int count = adv->getRuleCount();
  const long rc = adv->AddRules(batch, ids, loaded, errors);
  if (expectDone) {
    EXPECT_EQ(kOk, rc) << "advanced add";
    rule.rulePriority = 4;
    batch = {rule};
    EXPECT_EQ(kOk, adv->UpdateRules(batch, loaded, errors))
        << "advanced update";
    EXPECT_EQ(kOk, adv->DelRules({rule.id.getRuleID()}, errors))
        << "advanced delete";
  } else {
    EXPECT_NE(kOk, rc) << "advanced add";
    EXPECT_EQ(std::list<long>{-1}, ids);
    EXPECT_EQ(count, adv->getRuleCount());
  }
}

// No refused probe may have reached a table.
void ExpectNoProbeRows(const std::string& connectString, int group) {
  TableReader table(connectString);
  EXPECT_EQ(0, table.Count("tbl_simple_correlation",
                           "GroupID = " + std::to_string(group)));
  EXPECT_EQ(0, table.Count("tbl_cor_rule", "RuleName = 'probe'"));
}

// ---- a PostgreSQL server of the test's own ---------------------------------

std::string PostgresBin() {
  std::string found;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) == 0 &&
        ::access((bin + "/pg_ctl").c_str(), X_OK) == 0)
      found = bin;
  }
  return found;
}

// A cluster in a temporary directory, reached only through a socket there.
// As root the server runs as the postgres user. A watchdog process stops
// the server and removes the directory if this process ends on any path
// without doing so.
class PgServer {
 public:
  // False with `why` when the server cannot be set up.
  bool Create(const std::string& bin, std::string& why) {
    bin_ = bin;
    char tmpl[] = "/tmp/fmcc-fault-pg.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    user_ = ::getpwuid(::geteuid()) ? ::getpwuid(::geteuid())->pw_name : "";
    if (::geteuid() == 0) {
      const passwd* pg = ::getpwnam("postgres");
      if (pg == nullptr || ::chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        why = "no postgres user to run the server as";
        return false;
      }
      run_ = "runuser -u postgres -- ";
      user_ = "postgres";
    }
    StartWatchdog();
    if (Shell(run_ + bin_ + "/initdb -D " + dir_ + "/data -A trust -U " +
              user_ + " -E SQL_ASCII --locale=C -N >" + dir_ +
              "/initdb.log 2>&1") != 0) {
      why = "initdb failed, see " + dir_ + "/initdb.log";
      return false;
    }
    return true;
  }

  bool Start() {
    running_ = Shell(run_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                     "/server.log -w -t 60 -o \"-c listen_addresses='' -k " +
                     dir_ + " -c fsync=off\" start >/dev/null 2>&1") == 0;
    return running_;
  }

  // `mode`: "fast" or "immediate".
  bool Stop(const std::string& mode) {
    const bool ok = Shell(run_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m " +
                          mode + " -w -t 60 stop >/dev/null 2>&1") == 0;
    if (ok) running_ = false;
    return ok;
  }

  // Through the server's own socket, or through a socket in `hostDir`.
  std::string ConnectString(const std::string& hostDir = "") const {
    return "postgresql://host=" + (hostDir.empty() ? dir_ : hostDir) +
           " user=" + user_ + " dbname=postgres";
  }
  const std::string& SocketDir() const { return dir_; }

  ~PgServer() {
    if (running_) Stop("immediate");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (watchdogPipe_ >= 0) {
      ::close(watchdogPipe_);
      int status = 0;
      ::waitpid(watchdog_, &status, 0);
    }
  }

 private:
  static int Shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  void StartWatchdog() {
    const std::string cleanup = run_ + bin_ + "/pg_ctl -D " + dir_ +
                                "/data -m immediate -w stop >/dev/null 2>&1;"
                                " rm -rf " +
                                dir_;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) != 0) {
      }
      ::execl("/bin/sh", "sh", "-c", cleanup.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    watchdog_ = pid;
    watchdogPipe_ = fds[1];
  }

  std::string bin_, dir_, user_, run_;
  bool running_ = false;
  pid_t watchdog_ = -1;
  int watchdogPipe_ = -1;
};

class DbFaultTest : public ::testing::Test {
 protected:
  void TearDown() override { DestroyStores(); }
};

// Outages of a running server: workers change rules through every store
// while the server is stopped (fast: sessions are ended; immediate: the
// server is killed and recovers from its log at the next start) and
// started again; the test's own changes during each outage are refused.
TEST_F(DbFaultTest, PostgresStopsAndStartsWhileRulesChange) {
  const std::string bin = PostgresBin();
  if (bin.empty()) GTEST_SKIP() << "no PostgreSQL server programs";
  PgServer server;
  std::string why;
  if (!server.Create(bin, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(server.Start()) << "cannot start the test's server";
  OpenStores(server.ConnectString());
  if (HasFatalFailure()) return;

  FaultRun run;
  run.StepEach(4);
  run.StartThreads();
  const char* const modes[] = {"fast", "immediate", "fast", "immediate"};
  int outages = 0;
  for (const char* mode : modes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.clock.BeginFault();
    ASSERT_TRUE(server.Stop(mode)) << "pg_ctl stop -m " << mode;
    ProbeEveryStore(false, 900, ++outages, mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(server.Start()) << "pg_ctl start after -m " << mode;
    run.clock.EndFault();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.StopThreads();
  run.problems.Report();
  ProbeEveryStore(true, 901, 1, "after the last start");
  run.CheckTables(server.ConnectString());
  ExpectNoProbeRows(server.ConnectString(), 900);

  const Tally total = run.Total();
  EXPECT_GT(total.refused, 0) << "no change met an outage";
  run.Print("changes");
  std::cout << "outages: " << outages << " (2 fast, 2 immediate); changes "
            << total.done << " done, " << total.refused << " refused"
            << std::endl;
}

// ---- a connection cut after the server answered
// ------------------------------

// A socket in front of the server that forwards every connection. Armed
// with a text, it cuts the connection whose client sends it once the server
// has answered in full (ReadyForQuery), and forwards none of the answer: the
// statement is done, and its caller hears only that the connection is gone.
class CuttingProxy {
 public:
  // Listens on `dir`/.s.PGSQL.5432 and forwards to `serverDir`'s socket.
  CuttingProxy(const std::string& dir, const std::string& serverDir)
      : server_(serverDir + "/.s.PGSQL.5432") {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(dir + "/.s.PGSQL.5432");
    if (listen_ < 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0)
      return;
    accepter_ = std::thread([this] { Accept(); });
  }

  ~CuttingProxy() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : links_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }

  bool ok() const { return accepter_.joinable(); }
  void Arm(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = text;
    fired_ = false;
  }
  bool Fired() {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }

 private:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = Address(server_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr),
                                  sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      links_.emplace_back([this, client, server] { Link(client, server); });
    }
  }

  static bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // True when `answer` holds a whole ReadyForQuery message.
  static bool Answered(const std::string& answer) {
    size_t at = 0;
    while (at + 5 <= answer.size()) {
      const auto* p =
          reinterpret_cast<const unsigned char*>(answer.data() + at);
      const size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) |
                         (size_t{p[3]} << 8) | size_t{p[4]};
      if (at + 1 + len > answer.size()) return false;
      if (p[0] == 'Z') return true;
      at += 1 + len;
    }
    return false;
  }

  void Link(int client, int server) {
    bool cutting = false;
    std::string answer;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> l(mu_);
          if (!armed_.empty() &&
              std::string(buf, static_cast<size_t>(n)).find(armed_) !=
                  std::string::npos) {
            armed_.clear();
            cutting = true;
          }
        }
        if (!WriteAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (cutting) {
          answer.append(buf, static_cast<size_t>(n));
          if (Answered(answer)) {
            std::lock_guard<std::mutex> l(mu_);
            fired_ = true;
            break;
          }
        } else if (!WriteAll(client, buf, static_cast<size_t>(n))) {
          break;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string server_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> links_;  // touched by the accepting thread only
  std::mutex mu_;
  std::string armed_;
  bool fired_ = false;
};

// A change whose connection is cut once the server has done it is
// reported refused, and the store puts the table back before its next
// change, so memory and table agree and the refusal holds.
TEST_F(DbFaultTest, PostgresChangeDoneButUnheardIsPutBack) {
  const std::string bin = PostgresBin();
  if (bin.empty()) GTEST_SKIP() << "no PostgreSQL server programs";
  PgServer server;
  std::string why;
  if (!server.Create(bin, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(server.Start()) << "cannot start the test's server";
  char tmpl[] = "/tmp/fmcc-fault-proxy.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string proxyDir = tmpl;
  {
    CuttingProxy proxy(proxyDir, server.SocketDir());
    ASSERT_TRUE(proxy.ok());
    OpenStores(server.ConnectString(proxyDir), /*ackNotClear=*/false);
    if (HasFatalFailure()) return;
    SimpleCorRuleCfg* simple = AlarmFrequencyRuleCfg::instance();
    CCorRuleLog* adv = CCorRuleLog::Instance();
    TableReader table(server.ConnectString());

    // The rules the changes start from.
    SimpleCorRule held;
    held.CorelationCategory = 1;
    held.GroupID = 5;
    held.AlarmID = 1;
    held.Comments = "held";
    long id = 0;
    ASSERT_EQ(kOk, simple->setRule(SimpleCorRuleCfg::OP_ADD, held, id));
    held.RuleID = static_cast<int32_t>(id);
    CorrelateRule_t heldAdv;
    heldAdv.id.setAdvRuleID(adv->AllocateID());
    heldAdv.ruleName = "held";
    {
      std::list<CorrelateRule_t> batch = {heldAdv}, loaded;
      std::list<long> ids;
      RuleErrorMap errors;
      ASSERT_EQ(kOk, adv->AddRules(batch, ids, loaded, errors));
    }

    struct Case {
      const char* name;
      const char* cutAfter;  // text of the statement whose answer is lost
      std::function<bool()> change;  // true when reported done
    };
    int alarm = 10;
    const Case cases[] = {
        {"simple add", "insert into tbl_simple_correlation",
         [&] {
           SimpleCorRule r = held;
           r.AlarmID = ++alarm;
           long newId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_ADD, r, newId) == kOk;
         }},
        {"simple update", "update tbl_simple_correlation",
         [&] {
           SimpleCorRule r = held;
           r.Times = 77;
           r.Comments = "changed";
           long sameId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_UPDATE, r, sameId) ==
                  kOk;
         }},
        {"simple delete", "delete from tbl_simple_correlation",
         [&] {
           long sameId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_DELETE, held, sameId) ==
                  kOk;
         }},
        {"advanced add", "COMMIT",
         [&] {
           CorrelateRule_t r;
           r.id.setAdvRuleID(adv->AllocateID());
           r.ruleName = "added";
           std::list<CorrelateRule_t> batch = {r}, loaded;
           std::list<long> ids;
           RuleErrorMap errors;
           return adv->AddRules(batch, ids, loaded, errors) == kOk;
         }},
        {"advanced update", "COMMIT",
         [&] {
           CorrelateRule_t r = heldAdv;
           r.ruleName = "changed";
           std::list<CorrelateRule_t> batch = {r}, loaded;
           RuleErrorMap errors;
           return adv->UpdateRules(batch, loaded, errors) == kOk;
         }},
        {"advanced delete", "delete from tbl_cor_rule",
         [&] {
           RuleErrorMap errors;
           return adv->DelRules({heldAdv.id.getRuleID()}, errors) == kOk;
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> simpleBefore = table.SimpleRows(1);
      const std::map<long, std::string> advBefore = table.AdvancedRows();
      proxy.Arm(c.cutAfter);
      EXPECT_FALSE(c.change()) << "reported done";
      ASSERT_TRUE(proxy.Fired()) << "the connection was not cut";
      // The server did the change...
      EXPECT_TRUE(simpleBefore != table.SimpleRows(1) ||
                  advBefore != table.AdvancedRows())
          << "the cut came before the change was done";
      // ... and the next change of the store puts it back first.
      SimpleCorRule other = held;
      other.GroupID = 6;
      other.AlarmID = ++alarm;
      long otherId = 0;
      ASSERT_EQ(kOk, simple->setRule(SimpleCorRuleCfg::OP_ADD, other, otherId));
      other.RuleID = static_cast<int32_t>(otherId);
      ASSERT_EQ(kOk,
                simple->setRule(SimpleCorRuleCfg::OP_DELETE, other, otherId));
      RuleErrorMap errors;
      CorrelateRule_t probe;
      probe.id.setAdvRuleID(adv->AllocateID());
      probe.ruleName = "next";
      std::list<CorrelateRule_t> batch = {probe}, loaded;
      std::list<long> ids;
      ASSERT_EQ(kOk, adv->AddRules(batch, ids, loaded, errors));
      ASSERT_EQ(kOk, adv->DelRules({probe.id.getRuleID()}, errors));
      EXPECT_EQ(simpleBefore, table.SimpleRows(1));
      EXPECT_EQ(advBefore, table.AdvancedRows());
    }
    ExpectStoresMatchTables(server.ConnectString(), {1});
  }
  std::error_code ec;
  std::filesystem::remove_all(proxyDir, ec);
}

// ---- SQLite made read-only -------------------------------------------------

// As root, runs the current test again in a child process without the
// capabilities that override file modes, and returns true (the child's
// result is this test's; `skipped` tells whether it skipped). Otherwise
// returns false: the test runs here.
bool RanUnprivileged(bool& skipped) {
  skipped = false;
  if (::geteuid() != 0 || std::getenv(kChildEnv) != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || ::access("/usr/bin/setpriv", X_OK) != 0) {
    ADD_FAILURE() << "root needs setpriv to run this test without its "
                     "file-mode override";
    return true;
  }
  const std::string command =
      std::string(kChildEnv) +
      "=1 /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search,"
      "-fowner,-linux_immutable -- " +
      self + " --gtest_filter=" + info->test_suite_name() + "." + info->name();
  const int rc = std::system(command.c_str());
  const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (status == 77) {
    skipped = true;
    return true;
  }
  EXPECT_EQ(0, status) << "the unprivileged run failed (its output is above)";
  return true;
}

// A directory with a database file; the modes of the file and its -wal and
// -shm can be changed. Removed at the end.
class SqliteFile {
 public:
  SqliteFile() {
    char tmpl[] = "/tmp/fmcc-fault-sqlite.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~SqliteFile() {
    SetMode(0644);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::string path() const { return dir_ + "/fault.db"; }
  std::string ConnectString() const { return "sqlite3://db=" + path(); }

  void SetMode(mode_t mode) {
    for (const char* suffix : {"", "-wal", "-shm"})
      ::chmod((path() + suffix).c_str(), mode);
  }
  // True when the file modes bind this process.
  bool ModesBind() const {
    const int fd = ::open(path().c_str(), O_RDWR);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

 private:
  std::string dir_;
};

// A connection opened while the file is read-only is refused rather than
// kept: kept, it could never write again once the file is writable.
TEST_F(DbFaultTest, SqliteConnectionOpenedReadOnlyIsNotKept) {
  bool skipped = false;
  if (RanUnprivileged(skipped)) {
    if (skipped) GTEST_SKIP() << "skipped in the unprivileged run";
    return;
  }
  SqliteFile file;
  ASSERT_TRUE(file.ok());
  {
    SAConnection setup;
    setup.Connect(file.ConnectString());
    SACommand(&setup, "create table t(x integer)").Execute();
  }
  Orvafmdb::OrvaDBConnPool pool(file.ConnectString(), 1, 1000);
  file.SetMode(0444);
  ASSERT_TRUE(file.ModesBind());
  try {
    SAPooledConnection conn = pool.getConn(1000);
    ADD_FAILURE() << "a read-only connection was lent";
  } catch (const SAException& e) {
    EXPECT_EQ(8, e.ErrNativeCode()) << e.ErrText();
  }
  file.SetMode(0644);
  SAPooledConnection conn = pool.getConn(1000);
  EXPECT_NO_THROW(SACommand(conn.ptr(), "insert into t values(1)").Execute());
}

// The file turns read-only while workers change rules, then writable again.
// Connections open before keep writing (modes are checked when a file is
// opened); the ones the pool opens meanwhile cannot write.
TEST_F(DbFaultTest, SqliteTurnsReadOnlyWhileRulesChange) {
  bool skipped = false;
  if (RanUnprivileged(skipped)) {
    if (skipped) GTEST_SKIP() << "skipped in the unprivileged run";
    return;
  }
  SqliteFile file;
  ASSERT_TRUE(file.ok());
  OpenStores(file.ConnectString());
  if (HasFatalFailure()) return;

  FaultRun run;
  // One at a time: the pool has opened one connection when the fault comes.
  run.StepEach(4);
  run.clock.BeginFault();
  file.SetMode(0444);
  ASSERT_TRUE(file.ModesBind()) << "file modes do not bind this process";
  run.StartThreads();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Tally duringFault = run.Total();
  file.SetMode(0644);
  run.clock.EndFault();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.StopThreads();
  run.problems.Report();
  ProbeEveryStore(true, 901, 1, "once writable again");
  run.CheckTables(file.ConnectString());

  EXPECT_GT(duringFault.refused, 0) << "no change met the read-only file";
  const Tally total = run.Total();
  run.Print("changes");
  std::cout << "read-only spells: 1; changes " << total.done << " done, "
            << total.refused << " refused" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (rc == 0 && unit->test_to_run_count() > 0 &&
      unit->skipped_test_count() == unit->test_to_run_count())
    return 77;
  return rc;
}
