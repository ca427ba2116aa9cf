// The built-in location parser: its three reading modes.
#include <gtest/gtest.h>

#include <string>

#include "fm_correlate_common/location_parser.h"

namespace {

using Orvafm::DefaultLocationParser;

// The value the output holds before a call; a case that must leave it
// untouched expects it back.
const char kUnset[] = "<unset>";

struct Case {
  const char* location;
  const char* name;
  char mode;
  bool found;
  const char* value;  // expected value afterwards (kUnset: left as it was)
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "location \"" << c.location << "\" name \"" << c.name << "\" mode "
      << static_cast<int>(c.mode);
}

class DefaultParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(DefaultParserCases, FindsTheValue) {
  const Case& c = GetParam();
  DefaultLocationParser parser;
  std::string value = kUnset;
  EXPECT_EQ(c.found, parser.extractProp(c.location, c.name, value, c.mode));
  EXPECT_EQ(c.value, value);
}

// Name search, token and list modes.
INSTANTIATE_TEST_SUITE_P(
    TokenAndListModes, DefaultParserCases,
    ::testing::Values(Case{"Frame=1, Slot=2, Port=3", "slot", 0, true, "2"},
                      Case{"Frame=1, Slot=2, Port=3", "FRAME", 0, true, "1"},
                      Case{"SubSlot=4, Slot=2", "Slot", 0, true, "2"},
                      Case{"SubSlot=4", "Slot", 0, false, kUnset},
                      Case{"Port = 7:9, x=1", "Port", 1, true, "7"},
                      Case{"Port = 7:9, x=1", "Port", 0, true, "7:9"},
                      Case{"Port=", "Port", 0, true, kUnset},
                      Case{"Port=  \t", "Port", 0, true, kUnset},
                      Case{"Port=", "Port", 1, true, ""},
                      Case{"Port", "Port", 0, false, kUnset},
                      Case{"Port 5", "Port", 0, false, kUnset},
                      Case{"Port=3", "Port", 1, true, "3"},
                      Case{"SLOT=9;x=1", "slot", 1, true, "9"},
                      Case{"Port=\t5;x=1", "Port", 1, true, "5"},
                      // An occurrence not followed by '=' is passed over.
                      Case{"Slot type A, Slot=5", "Slot", 0, true, "5"},
                      Case{"Slotx=1", "Slot", 0, false, kUnset},
                      Case{"x=1, Slot", "Slot", 0, false, kUnset},
                      Case{"x=1,Slot=4", "Slot", 1, true, "4"},
                      // A rejected occurrence is stepped over whole: the
                      // one at 3, which overlaps it, is never tried.
                      Case{"xa,a,a=1", "a,a", 0, false, kUnset},
                      // List mode stops only at comma-blank.
                      Case{"Ports=1,2, x=3", "Ports", 0, true, "1,2"},
                      Case{"Port=, x=3", "Port", 0, true, ""},
                      // Any mode other than 1 and 2 reads a list.
                      Case{"Port = 7:9, x=1", "Port", 'x', true, "7:9"},
                      Case{"Port = 7:9, x=1", "Port", -1, true, "7:9"},
                      Case{"ab", "abc", 0, false, kUnset}));

// Names compare without regard to case over the whole of a-z, and only
// there: the bytes next to either end ('@' '[' '`' '{') are not letters.
INSTANTIATE_TEST_SUITE_P(
    CaseFoldingEnds, DefaultParserCases,
    ::testing::Values(Case{"Zone=5, Area=7", "zone", 1, true, "5"},
                      Case{"zone=5, area=7", "ZONE", 1, true, "5"},
                      Case{"Zone=5, Area=7", "aREA", 1, true, "7"},
                      Case{"AZ=1, az2=3", "az", 0, true, "1"},
                      Case{"x=1, `=2", "@", 1, false, kUnset},
                      Case{"x=1, @=2", "`", 1, false, kUnset},
                      Case{"x=1, {=2", "[", 1, false, kUnset},
                      Case{"x=1, [=2", "{", 1, false, kUnset}));

// Bytes above 127 are token characters and compare as they are.
INSTANTIATE_TEST_SUITE_P(
    HighBytes, DefaultParserCases,
    ::testing::Values(Case{"Ort=M\xC3\xBCnchen, x=1", "Ort", 1, true,
                           "M\xC3\xBCnchen"},
                      Case{"\xC3\xA9tage=3", "\xC3\xA9tage", 1, true, "3"},
                      Case{"\xC3\xA9tage=3", "\xC3\x89TAGE", 1, false, kUnset},
                      Case{"\xC3\xA9TAGE=3", "\xC3\xA9tage", 0, true, "3"},
                      // 0xA9 before "Slot" makes it the tail of a longer name.
                      Case{"X\xC3\xA9Slot=4, Slot=2", "Slot", 0, true, "2"}));

// Sub-field mode: fields joined by "-", exact names.
INSTANTIATE_TEST_SUITE_P(
    SubFieldMode, DefaultParserCases,
    ::testing::Values(
        Case{"Rack=1-Shelf=2-Slot=", "Slot", 2, true, ""},
        Case{"Rack=1-Shelf=2-Slot=", "slot", 2, false, kUnset},
        Case{"Rack=1-Shelf=2-Slot=", "Shelf", 2, true, "2"},
        Case{"Rack=1-Shelf=2-Slot=", "Rack", 2, true, "1"},
        Case{"Rack=1-Shelf=2", "Shel", 2, false, kUnset},
        Case{"Rack=1-Rack=2", "Rack", 2, true, "1"},
        Case{"a=1--b=2", "b", 2, true, "2"},
        Case{"-Rack=1-", "Rack", 2, true, "1"},
        Case{"x=a=b-y=1", "x", 2, true, "a=b"},
        Case{"Slot=3", "Slot", 2, true, "3"},
        // No trimming: the field " Shelf=2" does not begin with the name.
        Case{"Rack=1 - Shelf=2", "Shelf", 2, false, kUnset},
        Case{"Rack=1-Shelf=2", "Slot", 2, false, kUnset},
        // Fields never hold the separator, so neither can a name.
        Case{"a-b=1", "a-b", 2, false, kUnset},
        Case{"Rack=1-Shelf=2", "1-Shelf", 2, false, kUnset}));

// An empty name gives the whole location in every mode, even an empty one;
// an empty location with a name gives nothing.
INSTANTIATE_TEST_SUITE_P(
    EmptyNameAndLocation, DefaultParserCases,
    ::testing::Values(Case{"Frame=1, Slot=2", "", 0, true, "Frame=1, Slot=2"},
                      Case{"Frame=1, Slot=2", "", 1, true, "Frame=1, Slot=2"},
                      Case{"Rack=1-Shelf=2", "", 2, true, "Rack=1-Shelf=2"},
                      Case{"", "", 0, true, ""}, Case{"", "", 2, true, ""},
                      Case{"", "Slot", 0, false, kUnset},
                      Case{"", "Slot", 1, false, kUnset},
                      Case{"", "Slot", 2, false, kUnset}));

TEST(DefaultParser, SubFieldEntryPointIgnoresMode) {
  DefaultLocationParser parser;
  for (char mode : {0, 1, 2, 9}) {
    std::string value;
    EXPECT_TRUE(
        parser.extractPropForSub("Rack=1-Shelf=2", "Shelf", value, mode));
    EXPECT_EQ("2", value);
  }
}

// One string may be passed as both the location and the value: the value is
// read out of the text before the text is overwritten.
TEST(DefaultParser, ValueMayBeTheLocationItself) {
  const struct {
    const char* location;
    const char* name;
    char mode;
    const char* value;
  } cases[] = {
      {"Frame=1, Slot=2, Port=3", "slot", 0, "2"},
      {"Frame=1, Slot=2, Port=3", "Port", 0, "3"},
      {"Frame=1, Slot=2, Port = 7:9, x=1", "Port", 1, "7"},
      {"Rack=1-Shelf=2-Slot=3-Port=4", "Shelf", 2, "2"},
      {"Rack=1-Shelf=2-Slot=3-Port=4", "Port", 2, "4"},
      {"Rack=1-Shelf=2-Slot=3-Port=4", "", 2, "Rack=1-Shelf=2-Slot=3-Port=4"},
  };
  DefaultLocationParser parser;
  for (const auto& c : cases) {
    std::string text = c.location;
    EXPECT_TRUE(parser.extractProp(text, c.name, text, c.mode))
        << c.location << " " << c.name;
    EXPECT_EQ(c.value, text) << c.location << " " << c.name;
  }
}

}  // namespace
