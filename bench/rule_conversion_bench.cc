// Rule conversion: CRuleParser::XmlRuleToFormRule over 10,000 stored rules
// (5 objects, 4 conditions, 3 actions each), against the raw SAX parser of
// the XML library with an empty handler over the same texts: the limit of
// this parser, which builds nothing and does not read the DTD the texts
// name. A second limit answers that DTD ("commini.dtd", empty) as the
// library must, to show what reading it costs. A third sets the parser up
// as the library must (validation when a DTD is declared, so every element
// and attribute is reported undeclared to the error handler; entity bound;
// no resolution of its own) and still builds nothing: what is left between
// it and ours is the library's own work.
#include <benchmark/benchmark.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>

#include "bench_support.h"
#include "fm_correlate_common/rule_parser.h"
#include "rule_workload.h"

namespace {

const std::list<Orvafm::CorrelateRule_t>& Rules() {
  static const auto rules = fmcc_bench::MakeRules(fmcc_bench::Size(10000, 20));
  return rules;
}

void Ours(benchmark::State& state) {
  const auto& rules = Rules();
  Orvafm::CRuleParser parser;
  for (auto _ : state) {
    std::list<Orvafm::RuleFormal_t> formal;
    std::map<long, std::list<long>> errors;
    if (parser.XmlRuleToFormRule(rules, formal, errors) != 33000 ||
        formal.size() != rules.size()) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(formal);
  }
  state.SetItemsProcessed(state.iterations() * rules.size());
}

// An empty handler that answers every external entity with an empty text.
class EmptyDtdHandler : public xercesc::HandlerBase {
 public:
  xercesc::InputSource* resolveEntity(const XMLCh* const,
                                      const XMLCh* const systemId) override {
    static const XMLByte kEmpty[1] = {0};
    return new xercesc::MemBufInputSource(kEmpty, 0, systemId, false);
  }
};

// Every rule text through `parser`, as one batch.
void ParseAll(xercesc::SAXParser& parser,
              const std::list<Orvafm::CorrelateRule_t>& rules) {
  for (const auto& r : rules) {
    xercesc::MemBufInputSource source(
        reinterpret_cast<const XMLByte*>(r.xmlRule.data()), r.xmlRule.size(),
        "rule", false);
    parser.parse(source);
  }
}

void RawSax(benchmark::State& state, bool readDtd) {
  const auto& rules = Rules();
  xercesc::XMLPlatformUtils::Initialize();
  {
    xercesc::HandlerBase plain;
    EmptyDtdHandler answering;
    xercesc::HandlerBase& handler = readDtd ? answering : plain;
    for (auto _ : state) {
      xercesc::SAXParser parser;
      parser.setLoadExternalDTD(readDtd);
      parser.setEntityResolver(&handler);
      parser.setDocumentHandler(&handler);
      parser.setErrorHandler(&handler);
      ParseAll(parser, rules);
      if (parser.getErrorCount() != 0) {
        state.SkipWithError("parse failed");
        break;
      }
    }
  }
  xercesc::XMLPlatformUtils::Terminate();
  state.SetItemsProcessed(state.iterations() * rules.size());
}

void RawSaxLibrarySetUp(benchmark::State& state) {
  const auto& rules = Rules();
  xercesc::XMLPlatformUtils::Initialize();
  {
    EmptyDtdHandler handler;
    for (auto _ : state) {
      xercesc::SecurityManager security;
      security.setEntityExpansionLimit(1000);
      xercesc::SAXParser parser(nullptr,
                                xercesc::XMLPlatformUtils::fgMemoryManager);
      parser.setValidationScheme(xercesc::SAXParser::Val_Auto);
      parser.setDoNamespaces(false);
      parser.setDoSchema(false);
      parser.setEntityResolver(&handler);
      parser.setDisableDefaultEntityResolution(true);
      parser.setSecurityManager(&security);
      parser.setDocumentHandler(&handler);
      parser.setErrorHandler(&handler);
      ParseAll(parser, rules);
      // Every document reports its undeclared elements and attributes.
      if (parser.getErrorCount() == 0) {
        state.SkipWithError("no validation");
        break;
      }
    }
  }
  xercesc::XMLPlatformUtils::Terminate();
  state.SetItemsProcessed(state.iterations() * rules.size());
}

BENCHMARK(Ours)
    ->Name("rule_conversion/ours:XmlRuleToFormRule/10000_rules_5obj_4cond_3act")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(RawSax, plain, false)
    ->Name(
        "rule_conversion/limit:raw_SAXParser_empty_HandlerBase/"
        "10000_rules_5obj_4cond_3act")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(RawSax, dtd, true)
    ->Name(
        "rule_conversion/limit:raw_SAXParser_empty_HandlerBase_dtd_read/"
        "10000_rules_5obj_4cond_3act")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK(RawSaxLibrarySetUp)
    ->Name(
        "rule_conversion/limit:raw_SAXParser_empty_HandlerBase_library_setup/"
        "10000_rules_5obj_4cond_3act")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);

}  // namespace
