// The location parser manager with real plug-in libraries: the shipped
// Rack/Shelf/Slot plug-in and faulty ones built by the test tree.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fm_correlate_common/location_parser.h"
#include "fm_correlate_common/location_parser_mgr.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::DefaultLocationParser;
using Orvafm::kResultFailed;
using Orvafm::kResultOk;
using Orvafm::LocationParserMgr;
using Orvafm::LocatonParser;

// Drives LocationParserMgr with real shared libraries, choosing each one by writing its path to a
// setting. The manager reads that setting in initialize(), which runs when instance() creates it
// and can also be called again, so a path has to be set before either call. Results are read from
// three sides: the parser handed out, the captured traces, and the loader's own view of whether
// the library is still in the process. Two rules run through the tests: a plug-in parser is
// deleted before its library is unloaded, and a failed load leaves a working default parser.
const char kPathKey[] = "/orva/ifms/ifmsplib/location_parser/PathFileName";

// These three texts must equal the plug-in's traces to the letter: Lifecycle() compares whole
// strings, and a reworded message would silently drop out of its list.
const char kCreated[] =
    "RackShelfSlotParser::RackShelfSlotParser, parser created";
const char kDeleted[] =
    "RackShelfSlotParser::~RackShelfSlotParser, parser deleted";
const char kUnloaded[] = "RackShelfSlotPlugin::unload, library unloaded";

// True while the process has the library at `path` loaded (asks the loader
// without loading it).
bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, but that handle still
  // counts as a reference. Without the dlclose below, the check itself would keep the library
  // loaded and later checks would be wrong.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

bool IsDefault(LocatonParser* p) {
  // A null pointer also gives false, so a false result alone does not prove that a plug-in parser
  // is present.
  return dynamic_cast<DefaultLocationParser*>(p) != nullptr;
}

class LocationParserMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationParserMgr::destroy();
    fmcc_test::ResetSettings();
    // Capture starts after the old manager is gone, so its deletion and unload messages do not
    // show up in this test's lists.
    capture_ = std::make_unique<fmcc_test::TraceCapture>();
  }
  void TearDown() override { LocationParserMgr::destroy(); }

  // Changes only the setting; a manager that already exists keeps its parser until initialize()
  // runs again.
  static void UsePlugin(const std::string& path) {
    OrvaSetting::Setting::instance()->setParamValue(kPathKey, path);
  }

  // The plug-in's lifecycle messages, in order.
  std::vector<std::string> Lifecycle() const {
    std::vector<std::string> out;
    // Other messages at this level are skipped, so a test can compare the exact order of the three
    // events.
    for (const std::string& t : capture_->Texts(3))
      if (t == kCreated || t == kDeleted || t == kUnloaded) out.push_back(t);
    return out;
  }

  // Expects the manager to hand out one default parser on every call.
  static void ExpectDefaultParserInUse() {
    LocatonParser* p = LocationParserMgr::instance()->getParser();
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(IsDefault(p));
    EXPECT_EQ(p, LocationParserMgr::instance()->getParser());
    std::string value;
    // A comma-separated list is what the default parser reads in mode 0, so this shows that the
    // fallback works and is not just present.
    EXPECT_TRUE(p->extractProp("Frame=1, Slot=2", "Slot", value, 0));
    EXPECT_EQ("2", value);
  }

  std::unique_ptr<fmcc_test::TraceCapture> capture_;
};

TEST_F(LocationParserMgrTest, ShippedPluginParserIsHandedOutUntilDestroy) {
  const std::string path = FMCC_RACK_SHELF_SLOT_PLUGIN;
  UsePlugin(path);

  LocationParserMgr* mgr = LocationParserMgr::instance();
  LocatonParser* p = mgr->getParser();
  ASSERT_NE(nullptr, p);
  EXPECT_FALSE(IsDefault(p));
  EXPECT_EQ(p, mgr->getParser());
  EXPECT_EQ(p, LocationParserMgr::instance()->getParser());
  std::string value;
  // The location holds no names, so the default parser would find nothing here; the plug-in takes
  // the third field as Slot.
  EXPECT_TRUE(p->extractProp("2/1/14/3", "Slot", value, 0));
  EXPECT_EQ("14", value);

  EXPECT_TRUE(capture_->Texts(5).empty());
  // Several getParser() calls, but one creation: the parser is kept and shared.
  EXPECT_EQ(std::vector<std::string>{kCreated}, Lifecycle());
  EXPECT_TRUE(IsLoaded(path));

  capture_->Clear();
  LocationParserMgr::destroy();
  // Deleted while its code was still loaded, then the library went away.
  EXPECT_EQ((std::vector<std::string>{kDeleted, kUnloaded}), Lifecycle());
  // Holds only if the manager gave back every reference it had on the library.
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(LocationParserMgrTest, InitializeAgainReplacesThePluginParser) {
  const std::string path = FMCC_RACK_SHELF_SLOT_PLUGIN;
  UsePlugin(path);
  LocationParserMgr* mgr = LocationParserMgr::instance();
  ASSERT_FALSE(IsDefault(mgr->getParser()));

  capture_->Clear();
  EXPECT_EQ(kResultOk, mgr->initialize());
  // The old parser goes before its library is closed; a new one comes
  // from the reloaded library.
  EXPECT_EQ((std::vector<std::string>{kDeleted, kUnloaded, kCreated}),
            Lifecycle());
  LocatonParser* p = mgr->getParser();
  EXPECT_FALSE(IsDefault(p));
  std::string value;
  EXPECT_TRUE(p->extractProp("Rack=2/Shelf=1", "shelf", value, 1));
  EXPECT_EQ("1", value);

  // A failed second initialize leaves the default parser, not a parser
  // whose library may be gone.
  UsePlugin(FMCC_NULL_FACTORY_PLUGIN);
  capture_->Clear();
  EXPECT_EQ(kResultFailed, mgr->initialize());
  // The old parser and library go before the new factory is tried, so the failure cannot bring
  // them back and no creation follows.
  EXPECT_EQ((std::vector<std::string>{kDeleted, kUnloaded}), Lifecycle());
  EXPECT_FALSE(IsLoaded(path));
  ExpectDefaultParserInUse();
}

struct FailureCase {
  const char* label;
  const char* path;  // null: the setting is absent
  const char* trace;
};

// Joins the shared fixture with gtest's parameter interface, so each failure case gets the same
// SetUp and TearDown as the plain tests.
class LocationParserMgrFailure
    : public LocationParserMgrTest,
      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LocationParserMgrFailure, TracesAndFallsBackToTheDefaultParser) {
  const FailureCase& c = GetParam();
  if (c.path != nullptr) UsePlugin(c.path);

  LocationParserMgr* mgr = LocationParserMgr::instance();
  // instance() returns a manager even when loading fails; the single level 5 trace is what tells
  // the cases apart.
  EXPECT_EQ(std::vector<std::string>{c.trace}, capture_->Texts(5));
  ExpectDefaultParserInUse();

  capture_->Clear();
  // A second try must fail in the same way, with the same single trace and nothing left over from
  // the first.
  EXPECT_EQ(kResultFailed, mgr->initialize());
  EXPECT_EQ(std::vector<std::string>{c.trace}, capture_->Texts(5));
  ExpectDefaultParserInUse();

  LocationParserMgr::destroy();
  // IsLoaded takes a std::string, which must not be built from the null path of the SettingAbsent
  // case.
  if (c.path != nullptr) {
    EXPECT_FALSE(IsLoaded(c.path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocationParserMgrFailure,
    ::testing::Values(
        FailureCase{"SettingAbsent", nullptr,
                    "LocationParserMgr::initialize, getParamValue failed, "
                    "Rtn: 1"},
        FailureCase{"NoFactory", FMCC_NO_FACTORY_PLUGIN,
                    "LocationParserMgr::initialize, find function "
                    "createLocationParser fail!"},
        FailureCase{"FactoryThrows", FMCC_THROWING_FACTORY_PLUGIN,
                    "LocationParserMgr::initialize, unknown exception "
                    "caught!"},
        FailureCase{"FactoryReturnsNull", FMCC_NULL_FACTORY_PLUGIN,
                    "LocationParserMgr::initialize, get parser instance "
                    "fail!"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // The label becomes part of the test name, so gtest needs it to be unique and made of
      // letters, digits or underscores.
      return std::string(info.param.label);
    });

TEST_F(LocationParserMgrTest, UnloadableLibraryTracesTheLoaderError) {
  const std::string dir = ::testing::TempDir();
  const std::string notLibrary = dir + "fmcc_not_a_library.so";
  {
    // The inner block closes the stream, so the text is on disk before the loader opens the file.
    std::ofstream out(notLibrary);
    out << "not a shared library\n";
  }
  const std::string missing = dir + "fmcc_no_such_dir/libmissing.so";
  // A bare name is tried with the loader's decorations, one report each.
  const std::string bareName = "fmcc_no_such_location_parser";

  for (const std::string& path : {missing, notLibrary, bareName}) {
    SCOPED_TRACE(path);
    // Without this, instance() would return the manager from the previous path and the new setting
    // would not be read.
    LocationParserMgr::destroy();
    capture_->Clear();
    UsePlugin(path);
    LocationParserMgr::instance();
    const std::vector<std::string> lines = capture_->Texts(5);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("LocationParserMgr::initialize, open dll file " + path + " fail!",
              lines[0]);
    const std::string lead = "Dll Error[" + path + "]:";
    // The wording after the lead comes from the system's loader and varies, so only the prefix,
    // some text after it and the lack of a line break are checked.
    EXPECT_EQ(0u, lines[1].compare(0, lead.size(), lead)) << lines[1];
    EXPECT_GT(lines[1].size(), lead.size()) << "no loader message";
    EXPECT_EQ(std::string::npos, lines[1].find('\n')) << lines[1];
    ExpectDefaultParserInUse();
  }
  std::remove(notLibrary.c_str());
}

TEST_F(LocationParserMgrTest, SettingIsReadOncePerManager) {
  LocationParserMgr::instance();
  UsePlugin(FMCC_RACK_SHELF_SLOT_PLUGIN);
  // The manager was created while no path was set, so it stays with the default parser although a
  // valid plug-in is now configured.
  ExpectDefaultParserInUse();

  LocationParserMgr::destroy();
  EXPECT_FALSE(IsDefault(LocationParserMgr::instance()->getParser()));
}

TEST_F(LocationParserMgrTest, InitializeIsTracedOnEntryAndExit) {
  LocationParserMgr::instance();
  EXPECT_EQ(1, capture_->Count(1, "LocationParserMgr::initialize enter"));
  // No plug-in is configured here, so initialize() fails; the exit trace is written on that path
  // too.
  EXPECT_EQ(1, capture_->Count(1, "LocationParserMgr::initialize exit"));
}

// The shipped plug-in's reading of Rack/Shelf/Slot paths, through the
// loaded library.
struct PathCase {
  const char* location;
  const char* name;
  char mode;
  bool found;
  const char* value;  // "<unset>": left as it was
};

// gtest calls this to print a failing case. The mode is cast to int because a char of 0, 1 or 2
// would print as a control character.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << "location \"" << c.location << "\" name \"" << c.name << "\" mode "
      << static_cast<int>(c.mode);
}

class RackShelfSlotCases : public LocationParserMgrTest,
                           public ::testing::WithParamInterface<PathCase> {};

TEST_P(RackShelfSlotCases, ReadsThePath) {
  const PathCase& c = GetParam();
  UsePlugin(FMCC_RACK_SHELF_SLOT_PLUGIN);
  LocatonParser* p = LocationParserMgr::instance()->getParser();
  // A failed load falls back to the default parser, so stop here rather than report its answers as
  // wrong readings by the plug-in.
  ASSERT_FALSE(IsDefault(p));
  // The marker separates a value left alone from one set to empty: "Rack=2/Shelf=/Slot=3" must
  // give "" for Shelf, while a name not found must leave the marker.
  std::string value = "<unset>";
  EXPECT_EQ(c.found, p->extractProp(c.location, c.name, value, c.mode));
  EXPECT_EQ(c.value, value);
}

// An empty field counts as found only when it is named: "Shelf=" gives "", but the gap in
// "2//14/3" gives nothing. Positions in mode 2 start at 1, so "5" reads 7 from "2/1/14/3/7" and
// fails on "2/1/14/3". In "Rack=2/1/14" the unnamed second field still counts as Shelf.
INSTANTIATE_TEST_SUITE_P(
    Paths, RackShelfSlotCases,
    ::testing::Values(
        // Named fields, names without regard to case.
        PathCase{"Rack=2/Shelf=1/Slot=14/Port=3", "Slot", 0, true, "14"},
        PathCase{"Rack=2/Shelf=1/Slot=14/Port=3", "slot", 0, true, "14"},
        PathCase{"Rack=2/Shelf=1/Slot=14/Port=3", "PORT", 1, true, "3"},
        PathCase{"Rack = 2 / Shelf = 1 ", "Shelf", 0, true, "1"},
        PathCase{"Rack=2/Shelf=/Slot=3", "Shelf", 0, true, ""},
        PathCase{"Rack=2/Rack=3", "Rack", 0, true, "2"},
        PathCase{"Board=3/Slot=1", "Board", 0, true, "3"},
        PathCase{"Rack=2/Shelf=1", "Slot", 0, false, "<unset>"},
        // Positional fields are Rack, Shelf, Slot, Port.
        PathCase{"2/1/14/3", "Rack", 0, true, "2"},
        PathCase{"2/1/14/3", "Slot", 0, true, "14"},
        PathCase{"2/1/14/3", "port", 0, true, "3"},
        PathCase{"/2/1/14/3", "Rack", 0, true, "2"},
        PathCase{"Rack=2/1/14", "Shelf", 0, true, "1"},
        PathCase{"2//14/3", "Shelf", 0, false, "<unset>"},
        PathCase{"2/1/14/3/7", "SubPort", 0, false, "<unset>"},
        // Mode 1 reads named fields only.
        PathCase{"2/1/14/3", "Slot", 1, false, "<unset>"},
        // Mode 2 reads by position.
        PathCase{"2/1/14/3/7", "5", 2, true, "7"},
        PathCase{"Rack=2/Shelf=1/Slot=14", "3", 2, true, "14"},
        PathCase{"2/1/14/3", "0", 2, false, "<unset>"},
        PathCase{"2/1/14/3", "5", 2, false, "<unset>"},
        PathCase{"2/1/14/3", "Slot", 2, false, "<unset>"},
        PathCase{"2//14/3", "2", 2, false, "<unset>"},
        // Empty name and empty location.
        PathCase{"2/1", "", 0, true, "2/1"}, PathCase{"", "", 2, true, ""},
        PathCase{"", "Slot", 0, false, "<unset>"}));

}  // namespace
