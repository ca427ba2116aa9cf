// The replay format: alarm records as CSV text, one record a line.
//
// The first line is the header (one line)
//   kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,
//   ack_utc_time,location
// or the same with ",time" after it, which adds the time column; every
// further line is one record with the header's ten or eleven fields. The first
// nine are decimal integers (blanks around them allowed, an optional sign).
// Without the time column the location is the rest of the line after the ninth
// comma, taken as it stands, so it may hold commas ("Frame=1, Slot=2"). With
// it, every line ends in the time, after the line's last comma (a time never
// holds one), and the location is what lies between the ninth comma and that
// last comma. A location that begins with a double quote is a quoted field
// instead: it ends at the next lone double quote, a doubled quote inside stands
// for one, and nothing but blanks may follow it (then, with the time column, a
// comma and the time). A location cannot hold a line break. A trailing carriage
// return (CRLF files) is dropped; empty lines are passed over.
//
// The time is when the alarm event occurred, in UTC, to the millisecond
// (replay_time.h): seconds since 1970 with up to three decimals
// ("1798185600.25") or ISO 8601 with the zone Z or +00:00
// ("2026-12-25T08:00:00.250Z"), blanks around it allowed. An empty time
// field means the record has none.
//
// Kinds: 1 a new alarm, 2 its acknowledgement, 9 its clear, 20 a change;
// no other. Ranges: severity, ack_status and clear_status are signed 8-bit;
// csn, group_id, alarm_id and ne_type signed 32-bit; ack_utc_time signed
// 64-bit (seconds since 1970 UTC). A line that breaks any of this is
// refused with its line number and the reason; it changes nothing.
//
// ReplayCsvParser takes lines one by one (a server can feed it what it
// reads from a socket); ReplayCsvReader reads them from a stream. Neither is
// thread-safe; each belongs to one reader.
#ifndef FMCORR_REPLAY_CSV_H_
#define FMCORR_REPLAY_CSV_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "fmhost/alm_record.h"
#include "replay_time.h"

namespace fmcorr {

// The header without and with the time column.
extern const char kReplayHeader[];
extern const char kReplayHeaderWithTime[];

struct ReplayRecord {
  int kind = 0;
  int32_t csn = 0;
  int32_t groupId = 0;
  int32_t alarmId = 0;
  int32_t neType = 0;
  int severity = 0;
  int ackStatus = 0;
  int clearStatus = 0;
  int64_t ackUtcTime = 0;
  std::string location;
  // When the alarm event occurred (milliseconds since 1970 UTC), if
  // hasTime.
  bool hasTime = false;
  int64_t timeMs = 0;

  bool operator==(const ReplayRecord& o) const;
};

// Whether `line` is one of the two headers (blanks around it, a trailing
// carriage return and a leading byte-order mark allowed); `*withTime`
// then says which.
bool IsReplayHeader(std::string_view line, bool* withTime);

// Parses one record line (without its line end) of the form without the
// time column, or of the one with it. True and `out` filled, or false with
// `error` saying why (`out` then unchanged).
bool ParseReplayLine(std::string_view line, ReplayRecord* out,
                     std::string* error);
bool ParseReplayLine(std::string_view line, bool withTime, ReplayRecord* out,
                     std::string* error);

// The record as one line of the form without or with the time column,
// without a line end; reads back as the same record (the form without the
// time column leaves the time out). REQUIRES: the location holds no line
// break.
std::string FormatReplayLine(const ReplayRecord& record, bool withTime = false);

// A new host alarm record with the record's fields (the time as the
// occurrence time; 0 when the record has none).
AlmRecordPtr ToAlmRecord(const ReplayRecord& record);
// Sets the fields of `out` to the record's.
void FillAlmRecord(const ReplayRecord& record, AlmRecord_t* out);

// The fields of a host alarm record that the format carries; an
// occurrence time of 0 is no time.
ReplayRecord FromAlmRecord(const AlmRecord_t& record);

// Line-by-line parsing with the header check and line numbers.
class ReplayCsvParser {
 public:
  // With `headerRequired` false the header line may be left out: a first
  // non-empty line that is neither header is read as a record of the form
  // without the time column.
  explicit ReplayCsvParser(bool headerRequired = true)
      : headerRequired_(headerRequired) {}

  enum Status {
    kRecord,     // `record()` holds the line's record
    kSkipped,    // the header or an empty line
    kRefused,    // `error()` says why; the line counts as refused
    kBadHeader,  // the first line is not the header; `error()` says why
  };

  // `line` is one line without its "\n" (a trailing "\r" is dropped).
  // Before the header has been seen, the first non-empty line must be one
  // of the two (unless the header is optional); it sets the form of every
  // later line.
  Status Feed(std::string_view line);

  // A line that was cut because it was too long (the reader's limit);
  // counts and numbers it like Feed and refuses it.
  Status FeedTooLong(size_t limit);

  const ReplayRecord& record() const { return record_; }
  // "line N: reason" for the last refused line or the bad header.
  const std::string& error() const { return error_; }
  // Number of the last line fed, counting from 1 (the header is line 1).
  long lineNumber() const { return line_; }
  bool headerSeen() const { return headerSeen_; }
  // Whether the lines carry the time column (the header said so).
  bool withTime() const { return withTime_; }

 private:
  Status ParseRecord(std::string_view line);

  bool headerRequired_;
  long line_ = 0;
  bool headerSeen_ = false;
  bool withTime_ = false;
  ReplayRecord record_;
  std::string error_;
};

// Reads records from a stream. Lines longer than `maxLine` bytes are
// refused (and read past) without being kept in memory.
class ReplayCsvReader {
 public:
  explicit ReplayCsvReader(std::istream& in, size_t maxLine = 65536);

  enum Status { kRecord, kRefused, kBadHeader, kEnd };
  // The next record, refused line, header failure (then the reader stops)
  // or the end of the stream (also for a stream without any line).
  Status Next();

  const ReplayRecord& record() const { return parser_.record(); }
  const std::string& error() const { return parser_.error(); }
  long lineNumber() const { return parser_.lineNumber(); }
  bool headerSeen() const { return parser_.headerSeen(); }
  bool withTime() const { return parser_.withTime(); }

 private:
  std::istream& in_;
  size_t maxLine_;
  bool stopped_ = false;
  std::string line_;
  ReplayCsvParser parser_;
};

}  // namespace fmcorr

#endif  // FMCORR_REPLAY_CSV_H_
