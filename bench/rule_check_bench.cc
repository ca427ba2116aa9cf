// Rule check: fmengine::CheckRule of 10,000 formal rules (the sample rule of
// config/rules, each with a root alarm of its own) against the shipped rule
// vocabulary, roles derived, as a host checks its rules at start-up; against
// the conversion of the same rule texts into those formal rules, which the
// start-up does first. The check is to stay a small part of that work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/rule_check.h"
#include "fmhost/xml_platform.h"

namespace {

std::size_t RuleCount() { return fmcc_bench::Size(10000, 20); }

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "rule_check bench: %s\n", text.c_str());
  std::abort();
}

// The rule texts: the sample rule with root alarm (1, 100000 + i).
const std::list<Orvafm::CorrelateRule_t>& Texts() {
  static const std::list<Orvafm::CorrelateRule_t> rules = [] {
    std::ifstream in(std::string(FMCC_SOURCE_DIR) +
                     "/config/rules/link-down.xml");
    std::ostringstream sample;
    sample << in.rdbuf();
    const std::string text = sample.str();
    const std::string root = "value=\"1001\"";
    std::list<Orvafm::CorrelateRule_t> out;
    for (std::size_t i = 0; i < RuleCount(); ++i) {
      Orvafm::CorrelateRule_t r;
      r.id.setAdvRuleID(static_cast<long>(i + 1));
      r.ruleName = "Link down " + std::to_string(i);
      r.xmlRule = text;
      r.xmlRule.replace(r.xmlRule.find(root), root.size(),
                        "value=\"" + std::to_string(100000 + i) + "\"");
      r.rulePeriod = 60;
      r.rulePriority = 1;
      r.ruleLoad = 1;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

const std::list<Orvafm::RuleFormal_t>& Formal() {
  static const std::list<Orvafm::RuleFormal_t> formal = [] {
    fmhost::XmlPlatformHold xml;
    std::list<Orvafm::RuleFormal_t> out;
    std::map<long, std::list<long>> errors;
    if (Orvafm::CRuleParser().XmlRuleToFormRule(Texts(), out, errors) !=
            33000 ||
        out.size() != Texts().size())
      Die("the sample rules do not convert");
    return out;
  }();
  return formal;
}

const Orvafm::RuleRestrict_t& Vocabulary() {
  static const Orvafm::RuleRestrict_t vocabulary = [] {
    Orvafm::CRuleParser parser;
    const std::string path =
        std::string(FMCC_SOURCE_DIR) + "/config/rule-restriction.xml";
    if (parser.Init(path) != 33000)
      Die("cannot read the rule vocabulary " + path);
    Orvafm::RuleRestrict_t v;
    parser.LoadFormRestriction(v);
    return v;
  }();
  return vocabulary;
}

void Ours(benchmark::State& state) {
  const auto& formal = Formal();
  const auto& vocabulary = Vocabulary();
  for (auto _ : state) {
    std::size_t runnable = 0;
    for (const auto& f : formal) {
      fmengine::RuleRoles roles;
      std::string why;
      runnable += fmengine::CheckRule(f, vocabulary, &roles, &why);
      benchmark::DoNotOptimize(roles);
    }
    if (runnable != formal.size()) {
      state.SkipWithError("a sample rule was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * formal.size());
}

void Conversion(benchmark::State& state) {
  const auto& rules = Texts();
  fmhost::XmlPlatformHold xml;
  Orvafm::CRuleParser parser;
  for (auto _ : state) {
    std::list<Orvafm::RuleFormal_t> formal;
    std::map<long, std::list<long>> errors;
    if (parser.XmlRuleToFormRule(rules, formal, errors) != 33000) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(formal);
  }
  state.SetItemsProcessed(state.iterations() * rules.size());
}

}  // namespace

BENCHMARK(Ours)
    ->Name("rule_check/ours:CheckRule/10000_sample_rules")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Conversion)
    ->Name("rule_check/base:XmlRuleToFormRule/10000_sample_rules")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
