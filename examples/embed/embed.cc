// A small host of the correlation library: sets up the host services the
// way a server would (settings, database, message catalogue, location parser
// plug-in), passes a batch of alarm records through an engine's input
// buffer, a correlation engine with a frequency rule and the output buffer,
// and reads a location with the plug-in parser.
//
//   embed [plug-in]
//
// `plug-in` is the location parser library to load; by default the one the
// package installed. Prints what it did and exits 0 when every step gave
// what it should, 1 otherwise.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_buff.h"
#include "fm_correlate_common/location_parser.h"
#include "fm_correlate_common/location_parser_mgr.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"
#include "fmhost/db_maintain.h"
#include "fmhost/orva_msg.h"
#include "fmhost/setting.h"

namespace {

using Orvafm::kResultOk;

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAILED: ") << what << "\n";
  if (!ok) ++failures;
}

AlmRecordPtr Record(long csn, const std::string& location) {
  auto* r = new AlmRecord_t;
  r->setKind(kAlmKindNew);
  r->setCsn(csn);
  r->setGroupId(1);
  r->setAlarmId(1001);
  r->setOccurTime(1767225600000 + csn * 1000);  // one a second
  r->setNeType(1);
  r->setSeverity(2);
  r->setLocation(location);
  return AlmRecordPtr(r);
}

std::string Csns(const std::list<AlmRecordPtr>& records) {
  std::string out;
  for (const AlmRecordPtr& r : records)
    out += (out.empty() ? "" : ",") + std::to_string(r->getCsn());
  return out;
}

// What the engine decided for each record, "csn:result".
std::string Results(const std::list<AlmRecordPtr>& records) {
  std::string out;
  for (const AlmRecordPtr& r : records) {
    const char* word = fmengine::ResultName(r->getCorrelation().result);
    out += (out.empty() ? "" : ",") + std::to_string(r->getCsn()) + ":" +
           (*word != '\0' ? word : "-");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef EMBED_LOCATION_PLUGIN
  std::string plugin = EMBED_LOCATION_PLUGIN;
#else
  std::string plugin;
#endif
  if (argc > 1) plugin = argv[1];
  if (plugin.empty()) {
    std::cerr << "usage: embed <location parser plug-in>\n";
    return 2;
  }

  // The database lives in a directory of its own, removed at the end.
  std::string dirTemplate =
      (std::filesystem::temp_directory_path() / "fmcc-embed.XXXXXX").string();
  std::vector<char> dirName(dirTemplate.begin(), dirTemplate.end());
  dirName.push_back('\0');
  if (mkdtemp(dirName.data()) == nullptr) {
    std::cerr << "embed: cannot create a temporary directory\n";
    return 1;
  }
  const std::string workDir(dirName.data());

  // ---- host settings: normally loaded from the server's settings file ----
  OrvaSetting::Setting* settings = OrvaSetting::Setting::instance();
  settings->setParamValue("/orva/ifms/fmdb/connection",
                          "sqlite3://db=" + workDir + "/fm.db");
  settings->setParamValue("/orva/ifms/ifmsplib/location_parser/PathFileName",
                          plugin);
  settings->setParamValue("/orva/ifms/system/BuffCntLimit", "100000");
  settings->setParamValue("/orva/ifms/system/GetInBuffLimit", "200");
  settings->setParamValue("/orva/ifms/system/GetOutBuffLimit", "200");

  // ---- data files: the installed catalogue and schema ----
  std::cout << "catalogue: " << OrvaMsg::catalogueFile() << "\n";
  Check(OrvaMsg::instance()->getMsg(
            "/fmAuditInfo/OperationTypeList/Add_Alarm_Freq_Rule",
            "OperationViewDesc") == "Add alarm frequency rule",
        "catalogue text read");
  Check(Orvafmdb::CDBMaintain::instance()->Init(2) == kResultOk,
        "database tables created from the schema files");

  // ---- rules: one frequency rule, 3 raises of one source in 60 s ----
  Orvafm::SimpleCorRule frequency;
  frequency.RuleID = 1;
  frequency.GroupID = 1;
  frequency.AlarmID = 1001;
  frequency.Enabled = 1;
  frequency.Times = 3;
  frequency.SecondTimes = 60;
  frequency.Strategy = 0;  // fold the repeats
  frequency.CorelationCategory = 1;
  const std::shared_ptr<const fmengine::RuleSet> rules =
      fmengine::RuleSet::Build({}, {frequency}, Orvafm::RuleRestrict_t(),
                               fmengine::RuleSetOptions(), nullptr);

  // ---- buffers: receiver -> engine 0 -> output ----
  Orvafm::CCorrelateBuff* engine = Orvafm::CCorrelateBuff::Instance(0);
  Check(engine != nullptr, "engine 0 input buffer");
  if (engine != nullptr) {
    std::list<AlmRecordPtr> batch;
    for (long csn = 1; csn <= 5; ++csn)
      batch.push_back(Record(csn, "Rack=1/Shelf=2/Slot=1"));
    engine->AddInRecords(batch);

    std::list<AlmRecordPtr> taken;
    engine->FetchInRecords(taken);
    std::cout << "engine took: " << Csns(taken) << "\n";
    Check(Csns(taken) == "1,2,3,4,5", "engine takes the batch in order");

    // The engine thread's work: the engine correlates the batch and hands
    // its results to the output buffer; the output thread stores them.
    fmengine::EngineOptions options;
    options.engine = 0;
    fmengine::CorrelationEngine correlation(options);
    correlation.SetRules(rules);
    correlation.Process(&taken);
    correlation.Finish();
    std::list<AlmRecordPtr> stored;
    Orvafm::CCorrelateBuff::FetchOutRecords(stored, true);
    std::cout << "output took: " << Results(stored) << "\n";
    Check(Csns(stored) == "1,2,3,4,5", "output takes the records in order");
    Check(Results(stored) == "1:-,2:-,3:frequent,4:folded,5:folded",
          "the third raise is frequent, the repeats folded into it");
    Check(Orvafm::CCorrelateBuff::GetTotalInBuffSize() == 0 &&
              Orvafm::CCorrelateBuff::GetOutBuffSize() == 0,
          "buffers empty after the round trip");
    Orvafm::CCorrelateBuff::Destroy();
  }

  // ---- location look-up with the plug-in parser ----
  Orvafm::LocatonParser* parser =
      Orvafm::LocationParserMgr::instance()->getParser();
  const bool fromPlugin =
      dynamic_cast<Orvafm::DefaultLocationParser*>(parser) == nullptr;
  std::cout << "location parser: " << (fromPlugin ? "plug-in" : "built-in")
            << "\n";
  Check(fromPlugin, "location parser loaded from " + plugin);
  std::string slot;
  const bool found =
      parser->extractProp("Rack=2/Shelf=1/Slot=14/Port=3", "Slot", slot, 0);
  std::cout << "Slot of Rack=2/Shelf=1/Slot=14/Port=3: " << slot << "\n";
  Check(found && slot == "14", "location look-up");
  Orvafm::LocationParserMgr::destroy();

  Orvafmdb::CDBMaintain::destroy();
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);

  std::cout << (failures == 0 ? "embed: all steps passed"
                              : "embed: some steps failed")
            << "\n";
  return failures == 0 ? 0 : 1;
}
