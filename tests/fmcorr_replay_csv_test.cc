// The replay CSV format: one record a line after a fixed header.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "replay_csv.h"

namespace fmcorr {
namespace {

ReplayRecord Rec(int kind, int32_t csn, std::string location,
                 int severity = 2) {
  ReplayRecord r;
  r.kind = kind;
  r.csn = csn;
  r.groupId = 3;
  r.alarmId = 1007;
  r.neType = 12;
  r.severity = severity;
  r.ackStatus = 1;
  r.clearStatus = 0;
  r.ackUtcTime = 1700000000;
  r.location = std::move(location);
  return r;
}

struct GoodCase {
  const char* line;
  ReplayRecord want;
};

TEST(ReplayLine, ReadsTheTenFields) {
  const GoodCase cases[] = {
      {"1,42,3,1007,12,2,1,0,1700000000,Frame=1", Rec(1, 42, "Frame=1")},
      // The location is the rest of the line: commas and blanks stay.
      {"2,42,3,1007,12,2,1,0,1700000000,Frame=1, Slot=2, Port=3 ",
       Rec(2, 42, "Frame=1, Slot=2, Port=3 ")},
      {"2,42,3,1007,12,2,1,0,1700000000,", Rec(2, 42, "")},
      // A quoted location: doubled quotes stand for one; blanks may follow.
      {"9,42,3,1007,12,2,1,0,1700000000,\"a \"\"b\"\", c\"  ",
       Rec(9, 42, "a \"b\", c")},
      // Blanks around numbers, a plus sign, extreme values.
      {" 20 , -2147483648 ,3,1007,12,2,1,0,+1700000000,x",
       Rec(20, -2147483647 - 1, "x")},
      {"+9,2147483647,3,1007,12,-128,1,0,1700000000,x",
       Rec(9, 2147483647, "x", -128)},
  };
  for (const GoodCase& c : cases) {
    ReplayRecord got;
    std::string error;
    ASSERT_TRUE(ParseReplayLine(c.line, &got, &error))
        << c.line << ": " << error;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

struct BadCase {
  const char* line;
  const char* reason;  // part of the error text
};

TEST(ReplayLine, RefusesMalformedLinesAndSaysWhy) {
  const BadCase cases[] = {
      {"1,42,3,1007,12,2,1,0", "expected 10 fields, found 8"},
      {"", "expected 10 fields, found 1"},
      {"1,abc,3,1007,12,2,1,0,0,x", "field csn: 'abc' is not a number"},
      {"1,42,,1007,12,2,1,0,0,x", "field group_id: empty is not a number"},
      {"1,42,3,1007,12,2.5,1,0,0,x", "field severity: '2.5' is not a number"},
      {"1,42,3,1007,12,2,1,0,+-5,x", "field ack_utc_time: '+-5'"},
      {"1,42,3,10 07,12,2,1,0,0,x", "field alarm_id: '10 07'"},
      // Only the four kinds of the format.
      {"5,42,3,1007,12,2,1,0,0,x",
       "field kind: '5' is not a record kind (1 new alarm, 2 "
       "acknowledgement, 9 clear, 20 change)"},
      {"0,42,3,1007,12,2,1,0,0,x", "field kind: '0' is not a record kind"},
      {"-1,42,3,1007,12,2,1,0,0,x", "field kind: '-1' is not a record kind"},
      {"128,42,3,1007,12,2,1,0,0,x", "field kind: '128' is not a record kind"},
      {"99999999999999999999,42,3,1007,12,2,1,0,0,x",
       "field kind: '99999999999999999999' is not a record kind"},
      {"1,42,3,1007,12,128,1,0,0,x", "field severity: '128' is out of range"},
      {"1,2147483648,3,1007,12,2,1,0,0,x", "field csn: '2147483648' is out"},
      {"1,42,3,1007,12,2,1,-129,0,x", "field clear_status: '-129' is out"},
      {"1,42,3,1007,12,2,1,0,99999999999999999999,x",
       "field ack_utc_time: '99999999999999999999' is out of range"},
      {"1,42,3,1007,12,2,1,0,0,\"abc", "quoted text is not closed"},
      {"1,42,3,1007,12,2,1,0,0,\"abc\",extra", "too many fields"},
  };
  for (const BadCase& c : cases) {
    ReplayRecord got = Rec(7, 7, "untouched");
    std::string error;
    EXPECT_FALSE(ParseReplayLine(c.line, &got, &error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.line << " gave: " << error;
    EXPECT_EQ(got, Rec(7, 7, "untouched")) << "refused line changed the record";
  }
}

TEST(ReplayLine, FormatReadsBackAsTheSameRecord) {
  const std::vector<std::string> locations = {"",
                                              "Frame=1, Slot=2",
                                              "\"starts with a quote",
                                              "ends in cr\r",
                                              " blanks ",
                                              "a\"b"};
  for (const std::string& loc : locations) {
    const ReplayRecord r = Rec(2, -5, loc);
    ReplayRecord back;
    std::string error;
    ASSERT_TRUE(ParseReplayLine(FormatReplayLine(r), &back, &error))
        << FormatReplayLine(r) << ": " << error;
    EXPECT_EQ(back, r) << FormatReplayLine(r);
  }
}

TEST(ReplayLine, ToAlmRecordCarriesEveryField) {
  const ReplayRecord r = Rec(20, 42, "Port=3");
  AlmRecordPtr a = ToAlmRecord(r);
  EXPECT_EQ(a->getKind(), 20);
  EXPECT_EQ(a->getCsn(), 42);
  EXPECT_EQ(a->getGroupId(), 3);
  EXPECT_EQ(a->getAlarmId(), 1007);
  EXPECT_EQ(a->getNeType(), 12);
  EXPECT_EQ(a->getSeverity(), 2);
  EXPECT_EQ(a->getAckStatus(), 1);
  EXPECT_EQ(a->getClearStatus(), 0);
  EXPECT_EQ(a->getAckUtcTime(), 1700000000);
  EXPECT_EQ(a->getLocation(), "Port=3");
}

struct ReadResult {
  std::vector<int32_t> csns;          // records read, in order
  std::vector<std::string> refusals;  // error texts, in order
  ReplayCsvReader::Status last;
};

ReadResult ReadAll(const std::string& text, size_t maxLine = 65536) {
  std::istringstream in(text);
  ReplayCsvReader reader(in, maxLine);
  ReadResult out;
  for (;;) {
    out.last = reader.Next();
    if (out.last == ReplayCsvReader::kRecord)
      out.csns.push_back(reader.record().csn);
    else if (out.last == ReplayCsvReader::kRefused)
      out.refusals.push_back(reader.error());
    else
      break;
  }
  if (out.last == ReplayCsvReader::kBadHeader)
    out.refusals.push_back(reader.error());
  return out;
}

const std::string kHeader = std::string(kReplayHeader) + "\n";

TEST(ReplayReader, RefusedLinesAreNumberedAndTheRestIsRead) {
  const ReadResult r = ReadAll(kHeader +
                               "1,1,3,1007,12,2,0,0,0,a\n"
                               "1,x,3,1007,12,2,0,0,0,b\n"  // line 3
                               "\n"                         // line 4: skipped
                               "1,3,3,1007,12,2,0,0,0,c\r\n"
                               "1,4,3\n"                    // line 6
                               "9,3,3,1007,12,2,0,1,0,c");  // no final \n
  EXPECT_EQ(r.csns, (std::vector<int32_t>{1, 3, 3}));
  ASSERT_EQ(r.refusals.size(), 2u);
  EXPECT_EQ(r.refusals[0].rfind("line 3: field csn", 0), 0u) << r.refusals[0];
  EXPECT_EQ(r.refusals[1].rfind("line 6: expected 10 fields", 0), 0u)
      << r.refusals[1];
  EXPECT_EQ(r.last, ReplayCsvReader::kEnd);
}

TEST(ReplayReader, HeaderRules) {
  struct Case {
    std::string text;
    ReplayCsvReader::Status last;
    size_t records;
    const char* error;  // of the bad header, or null
  };
  const std::string rec = "1,1,3,1007,12,2,0,0,0,a\n";
  const Case cases[] = {
      {"", ReplayCsvReader::kEnd, 0, nullptr},
      {kHeader, ReplayCsvReader::kEnd, 0, nullptr},
      {"\xEF\xBB\xBF" + kHeader + rec, ReplayCsvReader::kEnd, 1, nullptr},
      {"\n\r\n" + kHeader + rec, ReplayCsvReader::kEnd, 1, nullptr},
      {std::string(kReplayHeader) + "\r\n" + rec, ReplayCsvReader::kEnd, 1,
       nullptr},
      // No header: nothing is read, the first line is named.
      {rec + rec, ReplayCsvReader::kBadHeader, 0,
       "line 1: expected the header"},
      {"kind,csn\n" + rec, ReplayCsvReader::kBadHeader, 0, "line 1:"},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadAll(c.text);
    EXPECT_EQ(r.last, c.last) << c.text;
    EXPECT_EQ(r.csns.size(), c.records) << c.text;
    if (c.error != nullptr) {
      ASSERT_EQ(r.refusals.size(), 1u) << c.text;
      EXPECT_EQ(r.refusals[0].rfind(c.error, 0), 0u) << r.refusals[0];
    }
  }
}

TEST(ReplayReader, OverlongLineIsRefusedAndReadPast) {
  const std::string longLine =
      "1,2,3,1007,12,2,0,0,0," + std::string(500, 'x') + "\n";
  const ReadResult r = ReadAll(kHeader + "1,1,3,1007,12,2,0,0,0,a\n" +
                                   longLine + "1,3,3,1007,12,2,0,0,0,a\n",
                               100);
  EXPECT_EQ(r.csns, (std::vector<int32_t>{1, 3}));
  ASSERT_EQ(r.refusals.size(), 1u);
  EXPECT_EQ(r.refusals[0], "line 3: longer than 100 bytes");
}

TEST(ReplayParser, FedLineByLineLikeASocketReader) {
  ReplayCsvParser p;
  EXPECT_EQ(p.Feed(kReplayHeader), ReplayCsvParser::kSkipped);
  EXPECT_TRUE(p.headerSeen());
  EXPECT_EQ(p.Feed("2,9,3,1007,12,2,1,0,5,Port=1\r"), ReplayCsvParser::kRecord);
  EXPECT_EQ(p.record().kind, 2);
  EXPECT_EQ(p.record().location, "Port=1");
  EXPECT_EQ(p.Feed("junk"), ReplayCsvParser::kRefused);
  EXPECT_EQ(p.error(), "line 3: expected 10 fields, found 1");
  // A refused line leaves the last good record alone.
  EXPECT_EQ(p.record().csn, 9);
  EXPECT_EQ(p.lineNumber(), 3);
}

}  // namespace
}  // namespace fmcorr
