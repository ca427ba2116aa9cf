// The set-aside file keeps every record it is given, its time included,
// whatever form the file had: a new file has the time column, a file of the
// older form keeps it while no record has a time and is rewritten into the
// new form, every earlier line reading as it did, when one has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "replay_csv.h"
#include "set_aside_file.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace fmcorr {
namespace {

namespace fs = std::filesystem;

using fmcc_test::Slurp;

void Put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

ReplayRecord Rec(int32_t csn, std::string location, int64_t timeMs = 0) {
  ReplayRecord r;
  r.kind = 1;
  r.csn = csn;
  r.groupId = 3;
  r.alarmId = 300;
  r.severity = 2;
  r.location = std::move(location);
  r.hasTime = timeMs != 0;
  r.timeMs = timeMs;
  return r;
}

// The records the file reads back as, and the reader's form; a refused
// line fails the test.
std::vector<ReplayRecord> ReadBack(const fs::path& p, bool* withTime) {
  std::ifstream in(p, std::ios::binary);
  ReplayCsvReader reader(in);
  std::vector<ReplayRecord> out;
  for (;;) {
    const ReplayCsvReader::Status st = reader.Next();
    if (st == ReplayCsvReader::kEnd) break;
    EXPECT_EQ(st, ReplayCsvReader::kRecord) << reader.error();
    if (st != ReplayCsvReader::kRecord) break;
    out.push_back(reader.record());
  }
  *withTime = reader.withTime();
  return out;
}

class SetAsideFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  bool Append(const std::vector<ReplayRecord>& records, bool* converted,
              std::string* error) {
    return AppendSetAside(file_.string(), records, converted, error);
  }

  fmcc_test::TempDir dir_{"fmcorr-setaside-file-"};
  fs::path file_ = dir_ / "set-aside.csv";
};

TEST_F(SetAsideFile, ANewFileHasTheTimeColumn) {
  const std::vector<ReplayRecord> first = {Rec(1, "a, b", 1798185600250),
                                           Rec(2, "c")};
  const std::vector<ReplayRecord> second = {Rec(3, "\"q\"", 1798185600000)};
  bool converted = true;
  std::string error;
  ASSERT_TRUE(Append(first, &converted, &error)) << error;
  EXPECT_FALSE(converted);
  ASSERT_TRUE(Append(second, &converted, &error)) << error;
  EXPECT_FALSE(converted);
  EXPECT_EQ(Slurp(file_), std::string(kReplayHeaderWithTime) +
                              "\n"
                              "1,1,3,300,0,2,0,0,0,a, b,"
                              "2026-12-25T08:00:00.250Z\n"
                              "1,2,3,300,0,2,0,0,0,c,\n"
                              "1,3,3,300,0,2,0,0,0,\"\"\"q\"\"\","
                              "2026-12-25T08:00:00Z\n");
  bool withTime = false;
  EXPECT_EQ(ReadBack(file_, &withTime),
            (std::vector<ReplayRecord>{first[0], first[1], second[0]}));
  EXPECT_TRUE(withTime);
}

TEST_F(SetAsideFile, AnOlderFileKeepsItsFormUntilARecordHasATime) {
  // As an earlier version wrote it, mended by hand since: a location with
  // commas, a quoted one with blanks after it, a CRLF line, an empty line
  // and a last line without its end.
  const std::string old = std::string(kReplayHeader) +
                          "\n"
                          "1,1,3,300,0,2,0,0,0,Frame=1, Slot=2\n"
                          "1,2,3,300,0,2,0,0,0,\"x,\"\"y\"\"\"  \n"
                          "\n"
                          "1,3,3,300,0,2,0,0,0,crlf\r\n"
                          "1,4,3,300,0,2,0,0,0,Frame=1,1798185600";
  Put(file_, old);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  const std::vector<ReplayRecord> before = {Rec(1, "Frame=1, Slot=2"),
                                            Rec(2, "x,\"y\""), Rec(3, "crlf"),
                                            Rec(4, "Frame=1,1798185600")};

  // No time: appended in the file's own form, after a line end.
  bool converted = true;
  std::string error;
  ASSERT_TRUE(Append({Rec(5, "no time")}, &converted, &error)) << error;
  EXPECT_FALSE(converted);
  EXPECT_EQ(Slurp(file_), old + "\n1,5,3,300,0,2,0,0,0,no time\n");

  // A time: the file is rewritten into the form with the time column and
  // every record in it reads as it did.
  ASSERT_TRUE(Append({Rec(6, "timed, too", 1798185600007), Rec(7, "none")},
                     &converted, &error))
      << error;
  EXPECT_TRUE(converted);
  bool withTime = false;
  std::vector<ReplayRecord> want = before;
  want.push_back(Rec(5, "no time"));
  want.push_back(Rec(6, "timed, too", 1798185600007));
  want.push_back(Rec(7, "none"));
  EXPECT_EQ(ReadBack(file_, &withTime), want);
  EXPECT_TRUE(withTime);
  const std::string text = Slurp(file_);
  EXPECT_EQ(text.rfind(std::string(kReplayHeaderWithTime) + "\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n1,3,3,300,0,2,0,0,0,crlf,\r\n"), std::string::npos)
      << text;
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}), 1);

  // From now on the file has the time column.
  ASSERT_TRUE(Append({Rec(8, "later")}, &converted, &error)) << error;
  EXPECT_FALSE(converted);
  EXPECT_NE(Slurp(file_).find("\n1,8,3,300,0,2,0,0,0,later,\n"),
            std::string::npos);
}

TEST_F(SetAsideFile, AFileWithoutAHeaderIsGivenOneWhenRewritten) {
  Put(file_, "1,1,3,300,0,2,0,0,0,a,b\n");
  bool converted = false;
  std::string error;
  ASSERT_TRUE(Append({Rec(2, "c", 1000)}, &converted, &error)) << error;
  EXPECT_TRUE(converted);
  bool withTime = false;
  EXPECT_EQ(ReadBack(file_, &withTime),
            (std::vector<ReplayRecord>{Rec(1, "a,b"), Rec(2, "c", 1000)}));
}

TEST_F(SetAsideFile, AFileThatCannotBeWrittenIsAnErrorAndChangesNothing) {
  fs::create_directory(file_);
  bool converted = false;
  std::string error;
  EXPECT_FALSE(Append({Rec(1, "a", 1000)}, &converted, &error));
  EXPECT_EQ(error.rfind("cannot write " + file_.string() + ": ", 0), 0u)
      << error;

  // An older file beside which no file can be made (its name is as long
  // as a name can be, so the rewritten file's is too long) cannot be
  // rewritten: it stays as it was, and says why.
  const fs::path longName = dir_ / std::string(250, 'n');
  const std::string old =
      std::string(kReplayHeader) + "\n1,1,3,300,0,2,0,0,0,a\n";
  Put(longName, old);
  EXPECT_FALSE(AppendSetAside(longName.string(), {Rec(2, "b", 1000)},
                              &converted, &error));
  EXPECT_NE(error.find("cannot make the rewritten file beside it"),
            std::string::npos)
      << error;
  EXPECT_EQ(Slurp(longName), old);
  // Records without a time are appended all the same.
  EXPECT_TRUE(
      AppendSetAside(longName.string(), {Rec(3, "c")}, &converted, &error))
      << error;
  EXPECT_EQ(Slurp(longName), old + "1,3,3,300,0,2,0,0,0,c\n");
}

}  // namespace
}  // namespace fmcorr
