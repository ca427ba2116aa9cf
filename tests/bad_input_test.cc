// Bad input to the simple-rule stores and their remote administration, one
// row per input: what is given, the result it must get, the level-5 traces
// that say why, and the proof that nothing else changed. Every row starts
// on the same seeded stores of all three kinds; before and after the input
// it takes each store's memory (getAllRules) and the whole rule table (a
// raw select on a connection of its own), plus the number of audit and
// event rows, and compares them with what the row expects: no change at
// all for a refused input, exactly the accepted records for the rest.
// Afterwards the stores are reloaded from the table and must read back the
// same rules.
//
// Comment texts that would break a statement built by splicing are
// accepted and must reach the table byte for byte; on PostgreSQL they run
// a second time on a server that reads backslashes in literals as escapes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"
#include "fm_correlate_common/simple_cor_servant.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "support/simple_rule_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultInsertUnchanged;
using Orvafm::kResultInvalidArgument;
using Orvafm::kResultOk;
using Orvafm::kResultPartial;
using Orvafm::kResultRuleNotUpdated;
using Orvafm::kResultUpdateUnchanged;
using Orvafm::SimpleCorMrbAdapter;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// What a row's run returns when the call raised CORBA::NO_PERMISSION.
constexpr int kNoPermission = -1;

constexpr SimpleCorRuleCfg::Operation kAdd = SimpleCorRuleCfg::OP_ADD;
constexpr SimpleCorRuleCfg::Operation kUpdate = SimpleCorRuleCfg::OP_UPDATE;
constexpr SimpleCorRuleCfg::Operation kDelete = SimpleCorRuleCfg::OP_DELETE;

// Rules by kind, then RuleID: the stores' memory or the table's rows.
using Model = std::map<int, std::map<int32_t, SimpleCorRule>>;

SimpleCorRule Rule(int kind, int32_t id, int32_t group, int32_t alarm,
                   const std::string& comments, int32_t secondTimes = 0) {
  SimpleCorRule r;
  r.CorelationCategory = kind;
  r.RuleID = id;
  r.GroupID = group;
  r.AlarmID = alarm;
  r.Enabled = 1;
  r.SecondTimes = secondTimes;
  r.Times = 3;
  r.Strategy = 4;
  r.AlarmCategory = 2;
  r.Comments = comments;
  return r;
}

// The seed of every row: rule ids overlap between the kinds on purpose.
const std::vector<SimpleCorRule>& Seed() {
  static const std::vector<SimpleCorRule> seed = {
      Rule(1, 1, 1, 1, "f-one", 60), Rule(1, 2, 1, 2, "f-two"),
      Rule(1, 5, 3, 3, ""),          Rule(2, 1, 1, 1, "i-one", 10),
      Rule(2, 2, 2, 1, "i-two"),     Rule(3, 1, 1, 1, "a-one", 100),
      Rule(3, 3, 4, 4, "a-three"),
  };
  return seed;
}

Model SeedModel() {
  Model m;
  for (const SimpleCorRule& r : Seed()) m[r.CorelationCategory][r.RuleID] = r;
  return m;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// One line per rule, every field, for readable differences.
std::string Render(const Model& m) {
  std::string out;
  for (const auto& kind : m)
    for (const auto& entry : kind.second) {
      const SimpleCorRule& r = entry.second;
      out +=
          "[" + std::to_string(kind.first) + "] " + std::to_string(r.RuleID) +
          " kind=" + std::to_string(r.CorelationCategory) +
          " alarm=" + std::to_string(r.GroupID) + "/" +
          std::to_string(r.AlarmID) + " en=" + std::to_string(r.Enabled) +
          " st=" + std::to_string(r.SecondTimes) +
          " t=" + std::to_string(r.Times) + " s=" + std::to_string(r.Strategy) +
          " ac=" + std::to_string(r.AlarmCategory) + " '" +
          Printable(r.Comments) + "'\n";
    }
  return out;
}

SimpleCorRuleCfg* Store(int kind) {
  switch (kind) {
    case 1:
      return Orvafm::AlarmFrequencyRuleCfg::instance();
    case 2:
      return Orvafm::IntermittentRuleCfg::instance();
    default:
      return Orvafm::AckNotClearMgr::instance();
  }
}

int SetRule(int kind, SimpleCorRuleCfg::Operation op, const SimpleCorRule& r) {
  long id = 0;
  return Store(kind)->setRule(op, r, id);
}

FmIdl::SimpleCorrelation Wire(const SimpleCorRule& r) {
  FmIdl::SimpleCorrelation w;
  SimpleCorMrbAdapter::convertRule(r, w);
  return w;
}

FmIdl::SimpleCorrelationSeq Batch(const std::vector<SimpleCorRule>& rules) {
  FmIdl::SimpleCorrelationSeq seq;
  seq.length(static_cast<CORBA::ULong>(rules.size()));
  for (CORBA::ULong i = 0; i < rules.size(); ++i) seq[i] = Wire(rules[i]);
  return seq;
}

FmIdl::SecurityToken Token(const std::string& key) {
  FmIdl::SecurityToken t;
  t.UserName = CORBA::string_dup("operator1");
  t.AccessKey = CORBA::string_dup(key.c_str());
  return t;
}

int AdapterSet(int op, const std::vector<SimpleCorRule>& rules) {
  return SimpleCorMrbAdapter::setRules(Token("not-looked-at"), op,
                                       Batch(rules));
}

class BadInput;

struct Row {
  std::string name;   // the test's name
  std::string input;  // for people
  std::function<int(BadInput&)> run;
  int result = 0;
  std::vector<std::string> traces;     // level-5 texts, each must appear
  long audits = 0;                     // audit rows the input adds
  long auditResult = 0;                // the last audit row's result then
  long events = 0;                     // event rows the input adds
  std::function<void(Model&)> change;  // what an accepted input changes
  bool escapingServer = false;  // PostgreSQL, standard_conforming_strings off
};

class BadInput : public fmcc_test::SimpleRuleTest,
                 public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    fmcc_test::SimpleRuleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const SimpleCorRule& r : Seed()) InsertRow(r);
    keyFile_ = ::testing::TempDir() + "fmcc-bad-input-" +
               std::to_string(::getpid()) + ".key";
    std::remove(keyFile_.c_str());
    ASSERT_EQ(0, Orvaremote::SetUpKeyFile(keyFile_));
    ASSERT_EQ(0, Orvaremote::ReadKeyFile(keyFile_, key_));
    OrvaSetting::Setting::instance()->setParamValue(Orvaremote::kKeyFileSetting,
                                                    keyFile_);
  }
  void TearDown() override {
    if (!keyFile_.empty()) std::remove(keyFile_.c_str());
    fmcc_test::SimpleRuleTest::TearDown();
  }

 public:
  const std::string& key() const { return key_; }
  Orvafm::SimpleCorServant& servant() { return servant_; }

  static Model Memory() {
    Model m;
    for (int kind = 1; kind <= 3; ++kind) {
      std::vector<SimpleCorRule> rules;
      Store(kind)->getAllRules(rules);
      for (const SimpleCorRule& r : rules) m[kind][r.RuleID] = r;
    }
    return m;
  }

  // Every row of the table, whatever its kind.
  Model Table() {
    Model m;
    try {
      SACommand cmd(Helper(),
                    "select Enabled, RuleID, GroupID, AlarmID, AlarmCategory, "
                    "SecondTimes, Times, CorelationCategory, Strategy, "
                    "Comments from tbl_simple_correlation");
      cmd.Execute();
      while (cmd.FetchNext()) {
        SimpleCorRule r;
        r.Enabled = static_cast<int32_t>(cmd.Field("Enabled").asLong());
        r.RuleID = static_cast<int32_t>(cmd.Field("RuleID").asLong());
        r.GroupID = static_cast<int32_t>(cmd.Field("GroupID").asLong());
        r.AlarmID = static_cast<int32_t>(cmd.Field("AlarmID").asLong());
        r.AlarmCategory =
            static_cast<int32_t>(cmd.Field("AlarmCategory").asLong());
        r.SecondTimes = static_cast<int32_t>(cmd.Field("SecondTimes").asLong());
        r.Times = static_cast<int32_t>(cmd.Field("Times").asLong());
        r.CorelationCategory =
            static_cast<int32_t>(cmd.Field("CorelationCategory").asLong());
        r.Strategy = static_cast<int32_t>(cmd.Field("Strategy").asLong());
        r.Comments = cmd.Field("Comments").asString();
        m[r.CorelationCategory][r.RuleID] = r;
      }
    } catch (const SAException& e) {
      ADD_FAILURE() << "reading the table: " << e.ErrText();
    }
    return m;
  }

  // The PostgreSQL setting of a connection of the stores' pool.
  std::string PoolStandardStrings() {
    try {
      auto* maintain = Orvafmdb::CDBMaintain::instance();
      SAPooledConnection conn =
          maintain->GetDBPool()->getConn(maintain->getConnPoolTimeOut());
      SACommand cmd(conn.ptr(), "show standard_conforming_strings");
      cmd.Execute();
      if (cmd.FetchNext()) return cmd.Field(0).asString();
    } catch (const SAException& e) {
      ADD_FAILURE() << e.ErrText();
    }
    return std::string();
  }

 private:
  std::string keyFile_;
  std::string key_;
  Orvafm::SimpleCorServant servant_;
};

TEST_P(BadInput, GetsItsResultAndChangesNothingElse) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.input);
  std::unique_ptr<void, std::function<void(void*)>> resetServer;
  if (isPostgres()) {
    if (row.escapingServer) {
      const std::string db = ReadOne("select current_database()");
      ASSERT_TRUE(Exec("alter database " + db +
                       " set standard_conforming_strings = off"));
      // Put back for the later tests of this process, however this ends.
      resetServer = {
          this, [this, db](void*) {
            Exec("alter database " + db + " reset standard_conforming_strings");
          }};
      Orvafmdb::CDBMaintain::destroy();  // new connections take the setting
      ASSERT_EQ(kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5));
    }
    ASSERT_EQ(row.escapingServer ? "off" : "on", PoolStandardStrings());
  }

  // The stores load the seed; memory and table agree before the input.
  const Model seed = SeedModel();
  ASSERT_EQ(Render(seed), Render(Memory()));
  ASSERT_EQ(Render(seed), Render(Table()));
  const long audits = CountRows("tbl_audit_log");
  const long events = CountRows("tbl_fm_event");

  fmcc_test::TraceCapture trace;
  EXPECT_EQ(row.result, row.run(*this));
  for (const std::string& t : row.traces) EXPECT_TRUE(trace.Has(5, t)) << t;

  Model want = seed;
  if (row.change) row.change(want);
  EXPECT_EQ(Render(want), Render(Memory())) << "the stores' memory";
  EXPECT_EQ(Render(want), Render(Table())) << "the table";
  EXPECT_EQ(audits + row.audits, CountRows("tbl_audit_log"));
  if (row.audits > 0) {
    EXPECT_EQ(std::to_string(row.auditResult),
              ReadOne("select Result from tbl_audit_log order by id desc"));
  }
  EXPECT_EQ(events + row.events, CountRows("tbl_fm_event"));

  // What the table holds is what a restart loads.
  DestroyStores();
  EXPECT_EQ(Render(want), Render(Memory())) << "the stores after a reload";
}

// Changes that accepted inputs make to the seed.
std::function<void(Model&)> Put(std::vector<SimpleCorRule> rules) {
  return [rules](Model& m) {
    for (const SimpleCorRule& r : rules) m[r.CorelationCategory][r.RuleID] = r;
  };
}

std::function<void(Model&)> Erase(int kind, std::vector<int32_t> ids) {
  return [kind, ids](Model& m) {
    for (int32_t id : ids) m[kind].erase(id);
  };
}

int Servant(BadInput& t, const std::string& key, int op,
            const std::vector<SimpleCorRule>& rules) {
  try {
    return t.servant().setRules(Token(key), op, Batch(rules));
  } catch (const CORBA::NO_PERMISSION&) {
    return kNoPermission;
  }
}

std::string OpTrace(int op) {
  return "SimpleCorMrbAdapter::checkOpType: invalid operationType " +
         std::to_string(op);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  const std::string long301(301, 'c');
  const std::string kindName[] = {"", "Frequency", "Intermittent",
                                  "AckNotClear"};
  const std::string refusedRecord =
      "SimpleCorMrbAdapter::setRules: "
      "cfg->setRule,  return ";

  // A comment of 301 bytes straight to each store, for each operation; a
  // delete checks it too though it writes no comment.
  for (int kind = 1; kind <= 3; ++kind) {
    const struct {
      const char* name;
      SimpleCorRuleCfg::Operation op;
      SimpleCorRule rule;
    } ops[] = {
        {"Add", kAdd, Rule(kind, 0, 9, 9, long301)},
        {"Update", kUpdate, Rule(kind, 1, 1, 1, long301)},
        {"Delete", kDelete, Rule(kind, 1, 1, 1, long301)},
    };
    for (const auto& o : ops) {
      Row r;
      r.name = "Comment301Bytes_" + kindName[kind] + "Store_" + o.name;
      r.input = std::string(o.name) + " of a " + kindName[kind] +
                " rule with a comment of 301 bytes, through the store";
      r.run = [kind, op = o.op, rule = o.rule](BadInput&) {
        return SetRule(kind, op, rule);
      };
      r.result = kResultInvalidArgument;
      rows.push_back(r);
    }
  }

  // The same through the remote adapter: the batch is audited as refused
  // and, for kinds 1 and 2, the change event goes out with no rule in it.
  {
    const struct {
      const char* name;
      int op;
      SimpleCorRule rule;
      long events;
    } ops[] = {
        {"Add", kAdd, Rule(1, 0, 9, 9, long301), 1},
        {"Update", kUpdate, Rule(1, 1, 1, 1, long301), 1},
        {"Delete", kDelete, Rule(1, 1, 1, 1, long301), 1},
        {"AddAckNotClear", kAdd, Rule(3, 0, 9, 9, long301), 0},
    };
    for (const auto& o : ops) {
      Row r;
      r.name = std::string("Comment301Bytes_Adapter_") + o.name;
      r.input = std::string("setRules ") + o.name +
                " batch of one rule with a comment of 301 bytes";
      r.run = [op = o.op, rule = o.rule](BadInput&) {
        return AdapterSet(op, {rule});
      };
      r.result = kResultInvalidArgument;
      r.traces = {refusedRecord + "33021"};
      r.audits = 1;
      r.auditResult = kResultInvalidArgument;
      r.events = o.events;
      rows.push_back(r);
    }
    Row r;
    r.name = "Comment301Bytes_Adapter_AfterAGoodRecord";
    r.input =
        "setRules add batch: a good rule, then one with a comment of "
        "301 bytes";
    r.run = [long301](BadInput&) {
      return AdapterSet(kAdd,
                        {Rule(1, 0, 9, 9, "fine"), Rule(1, 0, 9, 10, long301)});
    };
    r.result = kResultPartial;
    r.traces = {refusedRecord + "33021"};
    r.audits = 1;
    r.auditResult = kResultPartial;
    r.events = 1;
    r.change = Put({Rule(1, 6, 9, 9, "fine")});
    rows.push_back(r);
  }

  // Operation numbers other than 1, 2 and 3.
  for (int op : {0, 4, -1}) {
    Row r;
    r.name = "UnknownOperation_Adapter_" +
             (op < 0 ? "Minus" + std::to_string(-op) : std::to_string(op));
    r.input = "setRules with operationType " + std::to_string(op);
    r.run = [op](BadInput&) {
      return AdapterSet(op, {Rule(1, 1, 1, 1, "x"), Rule(1, 0, 9, 9, "y")});
    };
    r.result = kResultInvalidArgument;
    r.traces = {OpTrace(op)};
    rows.push_back(r);
    for (int kind = 1; kind <= 3; ++kind) {
      Row s;
      s.name = "UnknownOperation_" + kindName[kind] + "Store_" +
               (op < 0 ? "Minus" + std::to_string(-op) : std::to_string(op));
      s.input = "store setRule with operation " + std::to_string(op) +
                " on the " + kindName[kind] + " store";
      s.run = [op, kind](BadInput&) {
        return SetRule(kind, static_cast<SimpleCorRuleCfg::Operation>(op),
                       Rule(kind, 1, 1, 1, "x"));
      };
      s.result = kResultInvalidArgument;
      s.traces = {"SimpleCorRuleCfg::setRule: bad Operation " +
                  std::to_string(op)};
      rows.push_back(s);
    }
  }

  // A first record of no known kind: the batch is refused whole, the valid
  // records behind it included.
  {
    const struct {
      const char* name;
      int category;
      int op;
    } cats[] = {
        {"0_Add", 0, kAdd}, {"4_Add", 4, kAdd}, {"Minus1_Delete", -1, kDelete}};
    for (const auto& c : cats) {
      Row r;
      r.name = std::string("UnknownCategory_Adapter_") + c.name;
      r.input = "setRules whose first record has CorelationCategory " +
                std::to_string(c.category) + ", the second a valid kind 1";
      r.run = [c](BadInput&) {
        return AdapterSet(c.op, {Rule(c.category, 1, 1, 1, "f-one"),
                                 Rule(1, 1, 1, 1, "f-one")});
      };
      r.result = kResultInvalidArgument;
      r.traces = {"SimpleCorMrbAdapter::getRuleCfg: invalid ruleCategory " +
                      std::to_string(c.category),
                  "SimpleCorMrbAdapter::setRules: setRules failure"};
      rows.push_back(r);
    }
  }

  // A batch mixing kinds goes whole to the first record's store, as that
  // store's kind; the stores the other records name stay as they were.
  {
    Row r;
    r.name = "MixedKinds_AddGoesToTheFirstRecordsStore";
    r.input = "setRules add batch of kinds 2, 1, 3";
    r.run = [](BadInput&) {
      return AdapterSet(kAdd, {Rule(2, 0, 7, 1, "m1"), Rule(1, 0, 7, 2, "m2"),
                               Rule(3, 0, 7, 3, "m3")});
    };
    r.result = kResultOk;
    r.audits = 1;
    r.auditResult = kResultOk;
    r.events = 1;
    r.change = Put({Rule(2, 3, 7, 1, "m1"), Rule(2, 4, 7, 2, "m2"),
                    Rule(2, 5, 7, 3, "m3")});
    rows.push_back(r);

    r = Row();
    r.name = "MixedKinds_DeleteGoesToTheFirstRecordsStore";
    r.input =
        "setRules delete batch: frequency rule 5, then a record of "
        "kind 3 with RuleID 1";
    r.run = [](BadInput&) {
      return AdapterSet(kDelete,
                        {Rule(1, 5, 3, 3, ""), Rule(3, 1, 1, 1, "a-one")});
    };
    r.result = kResultOk;
    r.audits = 1;
    r.auditResult = kResultOk;
    r.events = 1;
    r.change = Erase(1, {5, 1});  // the frequency rule 1, not the other
    rows.push_back(r);

    r = Row();
    r.name = "MixedKinds_UpdateFindsOnlyTheFirstRecordsStore";
    r.input =
        "setRules update batch: ack-not-cleared rule 3, then a record "
        "of kind 1 with the RuleID of frequency rule 2";
    r.run = [](BadInput&) {
      return AdapterSet(kUpdate, {Rule(3, 3, 4, 4, "a-three changed"),
                                  Rule(1, 2, 1, 2, "f-two changed")});
    };
    r.result = kResultPartial;
    r.traces = {refusedRecord + std::to_string(kResultRuleNotUpdated)};
    r.audits = 1;
    r.auditResult = kResultPartial;
    r.change = Put({Rule(3, 3, 4, 4, "a-three changed")});
    rows.push_back(r);
  }

  // Remote calls with a key other than the key file's: refused before any
  // store is asked, with one audit record of the refusal.
  {
    const struct {
      const char* name;
      std::function<std::string(const std::string&)> key;
      int op;
      SimpleCorRule rule;
    } keys[] = {
        {"WrongKey_Delete",
         [](const std::string& k) {
           std::string w = k;
           w[0] = w[0] == '0' ? '1' : '0';
           return w;
         },
         kDelete, Rule(2, 1, 1, 1, "")},
        {"EmptyKey_Add", [](const std::string&) { return std::string(); }, kAdd,
         Rule(3, 0, 9, 9, "intruder")},
        {"KeyWithLineEnd_Update", [](const std::string& k) { return k + "\n"; },
         kUpdate, Rule(1, 1, 1, 1, "intruder")},
    };
    for (const auto& k : keys) {
      Row r;
      r.name = std::string("RemoteCall_") + k.name;
      r.input = std::string("servant setRules, ") + k.name;
      r.run = [k](BadInput& t) {
        return Servant(t, k.key(t.key()), k.op, {k.rule});
      };
      r.result = kNoPermission;
      r.traces = {
          "SimpleCorServant::setRules: access refused for user "
          "\"operator1\""};
      r.audits = 1;
      r.auditResult = kResultFailed;
      rows.push_back(r);
    }
  }

  // Comments that would end a literal, open one, or start a comment or a
  // second statement, were they spliced into the statement text. Each is
  // added through the adapter and written over an existing rule through the
  // store, and must come back as given.
  {
    const struct {
      const char* name;
      std::string text;
    } texts[] = {
        {"DollarQuotes", "$$"},
        {"DollarQuotedStatement", "$$; delete from tbl_simple_correlation; $$"},
        {"TaggedDollarQuotes", "$x$ ' $x$"},
        {"EscapeStringLiteral", "E'\\\\'"},
        {"QuoteSemicolonComment", "'; --"},
        {"BackslashQuote", "\\'"},
        {"BackslashQuoteStatement",
         "x\\'); delete from tbl_simple_correlation; --"},
        {"QuoteParenComment", "'); --"},
        {"DoubleQuote", "\""},
        {"DoubleQuoteParenComment", "\"); drop table tbl_audit_log; --"},
        {"ControlBytes", "\x01\x02\x07\b\t\n\v\f\r\x1b\x1f\x7f"},
        {"ParameterMarkers", ":Comments ? ?1 $1 @p"},
        {"FormatDirectives", "%s%n%d"},
        {"Backslashes300", std::string(300, '\\')},
    };
    for (bool escaping : {false, true}) {
      if (escaping && fmcc_test::TestBackend() != "postgresql") continue;
      for (const auto& c : texts) {
        Row r;
        r.name = std::string("SqlBreakingComment_") + c.name +
                 (escaping ? "_EscapingServer" : "");
        r.input = "comment '" + Printable(c.text) + "'" +
                  (escaping ? " (standard_conforming_strings off)" : "");
        const std::string text = c.text;
        r.run = [text](BadInput&) {
          const int added = AdapterSet(kAdd, {Rule(1, 0, 8, 8, text)});
          const int updated = SetRule(3, kUpdate, Rule(3, 3, 4, 4, text));
          return added != kResultOk ? added : updated;
        };
        r.result = kResultOk;
        r.audits = 1;
        r.auditResult = kResultOk;
        r.events = 1;
        r.change = Put({Rule(1, 6, 8, 8, text), Rule(3, 3, 4, 4, text)});
        r.escapingServer = escaping;
        rows.push_back(r);
      }
    }
  }
  // A NUL byte cannot come over the wire, but a host may hand one to a
  // store. SQLite keeps it; PostgreSQL text cannot hold it, so there the
  // statement is refused rather than the comment cut short in the table
  // while memory keeps it whole.
  {
    const bool pg = fmcc_test::TestBackend() == "postgresql";
    const std::string text("before\0after", 12);
    Row r;
    r.name = "NulByteComment_FrequencyStore_Add";
    r.input = "store add of a rule whose comment holds a NUL byte";
    r.run = [text](BadInput&) {
      return SetRule(1, kAdd, Rule(1, 0, 8, 8, text));
    };
    r.result = pg ? kResultInsertUnchanged : kResultOk;
    if (pg) {
      r.traces = {"SimpleCorRuleCfg::insertRule", "holds a NUL byte"};
    } else {
      r.change = Put({Rule(1, 6, 8, 8, text)});
    }
    rows.push_back(r);

    r = Row();
    r.name = "NulByteComment_AckNotClearStore_Update";
    r.input = "store update of a rule to a comment holding a NUL byte";
    r.run = [text](BadInput&) {
      return SetRule(3, kUpdate, Rule(3, 3, 4, 4, text));
    };
    r.result = pg ? kResultUpdateUnchanged : kResultOk;
    if (pg) {
      r.traces = {"SimpleCorRuleCfg::updateRule", "holds a NUL byte"};
    } else {
      r.change = Put({Rule(3, 3, 4, 4, text)});
    }
    rows.push_back(r);
  }
  return rows;
}

// Rows print as their names in failure messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.name;
                         });

}  // namespace
