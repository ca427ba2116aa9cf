// The program end to end: rules of every kind added with fmcorr, a recorded
// stream with its times replayed through one engine and through five, and
// what the engines decided read back from tbl_alarm_log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/temp_dir.h"
#include "support/work_dir_db.h"

namespace {

namespace fs = std::filesystem;

using fmcc_test::JsonInt;
using fmcc_test::Result;

using Row = fmcc_test::TextRow;

std::string Text(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) s += (i > 0 ? " " : "  ") + r[i];
    s += "\n";
  }
  return s;
}

// `got` against `want` row by row; "*" in `want` matches any cell.
::testing::AssertionResult SameRows(const std::vector<Row>& got,
                                    const std::vector<Row>& want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].size() == want[i].size();
    for (size_t j = 0; same && j < got[i].size(); ++j)
      same = want[i][j] == "*" || want[i][j] == got[i][j];
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\nwant:\n"
                                       << Text(want) << "got:\n"
                                       << Text(got);
}

class EngineReplay : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Runs fmcorr with --dir and `args`.
  Result Run(const std::vector<std::string>& args) {
    return fmcc_test::RunFmcorr(FMCORR_BIN, dir_, args);
  }

  // The id fmcorr gave the rule it added ("added frequency rule 3 ...").
  std::string AddSimple(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"simple", "add"};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = Run(all);
    EXPECT_EQ(r.rc, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("rule ([0-9]+)"))) {
      ADD_FAILURE() << "no rule id in: " << r.out;
      return "?";
    }
    return m[1];
  }

  // The rows `sql` returns, each column as text.
  std::vector<Row> Query(const std::string& sql) {
    std::vector<Row> rows;
    std::string error;
    if (!fmcc_test::WorkDirRows(dir_, tmp_ / "test-trace.log", sql, &rows,
                                &error))
      ADD_FAILURE() << error;
    return rows;
  }

  fmcc_test::TempDir tmp_{"fmcorr-ereplay-"};
  fs::path dir_ = tmp_ / "var";
};

// Link down (rule of config/rules/link-down.xml): root (1, 1001) at Port=3,
// its severity set to 1; (1, 1002) at the same location attached, one at
// Port=4 released after its hold; (1, 1003) anywhere attached. Frequency
// (2, 2001) 3 in 60 s; intermittent (3, 3001) 3 cycles in 60 s, its last
// alarm left raised and entered again when the stream ends; an
// acknowledged-not-cleared rule, which never marks a record; (9, 9001) no
// rule names.
TEST_F(EngineReplay, EveryKindOfRuleMarksTheStoredRows) {
  ASSERT_EQ(Run({"init"}).rc, 0);
  const std::string freq =
      AddSimple({"--kind", "frequency", "--group", "2", "--alarm", "2001",
                 "--times", "3", "--seconds", "60"});
  const std::string inter =
      AddSimple({"--kind", "intermittent", "--group", "3", "--alarm", "3001",
                 "--times", "3", "--seconds", "60"});
  AddSimple({"--kind", "ack", "--group", "1", "--alarm", "1001", "--seconds",
             "60", "--strategy", "1"});
  const Result imported =
      Run({"rules", "import",
           std::string(FMCC_SOURCE_DIR) + "/config/rules/link-down.xml"});
  ASSERT_EQ(imported.rc, 0) << imported.err;
  const std::string adv =
      std::to_string(JsonInt(Run({"--json", "rules", "list"}).out, "id"));

  const fs::path csv = tmp_ / "stream.csv";
  std::ofstream(csv)
      << "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,"
         "clear_status,ack_utc_time,location,time\n"
         "1,1,1,1001,5,3,0,0,0,\"Port=3\",1700000000.0\n"
         "1,2,1,1002,5,3,0,0,0,\"Port=3\",1700000005.25\n"
         "1,3,1,1002,5,3,0,0,0,\"Port=4\",1700000006.0\n"
         "1,4,1,1003,5,3,0,0,0,\"Port=9\",1700000007.0\n"
         "2,2,1,1002,5,3,1,0,1700000008,\"Port=3\",1700000008.0\n"
         "1,10,2,2001,5,2,0,0,0,\"Port=1\",1700000010.0\n"
         "1,11,2,2001,5,2,0,0,0,\"Port=1\",1700000020.0\n"
         "1,12,2,2001,5,2,0,0,0,\"Port=1\",1700000030.0\n"
         "1,13,2,2001,5,2,0,0,0,\"Port=1\",1700000040.0\n"
         "9,13,2,2001,5,2,0,1,0,\"Port=1\",1700000041.0\n"
         "1,20,3,3001,5,4,0,0,0,\"Port=2\",1700000050.0\n"
         "9,20,3,3001,5,4,0,1,0,\"Port=2\",1700000052.0\n"
         "1,21,3,3001,5,4,0,0,0,\"Port=2\",1700000054.0\n"
         "9,21,3,3001,5,4,0,1,0,\"Port=2\",1700000056.0\n"
         "1,22,3,3001,5,4,0,0,0,\"Port=2\",1700000058.0\n"
         "9,22,3,3001,5,4,0,1,0,\"Port=2\",1700000060.0\n"
         "1,23,3,3001,5,4,0,0,0,\"Port=2\",1700000062.0\n"
         "1,30,9,9001,5,3,0,0,0,\"Port=5\",1700000065.0\n"
         "9,1,1,1001,5,3,0,1,0,\"Port=3\",1700000070.0\n";

  // Csn, Kind, CorResult, CorKind, CorRuleId, CorRootCsn, Suppressed,
  // CorCount, Severity, OccurTime; by CSN, then as stored.
  const std::vector<Row> want = {
      {"1", "1", "root", "4", adv, "-", "0", "0", "1", "1700000000000"},
      {"1", "9", "", "0", "*", "-", "0", "*", "*", "1700000070000"},
      {"2", "1", "correlated", "4", adv, "1", "0", "0", "3", "1700000005250"},
      {"2", "2", "follow_up", "4", adv, "1", "0", "0", "3", "1700000008000"},
      {"3", "1", "released", "4", adv, "-", "0", "0", "3", "1700000006000"},
      {"4", "1", "correlated", "4", adv, "1", "0", "0", "3", "1700000007000"},
      {"10", "1", "", "0", "*", "-", "0", "*", "2", "1700000010000"},
      {"11", "1", "", "0", "*", "-", "0", "*", "2", "1700000020000"},
      {"12", "1", "frequent", "1", freq, "-", "0", "3", "2", "1700000030000"},
      {"13", "1", "folded", "1", freq, "12", "1", "4", "2", "1700000040000"},
      {"13", "9", "follow_up", "1", freq, "12", "1", "4", "2", "1700000041000"},
      {"20", "1", "", "0", "*", "-", "0", "*", "4", "1700000050000"},
      {"20", "9", "", "0", "*", "-", "0", "*", "4", "1700000052000"},
      {"21", "1", "", "0", "*", "-", "0", "*", "4", "1700000054000"},
      {"21", "9", "", "0", "*", "-", "0", "*", "4", "1700000056000"},
      {"22", "1", "", "0", "*", "-", "0", "*", "4", "1700000058000"},
      {"22", "9", "intermittent", "2", inter, "*", "0", "3", "4",
       "1700000060000"},
      {"23", "1", "flapping", "2", inter, "22", "1", "*", "4", "1700000062000"},
      {"23", "1", "reentered", "2", inter, "*", "0", "*", "4", "*"},
      {"30", "1", "", "0", "*", "-", "0", "*", "3", "1700000065000"},
  };

  for (const char* engines : {"1", "5"}) {
    SCOPED_TRACE(std::string("--engines ") + engines);
    const Result r =
        Run({"--json", "replay", csv.string(), "--engines", engines});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(JsonInt(r.out, "read"), 19) << r.out;
    EXPECT_EQ(JsonInt(r.out, "refused"), 0) << r.out;
    // Every record read is stored, and the one the engine made besides.
    EXPECT_EQ(JsonInt(r.out, "stored"), 20) << r.out;
    EXPECT_EQ(JsonInt(r.out, "lost"), 0) << r.out;
    const long run = JsonInt(r.out, "run_id");
    ASSERT_GT(run, 0) << r.out;
    EXPECT_TRUE(
        SameRows(Query("select Csn, Kind, coalesce(CorResult, ''), "
                       "coalesce(CorKind, 0), coalesce(CorRuleId, 0), "
                       "coalesce(CorRootCsn, '-'), coalesce(Suppressed, 0), "
                       "coalesce(CorCount, 0), Severity, OccurTime "
                       "from tbl_alarm_log where RunId = " +
                       std::to_string(run) + " order by Csn, id"),
                 want));
  }
}

}  // namespace
