// The replay CSV reader over a whole stream. Input: one byte choosing the
// line limit (16 to 1036 bytes, so that over-long lines occur), then the
// stream. Every record read formats back to a line that reads as the same
// record; refusals name their line; after the end or a bad header the
// reader stays at the end.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "replay_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  using fmcorr::ReplayCsvReader;
  if (size == 0) return 0;
  const size_t maxLine = 16 + 4 * static_cast<size_t>(data[0]);
  std::istringstream in(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  ReplayCsvReader reader(in, maxLine);
  long lastLine = 0;
  for (;;) {
    const ReplayCsvReader::Status st = reader.Next();
    if (st == ReplayCsvReader::kEnd) break;
    Check(reader.lineNumber() > lastLine, "line numbers do not grow");
    lastLine = reader.lineNumber();
    if (st == ReplayCsvReader::kRefused || st == ReplayCsvReader::kBadHeader) {
      const std::string prefix = "line " + std::to_string(lastLine) + ": ";
      Check(reader.error().rfind(prefix, 0) == 0,
            "refusal does not name its line");
      if (st == ReplayCsvReader::kBadHeader) {
        Check(!reader.headerSeen(), "bad header after the header");
        break;
      }
      continue;
    }
    Check(st == ReplayCsvReader::kRecord, "unexpected status");
    const fmcorr::ReplayRecord& r = reader.record();
    Check(r.location.find('\n') == std::string::npos,
          "location holds a line break");
    const std::string line = fmcorr::FormatReplayLine(r);
    fmcorr::ReplayRecord back;
    std::string error;
    Check(fmcorr::ParseReplayLine(line, &back, &error),
          "formatted record refused");
    Check(back == r, "formatted record reads back differently");
    fmcorr::ReplayCsvParser parser;
    parser.Feed(fmcorr::kReplayHeader);
    Check(parser.Feed(line) == fmcorr::ReplayCsvParser::kRecord &&
              parser.record() == r,
          "formatted record fed to a parser reads back differently");
    AlmRecordPtr alarm = fmcorr::ToAlmRecord(r);
    Check(alarm->getLocation() == r.location, "record lost its location");
  }
  Check(reader.Next() == ReplayCsvReader::kEnd,
        "reader went on after it ended");
  return 0;
}
