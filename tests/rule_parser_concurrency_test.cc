// Several threads convert rule batches at once, each starting and stopping
// the XML platform; the results stay those of a lone conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "rule_xml_support.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::ReadData;
using fmcc_test::Rule;
using Orvafm::CorrelateRule_t;
using Orvafm::CRuleParser;
using Orvafm::kResultOk;
using Orvafm::kResultXmlFailed;
using Orvafm::RuleFormal_t;

// Runs many conversions on one shared CRuleParser from eight threads and checks each result
// against values known in advance. Every thread fetches the singleton itself, so its creation is
// contested too, and then alternates good and broken batches. Wrong results are only counted in an
// atomic inside the threads; the assertions follow after the join, on the main thread, together
// with the check that all threads saw one instance and that its restriction form is intact.
TEST(RuleParserConcurrency, ParallelConversionsGiveTheirOwnResults) {
  fmcc_test::ResetSettings();
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/correlation/RuleRestrictFile",
      fmcc_test::DataPath("restrict_example.xml"));
  const std::string example = ReadData("rule_example.xml");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  // Each thread writes only its own slot and the vector is not resized while they run, so the
  // slots need no lock.
  std::vector<CRuleParser*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CRuleParser* parser = CRuleParser::Instance();
      seen[t] = parser;
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 in round 5 uses ids 2005 to 2007. With 40 rounds the ranges of two threads
        // never meet, so an id from another thread's batch makes the comparison fail.
        const long id = t * 1000 + round;
        // Odd rounds hold a malformed rule in the middle of the batch.
        const bool broken = round % 2 == 1;
        const std::list<CorrelateRule_t> batch = {
            Rule(id, example), Rule(id + 1, broken ? "<RULE>" : example),
            Rule(id + 2, example)};
        std::list<RuleFormal_t> formal;
        std::map<long, std::list<long>> errors;
        const long rc = parser->XmlRuleToFormRule(batch, formal, errors);
        bool ok;
        if (broken) {
          // The rule before the broken one converts; the broken one and the good one after it are
          // both reported, in batch order.
          ok = rc == kResultXmlFailed && formal.size() == 1 &&
               errors == std::map<long, std::list<long>>{
                             {kResultXmlFailed, {id + 1, id + 2}}};
        } else {
          ok = rc == kResultOk && formal.size() == 3 && errors.empty();
        }
        for (const RuleFormal_t& f : formal)
          ok = ok && f.content.objects.size() == 2 &&
               f.content.conditions.size() == 1 &&
               f.content.actions.size() == 1 &&
               f.content.objects.back().alarm.alarmId == 1008;
        if (!ok) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  for (CRuleParser* p : seen) EXPECT_EQ(seen.front(), p);
  Orvafm::RuleRestrict_t form;
  seen.front()->LoadFormRestriction(form);
  EXPECT_EQ(1u, form.fieldList.size());
  CRuleParser::Destroy();
}

}  // namespace
