#include "rack_shelf_slot_parser.h"

#include <ace/config-all.h>

#include <cstddef>
#include <vector>

#include "fmhost/trace.h"

// The library is unloaded as soon as the manager closes it. Without a
// choice of its own the loader would take the policy of libACE (a
// dependency), which keeps libraries loaded until the process exits.
#define RACK_SHELF_SLOT_Export __attribute__((visibility("default")))
ACE_DLL_UNLOAD_POLICY(RACK_SHELF_SLOT, ACE_DLL_UNLOAD_POLICY_DEFAULT)

namespace Orvafm {

namespace {

constexpr int kTraceModule = 16;

void TraceInfo(const char* text) {
  int level = 3, module = kTraceModule;
  Orvacommon::TraceClient* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

// Traces when the library is unloaded (its static objects are destroyed).
struct PluginLifetime {
  ~PluginLifetime() {
    TraceInfo("RackShelfSlotPlugin::unload, library unloaded");
  }
} g_lifetime;

const char* const kLevelNames[] = {"Rack", "Shelf", "Slot", "Port"};
constexpr std::size_t kLevelCount =
    sizeof(kLevelNames) / sizeof(kLevelNames[0]);

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

std::string Trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

struct Field {
  bool named;
  std::string name;   // named fields only
  std::string value;  // empty for an empty field
};

std::vector<Field> SplitPath(const std::string& location) {
  std::vector<Field> fields;
  std::size_t start = 0;
  // One leading "/" (after blanks) marks an absolute path and is dropped.
  const std::size_t first = location.find_first_not_of(" \t");
  if (first != std::string::npos && location[first] == '/') start = first + 1;
  for (;;) {
    const std::size_t slash = location.find('/', start);
    const std::string raw = location.substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::size_t eq = raw.find('=');
    if (eq == std::string::npos)
      fields.push_back({false, std::string(), Trim(raw)});
    else
      fields.push_back(
          {true, Trim(raw.substr(0, eq)), Trim(raw.substr(eq + 1))});
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return fields;
}

// A decimal position counted from 1, or 0 when `text` is not one.
std::size_t ParsePosition(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 6) return 0;
  std::size_t pos = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    pos = pos * 10 + static_cast<std::size_t>(c - '0');
  }
  return pos;
}

}  // namespace

RackShelfSlotParser::RackShelfSlotParser() {
  TraceInfo("RackShelfSlotParser::RackShelfSlotParser, parser created");
}

RackShelfSlotParser::~RackShelfSlotParser() {
  TraceInfo("RackShelfSlotParser::~RackShelfSlotParser, parser deleted");
}

bool RackShelfSlotParser::extractProp(const std::string& location,
                                      const std::string& propName,
                                      std::string& value, char mode) {
  if (propName.empty()) {
    value = location;
    return true;
  }
  if (location.empty()) return false;

  const std::vector<Field> fields = SplitPath(location);

  if (mode == 2) {
    const std::size_t pos = ParsePosition(propName);
    if (pos == 0 || pos > fields.size()) return false;
    const Field& f = fields[pos - 1];
    if (!f.named && f.value.empty()) return false;
    value = f.value;
    return true;
  }

  const std::string name = Trim(propName);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.named) {
      if (SameNameNoCase(f.name, name)) {
        value = f.value;
        return true;
      }
    } else if (mode != 1 && i < kLevelCount && !f.value.empty() &&
               SameNameNoCase(kLevelNames[i], name)) {
      value = f.value;
      return true;
    }
  }
  return false;
}

}  // namespace Orvafm

extern "C" Orvafm::LocatonParser* createLocationParser() {
  return new Orvafm::RackShelfSlotParser();
}
