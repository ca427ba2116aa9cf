// The host audit log and event sender, on a real database.
#include <gtest/gtest.h>

#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/audit.h"
#include "fmhost/event_sender.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultPartial;
using Orvafm::kResultRuleNotUpdated;

const char kKey[] = "k3y-that-must-never-show";

// The CORBA string members take ownership of the pointers assigned to them, so each gets its own
// string_dup copy, never the literal itself.
SecurityToken Token(const char* user) {
  SecurityToken token;
  token.UserName = CORBA::string_dup(user);
  token.AccessKey = CORBA::string_dup(kKey);
  return token;
}

Orvaaudit::CommAuditInfo* Info(const char* user) {
  return new Orvaaudit::CommAuditInfo(Token(user), L"Add alarm frequency rule",
                                      L"", L"Rule ID", L"ifms_audit", 0, 0);
}

class AuditLog : public fmcc_test::DbTest {
 protected:
  // Every column of the only audit row, '|'-separated.
  std::string Row() {
    // ASSERT_ macros cannot be used in a function that returns a value, so a wrong count is only
    // recorded and the read still goes on. A null column would turn the whole concatenation null
    // and fail the caller's comparison.
    EXPECT_EQ(1, CountRows("tbl_audit_log"));
    return ReadOne(
        "select UserName || '|' || OperationName || '|' || Description || "
        "'|' || TargetLabel || '|' || Target || '|' || Total || '|' || "
        "FailedCount || '|' || Result from tbl_audit_log");
  }
};

TEST_F(AuditLog, RecordIsOneRowWrittenWhenDestroyed) {
  fmcc_test::TraceCapture cap;
  // LogTime is in whole seconds, so the clock is read on both sides of the record's lifetime and
  // the stored value must lie between the two, ends included.
  const long before = static_cast<long>(std::time(nullptr));
  {
    // The inner block sets the moment of writing: the table is still empty after setResult, and
    // the row appears once the closing brace destroys the record.
    tagFMAuditInfo record(3, 8, L"17", "Add_Alarm_Freq_Rule",
                          Info("o'brien; drop table x --"));
    record.setResult(kResultPartial, 1);
    EXPECT_EQ(0, CountRows("tbl_audit_log"));
  }
  const long after = static_cast<long>(std::time(nullptr));
  // The 3 is the total given to the constructor, 1 the failed count from setResult and 33001 is
  // kResultPartial. The quote and semicolon in the user name must arrive unchanged.
  EXPECT_EQ(
      "o'brien; drop table x --|Add_Alarm_Freq_Rule|Add alarm frequency "
      "rule|Rule ID|17|3|1|33001",
      Row());
  long logTime = std::stol(ReadOne("select LogTime from tbl_audit_log"));
  EXPECT_LE(before, logTime);
  EXPECT_GE(after, logTime);
  EXPECT_TRUE(cap.Texts(5).empty());
}

TEST_F(AuditLog, RecordWithoutResultIsWrittenAsFailure) {
  fmcc_test::TraceCapture cap;
  { tagFMAuditInfo record(1, 8, L"-1", "Del_Intermittent_Rule", Info("bob")); }
  // With no setResult call, the total of 1 still comes from the constructor, the failed count
  // stays 0 and the result is 33002.
  EXPECT_EQ(
      "bob|Del_Intermittent_Rule|Add alarm frequency rule|Rule ID|-1|1|0|33002",
      Row());
  EXPECT_TRUE(cap.Has(5, "tagFMAuditInfo: record completed without a result"));
}

TEST_F(AuditLog, UnstoredRecordIsTracedWholeWithoutTheKey) {
  struct Case {
    const char* name;
    bool noDatabase;
  } cases[] = {{"insert refused", false}, {"no database", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.noDatabase) {
      // The existing instance goes first, so that connections made from here on use the
      // unreachable address.
      Orvafmdb::CDBMaintain::destroy();
      UseDatabase(UnreachableConnectString());
    } else {
      ASSERT_TRUE(FailWrites("tbl_audit_log", "INSERT"));
    }
    fmcc_test::TraceCapture cap;
    {
      tagFMAuditInfo record(2, 8, L"42", "Update_Alarm_Freq_Rule",
                            Info("carol\nfake line"));
      record.setResult(kResultRuleNotUpdated, 2);
    }
    std::string line;
    // Position 0 accepts only texts that start with the prefix. If none does, line stays empty and
    // the assertion below ends the test.
    for (const std::string& t : cap.Texts(5))
      if (t.find("CFMAudit::write: audit record not stored:") == 0) line = t;
    ASSERT_FALSE(line.empty());
    // The line break in the user name must show as a backslash and an n, which keeps the record on
    // one trace line.
    for (const char* part :
         {"user=\"carol\\nfake line\"", "operation=\"Update_Alarm_Freq_Rule\"",
          "description=\"Add alarm frequency rule\"", "targetLabel=\"Rule ID\"",
          "target=\"42\"", "total=2", "failed=2", "result=33041"})
      EXPECT_NE(std::string::npos, line.find(part)) << part << " in " << line;
    // The key is looked for in every captured line, not just in the level-5 record found above.
    for (const auto& l : cap.Lines())
      EXPECT_EQ(std::string::npos, l.text.find(kKey)) << l.text;
  }
}

TEST(NameValueText, RoundTripsAnyText) {
  // Repeated empty names show that order and duplicates survive. The last pair holds a literal
  // backslash before t and n, which must not come back as a tab and a line break.
  const std::list<FMNameValue_t> cases[] = {
      {},
      {{"", ""}},
      {{"", "1 2 3 4 5 6 7 8 9"}, {"", "1 3 1 4 5 1 0 0 0"}},
      {{"a\tb", "line\nbreak"}, {"back\\slash", "cr\r"}, {"\\t", "\\n"}},
  };
  for (const auto& values : cases) {
    std::string text = EncodeNameValues(values);
    std::list<FMNameValue_t> back{{"stale", "stale"}};
    ASSERT_TRUE(DecodeNameValues(text, back)) << text;
    // The loop below advances through back without checking for its end, so the sizes must match
    // first. The stale entry must be gone too, or the count would be one too high.
    ASSERT_EQ(values.size(), back.size());
    auto it = back.begin();
    for (const auto& nv : values) {
      EXPECT_EQ(nv.name, it->name);
      EXPECT_EQ(nv.value, it->value);
      ++it;
    }
  }
  EXPECT_EQ("", EncodeNameValues({}));
  // In turn: no tab between name and value, no closing line break, an unknown escape, and a
  // backslash with nothing after it. Each failure must also empty the output list.
  for (const char* bad : {"no tab\n", "a\tb", "a\tb\\x\n", "a\tb\\"}) {
    std::list<FMNameValue_t> out{{"x", "y"}};
    EXPECT_FALSE(DecodeNameValues(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

class EventSender : public fmcc_test::DbTest {
 protected:
  // The subscribed callbacks capture this fixture, while the sender is a shared instance that
  // outlives it. A callback left subscribed would write into a destroyed object on the next event.
  void TearDown() override {
    for (int id : ids_) CCommonEventSender::instance()->unsubscribe(id);
    fmcc_test::DbTest::TearDown();
  }
  // Subscribes a recorder that appends "<tag>:<type>" to `seen_`.
  void Record(const std::string& tag) {
    ids_.push_back(CCommonEventSender::instance()->subscribe(
        [this, tag](const FMEvent_t& e) {
          seen_.push_back(tag + ":" + std::to_string(e.eventType));
          last_ = e;
        }));
  }
  std::vector<int> ids_;
  std::vector<std::string> seen_;
  FMEvent_t last_;
};

TEST_F(EventSender, StoresRowThenTellsSubscribersInOrder) {
  Record("first");
  Record("second");
  std::list<FMNameValue_t> values{{"", "1 5 1 7 8 0 0 0 0"},
                                  {"n\tame", "v\nalue"}};
  EXPECT_EQ(0, CCommonEventSender::instance()->sendNameValueEvents(
                   "FMNameValueSourceClass", "EventForPreprocess", 40, values));
  EXPECT_EQ((std::vector<std::string>{"first:40", "second:40"}), seen_);
  EXPECT_EQ("FMNameValueSourceClass", last_.sourceClass);
  EXPECT_EQ("EventForPreprocess", last_.eventName);
  ASSERT_EQ(2u, last_.values.size());
  EXPECT_EQ("v\nalue", last_.values.back().value);

  ASSERT_EQ(1, CountRows("tbl_fm_event",
                         "SourceClass = 'FMNameValueSourceClass' and EventName "
                         "= 'EventForPreprocess' and EventType = 40"));
  std::list<FMNameValue_t> stored;
  ASSERT_TRUE(
      DecodeNameValues(ReadOne("select NameValues from tbl_fm_event"), stored));
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ("n\tame", stored.back().name);
  EXPECT_EQ("v\nalue", stored.back().value);

  // After unsubscribe only the other subscriber hears; an empty list is
  // stored as an empty text.
  CCommonEventSender::instance()->unsubscribe(ids_.front());
  // The id is dropped here so that TearDown does not unsubscribe it a second time.
  ids_.erase(ids_.begin());
  seen_.clear();
  EXPECT_EQ(0, CCommonEventSender::instance()->sendNameValueEvents(
                   "FMNameValueSourceClass", "EventForPreprocess", 42, {}));
  EXPECT_EQ((std::vector<std::string>{"second:42"}), seen_);
  // Null is accepted as well, since some databases store an empty string as null.
  EXPECT_EQ(1, CountRows("tbl_fm_event",
                         "EventType = 42 and (NameValues = '' "
                         "or NameValues is null)"));
}

TEST_F(EventSender, UnstoredEventStillReachesSubscribersAndIsTraced) {
  ASSERT_TRUE(FailWrites("tbl_fm_event", "INSERT"));
  Record("only");
  fmcc_test::TraceCapture cap;
  EXPECT_NE(0, CCommonEventSender::instance()->sendNameValueEvents(
                   "FMNameValueSourceClass", "EventForPreprocess", 43,
                   {{"", "2 1 1 3 4 0 11 0 0"}}));
  EXPECT_EQ((std::vector<std::string>{"only:43"}), seen_);
  EXPECT_TRUE(cap.Has(5,
                      "CCommonEventSender::sendNameValueEvents: event not "
                      "stored: "));
  // A pair is traced as name=value followed by a semicolon and a blank, so an empty name leaves
  // the text starting with the equals sign.
  EXPECT_TRUE(cap.Has(5, "type=43 values=[=2 1 1 3 4 0 11 0 0; ]"));
  EXPECT_EQ(0, CountRows("tbl_fm_event"));
}

}  // namespace
