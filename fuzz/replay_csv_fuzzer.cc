// The replay CSV reader over a whole stream. Input: one byte choosing the
// line limit (16 to 1036 bytes, so that over-long lines occur), then the
// stream. Every record read formats back, in the form its header set, to a
// line that reads as the same record, and carries over to the host record
// and back; refusals name their line; after the end or a bad header the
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
    const bool withTime = reader.withTime();
    Check(withTime || !r.hasTime, "a time without the time column");
    const std::string line = fmcorr::FormatReplayLine(r, withTime);
    fmcorr::ReplayRecord back;
    std::string error;
    Check(fmcorr::ParseReplayLine(line, withTime, &back, &error),
          "formatted record refused");
    Check(back == r, "formatted record reads back differently");
    fmcorr::ReplayCsvParser parser;
    parser.Feed(withTime ? fmcorr::kReplayHeaderWithTime
                         : fmcorr::kReplayHeader);
    Check(parser.Feed(line) == fmcorr::ReplayCsvParser::kRecord &&
              parser.record() == r,
          "formatted record fed to a parser reads back differently");
    AlmRecordPtr alarm = fmcorr::ToAlmRecord(r);
    Check(alarm->getLocation() == r.location, "record lost its location");
    Check(fmcorr::FromAlmRecord(*alarm) == r,
          "record reads back differently from the host record");
    if (r.hasTime) {
      int64_t ms = 0;
      Check(fmcorr::ParseReplayTime(fmcorr::FormatReplayTime(r.timeMs), &ms,
                                    &error) &&
                ms == r.timeMs,
            "formatted time reads back differently");
    }
  }
  Check(reader.Next() == ReplayCsvReader::kEnd,
        "reader went on after it ended");
  return 0;
}
