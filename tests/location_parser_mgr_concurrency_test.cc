// The first getParser() of a manager without a plug-in, made by several
// threads at once, creates one default parser that all of them get.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fm_correlate_common/location_parser.h"
#include "fm_correlate_common/location_parser_mgr.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::DefaultLocationParser;
using Orvafm::LocationParserMgr;
using Orvafm::LocatonParser;

constexpr int kThreads = 8;
constexpr int kRounds = 50;

// Starts kThreads threads that wait for one signal and then call `call`;
// returns what each got.
template <typename Fn>
std::vector<LocatonParser*> RaceFrom(Fn call) {
  std::vector<LocatonParser*> got(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      got[i] = call();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  return got;
}

void ExpectOneDefaultParser(const std::vector<LocatonParser*>& got) {
  LocatonParser* p = LocationParserMgr::instance()->getParser();
  ASSERT_NE(nullptr, dynamic_cast<DefaultLocationParser*>(p));
  for (LocatonParser* g : got) EXPECT_EQ(p, g);
}

TEST(LocationParserMgrConcurrency, FirstGetParserCreatesOneDefaultParser) {
  fmcc_test::ResetSettings();  // no plug-in configured
  for (int round = 0; round < kRounds; ++round) {
    LocationParserMgr::destroy();
    // The manager exists; only the parser is created by the race.
    LocationParserMgr* mgr = LocationParserMgr::instance();
    ExpectOneDefaultParser(RaceFrom([mgr] { return mgr->getParser(); }));

    // Neither exists: instance() and getParser() race together.
    LocationParserMgr::destroy();
    ExpectOneDefaultParser(
        RaceFrom([] { return LocationParserMgr::instance()->getParser(); }));
  }
  LocationParserMgr::destroy();
}

}  // namespace
