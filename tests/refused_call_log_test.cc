// The refusal log on a clock the test moves: what is written when, and how
// the caller's texts are cut.
#include "refused_call_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Orvafm::RefusedCallLog;

struct Fixture {
  int64_t now = 5000;
  std::vector<RefusedCallLog::Entry> written;
  RefusedCallLog log{
      [this](const RefusedCallLog::Entry& e) { written.push_back(e); },
      [this] { return now; }};
};

TEST(RefusedCallLog, WritesAPeerAtMostOnceASecondCountingTheRest) {
  Fixture f;
  f.log.Refused("giop:tcp:10.0.0.1", "a", "setRules");
  ASSERT_EQ(1u, f.written.size());
  EXPECT_EQ(1u, f.written[0].calls);
  for (int i = 0; i < 99; ++i) {
    f.now += 10;  // all within the second
    f.log.Refused("giop:tcp:10.0.0.1", "b" + std::to_string(i), "getRules");
  }
  EXPECT_EQ(1u, f.written.size());
  // Another peer has its own second.
  f.log.Refused("giop:tcp:10.0.0.2", "c", "setRules");
  ASSERT_EQ(2u, f.written.size());
  EXPECT_EQ("giop:tcp:10.0.0.2", f.written[1].peer);

  f.now = 5000 + RefusedCallLog::kIntervalMs;
  f.log.Refused("giop:tcp:10.0.0.1", "last", "setRules");
  ASSERT_EQ(3u, f.written.size());
  EXPECT_EQ(100u, f.written[2].calls);  // 99 counted and this one
  EXPECT_EQ("last", f.written[2].userName);
  EXPECT_EQ(102u, f.log.refusedCount());

  // Nothing counted since: the flush writes nothing; then one call counted
  // within the new second goes out with the flush.
  f.log.Flush();
  EXPECT_EQ(3u, f.written.size());
  f.log.Refused("giop:tcp:10.0.0.1", "d", "getRules");
  f.log.Flush();
  ASSERT_EQ(4u, f.written.size());
  EXPECT_EQ(1u, f.written[3].calls);
  EXPECT_EQ("getRules", f.written[3].call);
}

TEST(RefusedCallLog, PeersBeyondTheTableShareOneEntry) {
  Fixture f;
  for (size_t i = 0; i < RefusedCallLog::kMaxPeers; ++i)
    f.log.Refused("peer" + std::to_string(i), "u", "setRules");
  ASSERT_EQ(RefusedCallLog::kMaxPeers, f.written.size());
  for (int i = 0; i < 50; ++i)
    f.log.Refused("new" + std::to_string(i), "u", "setRules");
  ASSERT_EQ(RefusedCallLog::kMaxPeers + 1, f.written.size());
  EXPECT_EQ(RefusedCallLog::kOtherPeers, f.written.back().peer);
  f.log.Flush();
  ASSERT_EQ(RefusedCallLog::kMaxPeers + 2, f.written.size());
  EXPECT_EQ(49u, f.written.back().calls);

  // Once their second is over, idle peers give their places up.
  f.now += RefusedCallLog::kIntervalMs;
  f.log.Refused("fresh", "u", "setRules");
  EXPECT_EQ("fresh", f.written.back().peer);
}

TEST(CutCallerText, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  const std::string e = "\xc3\xa9";  // one character of two bytes
  std::string wide(60, 'a');         // byte 61 would split a character
  for (int i = 0; i < 10; ++i) wide += e;
  const struct {
    const char* name;
    bool null;
    std::string text;
    std::string want;
    bool cut;
  } cases[] = {
      {"null", true, "", "", false},
      {"short", false, "operator1", "operator1", false},
      {"exactly the bound", false, std::string(64, 'a'), std::string(64, 'a'),
       false},
      {"one byte over", false, std::string(65, 'a'),
       std::string(61, 'a') + "...", true},
      {"a megabyte", false, std::string(1 << 20, 'a'),
       std::string(61, 'a') + "...", true},
      {"cut inside a character", false, wide, std::string(60, 'a') + "...",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool cut = !c.cut;
    const std::string got =
        Orvafm::CutCallerText(c.null ? nullptr : c.text.c_str(), 64, &cut);
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.cut, cut);
    EXPECT_LE(got.size(), 64u);
  }
}

}  // namespace
