// The replay CSV format: one record a line after a fixed header.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "replay_csv.h"

namespace fmcorr {
namespace {

// Builds the record that the table lines spell out as "3,1007,12,2,1,0,1700000000" between csn and
// location. The constants here and that text must change together, or the comparisons fail. Only
// kind, csn, location and severity vary from case to case. The time fields keep their defaults,
// which the tests count on meaning "no time".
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

// Takes the record by value, so the caller's copy keeps its own state. The flag and the value are
// set together because equality tells a timed record from an untimed one. The unit is
// milliseconds: 1798185600 seconds in a line is 1798185600000 here.
ReplayRecord Timed(ReplayRecord r, int64_t ms) {
  r.hasTime = true;
  r.timeMs = ms;
  return r;
}

// Shared by the ten-column and the eleven-column tables; the form is chosen by the ParseReplayLine
// call in the loop, not by the case.
struct GoodCase {
  const char* line;
  ReplayRecord want;
};

TEST(ReplayLine, ReadsTheTenFields) {
  // The csn rows sit on both ends of the 32-bit range, and -128 is the lowest severity, the
  // counterpart of the refused 128 in the table of bad lines. The minimum is written as
  // -2147483647 - 1 because 2147483648 does not fit in a 32-bit int, so negating that literal
  // would give a wider type. Blanks are dropped around numbers but kept in an unquoted location;
  // after a closing quote they are dropped again.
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
    // ASSERT rather than EXPECT: after a failed parse there is no record worth comparing, so the
    // test stops with the line and the parser's own reason.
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
  // The field count is the number of comma-separated parts, so an empty line counts as one field.
  // A kind outside the known set is reported as an unknown kind even when it is far too large for
  // its type, while the other numeric fields say "out of range". An unquoted tenth field may hold
  // commas, so "too many fields" comes up only after a closing quote.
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
    // The record is filled beforehand with values that no case contains; kind 7 is not even a kind
    // of the format. A parser that stored fields as it went would leave traces, such as csn 42 in
    // place of 7, and the comparison below would show them.
    ReplayRecord got = Rec(7, 7, "untouched");
    std::string error;
    EXPECT_FALSE(ParseReplayLine(c.line, &got, &error)) << c.line;
    // A substring match, so a reason may be just a fragment, such as "field csn: '2147483648' is
    // out", and the rest of the wording stays free to change.
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.line << " gave: " << error;
    EXPECT_EQ(got, Rec(7, 7, "untouched")) << "refused line changed the record";
  }
}

TEST(ReplayLine, FormatReadsBackAsTheSameRecord) {
  // Locations that would be misread if written carelessly: a bare leading quote looks like the
  // start of a quoted location, and a trailing CR looks like part of the line end. Outer blanks
  // and an inner quote must come back unchanged too.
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
  // The nine numbers are all different (20, 42, 3, 1007, 12, 2, 1, 0, 1700000000), so two fields
  // swapped in the conversion fail the test. A new helper value should keep them distinct.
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

TEST(ReplayLine, ToAndFromAlmRecordCarryTheTime) {
  // The 250 at the end proves that milliseconds survive the conversion; a step through whole
  // seconds would lose them.
  const ReplayRecord timed = Timed(Rec(1, 42, "Port=3"), 1798185600250);
  AlmRecordPtr a = ToAlmRecord(timed);
  EXPECT_EQ(a->getOccurTime(), 1798185600250);
  EXPECT_EQ(FromAlmRecord(*a), timed);
  // No time is the host record's 0, and back.
  AlmRecordPtr none = ToAlmRecord(Rec(1, 42, "Port=3"));
  // 0 is the marker for "no time" in the host record, so it cannot also be a real time. This
  // agrees with the parser, which refuses a time field of "0" as out of range.
  EXPECT_EQ(none->getOccurTime(), 0);
  EXPECT_FALSE(FromAlmRecord(*none).hasTime);
}

TEST(ReplayLineWithTime, TheTimeFollowsTheLastComma) {
  // An unquoted location ends at the last comma of the line. In "Frame=1,1798185600,1798185600.5"
  // the first number therefore stays in the location, and only 1798185600.5 is the time, giving
  // 1798185600500 ms. A quoted location ends at its closing quote instead. Blanks around the time
  // are dropped, and a field of blanks alone counts as empty.
  const GoodCase cases[] = {
      {"1,42,3,1007,12,2,1,0,1700000000,Frame=1,1798185600",
       Timed(Rec(1, 42, "Frame=1"), 1798185600000)},
      // The location keeps its commas; the time is after the last one.
      {"2,42,3,1007,12,2,1,0,1700000000,Frame=1, Slot=2, Port=3 ,"
       "2026-12-25T08:00:00.250Z",
       Timed(Rec(2, 42, "Frame=1, Slot=2, Port=3 "), 1798185600250)},
      {"2,42,3,1007,12,2,1,0,1700000000,Frame=1,1798185600,1798185600.5",
       Timed(Rec(2, 42, "Frame=1,1798185600"), 1798185600500)},
      {"2,42,3,1007,12,2,1,0,1700000000,Frame=1, 1798185600",
       Timed(Rec(2, 42, "Frame=1"), 1798185600000)},
      // An empty time field: no time.
      {"2,42,3,1007,12,2,1,0,1700000000,Frame=1, Slot=2,",
       Rec(2, 42, "Frame=1, Slot=2")},
      {"2,42,3,1007,12,2,1,0,1700000000,,  ", Rec(2, 42, "")},
      {"2,42,3,1007,12,2,1,0,1700000000,,1", Timed(Rec(2, 42, ""), 1000)},
      // A quoted location, then blanks, the comma and the time.
      {"9,42,3,1007,12,2,1,0,1700000000,\"a \"\"b\"\", c\" , 1798185600 ",
       Timed(Rec(9, 42, "a \"b\", c"), 1798185600000)},
      {"9,42,3,1007,12,2,1,0,1700000000,\"x,y\",", Rec(9, 42, "x,y")},
      {"9,42,3,1007,12,2,1,0,1700000000,\"\",2026-12-25T08:00:00+00:00",
       Timed(Rec(9, 42, ""), 1798185600000)},
  };
  for (const GoodCase& c : cases) {
    ReplayRecord got;
    std::string error;
    // The second argument selects the eleven-column form; without it the same line would be read
    // with the time as part of the location.
    ASSERT_TRUE(ParseReplayLine(c.line, true, &got, &error))
        << c.line << ": " << error;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(ReplayLineWithTime, RefusesMalformedLinesAndSaysWhy) {
  // In "...,0,0,Frame=1" the last comma is the one before the location, so no time field is left
  // and ten fields are counted. The quoted rows show the stricter rule after a closing quote: just
  // blanks, then at most one comma and a time. An offset of +02:00 is refused, though the good
  // cases accept +00:00, because the time has to be in UTC.
  const BadCase cases[] = {
      {"1,42,3,1007,12,2,1,0", "expected 11 fields, found 8"},
      {"1,42,3,1007,12,2,1,0,0,Frame=1", "expected 11 fields, found 10"},
      {"1,42,3,1007,12,2,1,0,0,", "expected 11 fields, found 10"},
      // A location with commas and no time field: its last part is read
      // as the time, and refused.
      {"1,42,3,1007,12,2,1,0,0,Frame=1, Slot=2",
       "field time: 'Slot=2' is neither"},
      {"1,42,3,1007,12,2,1,0,0,x,2026-12-25T08:00:00+02:00",
       "field time: '2026-12-25T08:00:00+02:00' is not in UTC"},
      {"1,42,3,1007,12,2,1,0,0,x,0", "field time: '0' is out of range"},
      {"1,42,3,1007,12,2,1,0,0,\"abc\"", "expected 11 fields, found 10"},
      {"1,42,3,1007,12,2,1,0,0,\"abc\"  ", "expected 11 fields, found 10"},
      {"1,42,3,1007,12,2,1,0,0,\"abc\" x,1",
       "field location: 'x' follows the quoted location"},
      {"1,42,3,1007,12,2,1,0,0,\"abc\",1,2", "too many fields: '1,2'"},
      {"1,42,3,1007,12,2,1,0,0,\"abc,1798185600", "quoted text is not closed"},
      // The other fields are checked as in the ten-column form.
      {"1,x,3,1007,12,2,1,0,0,a,1798185600", "field csn: 'x' is not a number"},
      {"5,42,3,1007,12,2,1,0,0,a,1798185600", "is not a record kind"},
  };
  for (const BadCase& c : cases) {
    // Timed with 5 ms so that a refused line that clears the flag or overwrites the time is
    // noticed as well.
    ReplayRecord got = Timed(Rec(7, 7, "untouched"), 5);
    std::string error;
    EXPECT_FALSE(ParseReplayLine(c.line, true, &got, &error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.line << " gave: " << error;
    EXPECT_EQ(got, Timed(Rec(7, 7, "untouched"), 5))
        << "refused line changed the record";
  }
}

TEST(ReplayLineWithTime, BothFormsReadBackAsTheSameRecord) {
  // Two entries aim at the split at the last comma: "Frame=1,1798185600" ends in what could pass
  // for a time, and "ends in a comma," could pass for a location with an empty time field. Both
  // must come back whole whichever form is written.
  const std::vector<std::string> locations = {"",
                                              "Frame=1, Slot=2",
                                              "Frame=1,1798185600",
                                              "ends in a comma,",
                                              "\"starts with a quote",
                                              "ends in cr\r",
                                              "inner\rcr",
                                              " blanks ",
                                              "a\"b"};
  for (const std::string& loc : locations) {
    // Every location is tried with and without a time and in both forms, which makes 9 x 2 x 2 =
    // 36 round trips. Writer and reader must be given the same withTime, since a line does not say
    // which form it has.
    for (bool hasTime : {false, true}) {
      ReplayRecord r = Rec(2, -5, loc);
      if (hasTime) r = Timed(r, 1798185600250);
      for (bool withTime : {false, true}) {
        const std::string line = FormatReplayLine(r, withTime);
        ReplayRecord back;
        std::string error;
        ASSERT_TRUE(ParseReplayLine(line, withTime, &back, &error))
            << line << ": " << error;
        // The ten-column form has no room for the time.
        ReplayRecord want = r;
        // Only the flag is cleared and want keeps its timeMs, which the ten-column line cannot
        // give back. The comparison therefore relies on equality ignoring timeMs when hasTime is
        // false.
        if (!withTime) want.hasTime = false;
        EXPECT_EQ(back, want) << line;
      }
    }
  }
  // Pins the exact text, which a round trip cannot do: a location with commas stays unquoted, and
  // whole seconds are written without a fraction.
  EXPECT_EQ(FormatReplayLine(Timed(Rec(1, 42, "a,b"), 1798185600000), true),
            "1,42,3,1007,12,2,1,0,1700000000,a,b,2026-12-25T08:00:00Z");
  // The closing comma is the empty time field. Without it the line would split into location "a"
  // and time "b", and be refused.
  EXPECT_EQ(FormatReplayLine(Rec(1, 42, "a,b"), true),
            "1,42,3,1007,12,2,1,0,1700000000,a,b,");
}

struct ReadResult {
  std::vector<int32_t> csns;          // records read, in order
  std::vector<std::string> refusals;  // error texts, in order
  ReplayCsvReader::Status last;
};

// Drains a reader over the text, sorting each result into csns or refusals. Refused lines do not
// end the loop, so a test sees what follows them; any other status does end it and is kept in
// last. A small maxLine lets a test reach the length limit with short input.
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
  // A bad header ends the loop without passing through the refusal branch, so its message is added
  // here.
  if (out.last == ReplayCsvReader::kBadHeader)
    out.refusals.push_back(reader.error());
  return out;
}

const std::string kHeader = std::string(kReplayHeader) + "\n";
const std::string kTimeHeader = std::string(kReplayHeaderWithTime) + "\n";

TEST(ReplayReader, RefusedLinesAreNumberedAndTheRestIsRead) {
  // Numbering starts at 1 with the header and counts skipped blank lines, which is why the short
  // line is number 6. The line ending in CR LF and the last one without a newline are both read.
  const ReadResult r = ReadAll(kHeader +
                               "1,1,3,1007,12,2,0,0,0,a\n"
                               "1,x,3,1007,12,2,0,0,0,b\n"  // line 3
                               "\n"                         // line 4: skipped
                               "1,3,3,1007,12,2,0,0,0,c\r\n"
                               "1,4,3\n"                    // line 6
                               "9,3,3,1007,12,2,0,1,0,c");  // no final \n
  // csn 3 appears twice, as a new alarm (kind 1) and as its clear (kind 9). The reader hands over
  // both in file order and does not merge or drop repeats.
  EXPECT_EQ(r.csns, (std::vector<int32_t>{1, 3, 3}));
  ASSERT_EQ(r.refusals.size(), 2u);
  // rfind with position 0 can match only at the very start, so comparing the result with 0 is a
  // "starts with" test.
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
  // A byte order mark, blank lines before the header, blanks around it and a CR after it are all
  // tolerated, but the column names must match exactly, including case: ",Time" is refused. Input
  // with no lines at all is a plain end, not a bad header.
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
      // The header with the time column; its lines carry the time.
      {kTimeHeader + "1,1,3,1007,12,2,0,0,0,a,1798185600\n",
       ReplayCsvReader::kEnd, 1, nullptr},
      {"\xEF\xBB\xBF" + kTimeHeader, ReplayCsvReader::kEnd, 0, nullptr},
      {" " + std::string(kReplayHeaderWithTime) + " \r\n",
       ReplayCsvReader::kEnd, 0, nullptr},
      // A header must be one of the two, spelled as they are.
      {std::string(kReplayHeader) + ",when\n" + rec,
       ReplayCsvReader::kBadHeader, 0,
       "line 1: expected the header "
       "'kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
       "ack_utc_time,location' or "
       "'kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
       "ack_utc_time,location,time', found"},
      {std::string(kReplayHeader) + ",Time\n" + rec,
       ReplayCsvReader::kBadHeader, 0, "line 1: expected the header"},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadAll(c.text);
    EXPECT_EQ(r.last, c.last) << c.text;
    EXPECT_EQ(r.csns.size(), c.records) << c.text;
    if (c.error != nullptr) {
      // Exactly one message is expected even for rec + rec, where two lines stand without a
      // header, because reading stops at the first.
      ASSERT_EQ(r.refusals.size(), 1u) << c.text;
      EXPECT_EQ(r.refusals[0].rfind(c.error, 0), 0u) << r.refusals[0];
    }
  }
}

TEST(ReplayReader, OverlongLineIsRefusedAndReadPast) {
  // This line is 522 bytes long, well over the limit of 100 passed below. The limit has to leave
  // room for the header, which takes 89 bytes, and for the two short records.
  const std::string longLine =
      "1,2,3,1007,12,2,0,0,0," + std::string(500, 'x') + "\n";
  const ReadResult r = ReadAll(kHeader + "1,1,3,1007,12,2,0,0,0,a\n" +
                                   longLine + "1,3,3,1007,12,2,0,0,0,a\n",
                               100);
  // Record 3 shows that the long line is consumed up to its newline. If reading resumed in the
  // middle, the leftover x's would come back as further refused lines.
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
  // Refused lines are counted too: header, record and "junk" make three.
  EXPECT_EQ(p.lineNumber(), 3);
}

TEST(ReplayReader, TheTimeHeaderSetsTheFormOfEveryLine) {
  std::istringstream in(kTimeHeader +
                        "1,1,3,1007,12,2,0,0,0,Frame=1, Slot=2,1798185600\n"
                        "1,2,3,1007,12,2,0,0,0,Frame=1, Slot=2\n"  // line 3
                        "1,3,3,1007,12,2,0,0,0,\"q\",\r\n"
                        "1,4,3,1007,12,2,0,0,0,b,2026-12-25T08:00:00\n");
  ReplayCsvReader reader(in);
  // The calls to Next follow the order of the lines above, and record() and error() are read
  // before the next call, so each check belongs to the line just read.
  ASSERT_EQ(reader.Next(), ReplayCsvReader::kRecord);
  EXPECT_TRUE(reader.withTime());
  EXPECT_EQ(reader.record().location, "Frame=1, Slot=2");
  EXPECT_EQ(reader.record().timeMs, 1798185600000);
  ASSERT_EQ(reader.Next(), ReplayCsvReader::kRefused);
  EXPECT_EQ(reader.error(), "line 3: field time: 'Slot=2'" +
                                std::string(" is neither seconds since 1970 "
                                            "(up to 3 decimals) nor an ISO "
                                            "8601 UTC time such as "
                                            "2026-12-25T08:00:00Z"));
  ASSERT_EQ(reader.Next(), ReplayCsvReader::kRecord);
  // Rec does not fit here, as it sets ackStatus to 1 and ackUtcTime to 1700000000 while this line
  // has zeros. The fields not set rely on the defaults of ReplayRecord being zero and "no time".
  // The lambda is called on the spot to give a single value to compare.
  EXPECT_EQ(reader.record(), [] {
    ReplayRecord r;
    r.kind = 1;
    r.csn = 3;
    r.groupId = 3;
    r.alarmId = 1007;
    r.neType = 12;
    r.severity = 2;
    r.location = "q";
    return r;
  }());
  ASSERT_EQ(reader.Next(), ReplayCsvReader::kRefused);
  EXPECT_EQ(reader.error().rfind("line 5: field time: ", 0), 0u)
      << reader.error();
  EXPECT_NE(reader.error().find("has no zone"), std::string::npos);
  EXPECT_EQ(reader.Next(), ReplayCsvReader::kEnd);
}

TEST(ReplayParser, AnOptionalHeaderMayBeEitherOrNone) {
  // Valid in both forms but with different meanings: with ten columns the number at the end
  // belongs to the location, with eleven it is the time. The result thus shows which form the
  // parser chose.
  const std::string line10 = "1,7,3,1007,12,2,0,0,0,Frame=1,1798185600";
  struct Case {
    std::string first;  // the first line fed, or empty
    bool withTime;
    const char* location;  // of line10
    bool timed;
  };
  const Case cases[] = {
      {"", false, "Frame=1,1798185600", false},
      {kReplayHeader, false, "Frame=1,1798185600", false},
      {kReplayHeaderWithTime, true, "Frame=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // False makes the header optional: the first line may already be a record, and is then read in
    // the ten-column form.
    ReplayCsvParser p(false);
    if (!c.first.empty()) {
      EXPECT_EQ(p.Feed(c.first), ReplayCsvParser::kSkipped);
    }
    ASSERT_EQ(p.Feed(line10), ReplayCsvParser::kRecord) << p.error();
    EXPECT_EQ(p.withTime(), c.withTime);
    EXPECT_EQ(p.record().location, c.location);
    EXPECT_EQ(p.record().hasTime, c.timed);
    // A header after the first line is a line like any other.
    EXPECT_EQ(p.Feed(kReplayHeaderWithTime), ReplayCsvParser::kRefused);
  }
}

TEST(ReplayHeader, TellsTheTwoHeadersApart) {
  // Starts as true so that the check for false proves the call wrote the flag. The next call then
  // has to turn it back to true.
  bool withTime = true;
  EXPECT_TRUE(IsReplayHeader(kReplayHeader, &withTime));
  EXPECT_FALSE(withTime);
  EXPECT_TRUE(IsReplayHeader(
      "\xEF\xBB\xBF " + std::string(kReplayHeaderWithTime) + "\r", &withTime));
  EXPECT_TRUE(withTime);
  EXPECT_FALSE(IsReplayHeader("1,1,3,1007,12,2,0,0,0,a", &withTime));
  // One extra comma is enough to make the line something other than a header; the match covers the
  // whole line, not just its beginning.
  EXPECT_FALSE(IsReplayHeader(std::string(kReplayHeader) + ",", &withTime));
}

}  // namespace
}  // namespace fmcorr
