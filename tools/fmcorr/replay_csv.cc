/*
 * Turns lines of replay text into records and back, and copies records to and from AlmRecord_t. A
 * line passes from ReplayCsvReader::Next, which cuts it from the stream, to ReplayCsvParser::Feed,
 * which settles the header, and on to ParseReplayLine, which checks nine numbers, then a location
 * and, in the longer form, a time. The header found decides which form the parser uses for the
 * lines after it, so lines must be fed in order. A refused line leaves the parser usable, while a
 * bad header ends the reader.
 */
#include "replay_csv.h"
#include "field_text.h"

#include <charconv>
#include <limits>

namespace fmcorr {

const char kReplayHeader[] =
    "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
    "ack_utc_time,location";
const char kReplayHeaderWithTime[] =
    "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
    "ack_utc_time,location,time";

namespace {

// The leading numeric columns. kFieldNames, kRanges and the arrays in ParseReplayLine and
// FormatReplayLine are all indexed in this order, so a column added or moved must change in each
// of them and in both headers.
constexpr int kNumberFields = 9;

const char* const kFieldNames[kNumberFields] = {
    "kind",     "csn",        "group_id",     "alarm_id",    "ne_type",
    "severity", "ack_status", "clear_status", "ack_utc_time"};

// Inclusive bounds, held as int64_t so that a value is compared before it is narrowed to its own
// type.
struct Range {
  int64_t lo;
  int64_t hi;
};

constexpr Range kInt8{std::numeric_limits<int8_t>::min(),
                      std::numeric_limits<int8_t>::max()};
constexpr Range kInt32{std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max()};
constexpr Range kInt64{std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max()};

const Range kRanges[kNumberFields] = {kInt8, kInt32, kInt32, kInt32, kInt32,
                                      kInt8, kInt8,  kInt8,  kInt64};

// The cast can fold a huge value onto a valid kind; the int8 range check that follows in
// ParseNumber still refuses it.
bool IsRecordKind(int64_t v) {
  return v == kAlmKindNew || AlmKindFollowsRaise(static_cast<int>(v));
}

bool ParseNumber(std::string_view text, int field, int64_t* out,
                 std::string* error) {
  const std::string_view t = Trim(text);
  std::string_view digits = t;
  // from_chars accepts '-' but not '+', so a plus is removed here. The test below then refuses
  // "+-5", which would otherwise be read as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto res = std::from_chars(digits.data(), end, v);
  // An overflowing number is let through at this point, since from_chars still consumes its
  // digits; it is reported below as out of range, or as an unknown kind, rather than as not a
  // number. "12x" stops before the end and is refused here.
  if (digits.empty() || res.ptr != end ||
      (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) ||
      (!digits.empty() && digits.front() == '-' && t.front() == '+')) {
    *error = std::string("field ") + kFieldNames[field] + ": " +
             (t.empty() ? std::string("empty") : Shown(t)) + " is not a number";
    return false;
  }
  if (field == 0 && (res.ec != std::errc() || !IsRecordKind(v))) {
    *error = "field kind: " + Shown(t) +
             " is not a record kind (1 new alarm, 2 acknowledgement, 9 clear, "
             "20 change)";
    return false;
  }
  const Range r = kRanges[field];
  if (res.ec == std::errc::result_out_of_range || v < r.lo || v > r.hi) {
    *error = std::string("field ") + kFieldNames[field] + ": " + Shown(t) +
             " is out of range " + std::to_string(r.lo) + ".." +
             std::to_string(r.hi);
    return false;
  }
  *out = v;
  return true;
}

// A quoted location at the start of `rest`: its value, and in `*end` where
// the text after the closing quote begins.
bool ParseQuoted(std::string_view rest, std::string* out, size_t* end,
                 std::string* error) {
  std::string value;
  // Starts after the opening quote, which the callers have already checked for. A doubled quote
  // stands for one: in "a""b",x the value is a"b and *end is 6, the index of the comma.
  size_t i = 1;
  for (;;) {
    if (i >= rest.size()) {
      *error = "field location: quoted text is not closed";
      return false;
    }
    const char c = rest[i];
    if (c == '"') {
      if (i + 1 < rest.size() && rest[i + 1] == '"') {
        value += '"';
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    value += c;
    ++i;
  }
  *out = std::move(value);
  *end = i;
  return true;
}

// The location field of the form without the time column: the rest of the
// line, or a quoted field.
bool ParseLocation(std::string_view rest, std::string* out,
                   std::string* error) {
  // An unquoted location is taken as it stands, commas and surrounding blanks included; only a
  // quote as its very first character starts the quoted form.
  if (rest.empty() || rest.front() != '"') {
    out->assign(rest.data(), rest.size());
    return true;
  }
  std::string value;
  size_t end = 0;
  if (!ParseQuoted(rest, &value, &end, error)) return false;
  const std::string_view tail = Trim(rest.substr(end));
  if (!tail.empty()) {
    *error = "too many fields: " + Shown(tail) + " follows the quoted location";
    return false;
  }
  *out = std::move(value);
  return true;
}

// The location and the time of the form with the time column: `rest` is
// what follows the ninth comma.
bool ParseLocationAndTime(std::string_view rest, std::string* location,
                          std::string_view* time, std::string* error) {
  if (rest.empty() || rest.front() != '"') {
    // The last comma separates the time, so an unquoted location may hold commas: "Rack 3, shelf
    // 2,120" gives "Rack 3, shelf 2" and "120". The comma is therefore needed even when the time
    // is empty.
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) {
      *error = "expected 11 fields, found 10";
      return false;
    }
    location->assign(rest.data(), comma);
    *time = rest.substr(comma + 1);
    return true;
  }
  std::string value;
  size_t end = 0;
  if (!ParseQuoted(rest, &value, &end, error)) return false;
  std::string_view tail = rest.substr(end);
  while (!tail.empty() && IsBlank(tail.front())) tail.remove_prefix(1);
  if (tail.empty()) {
    *error = "expected 11 fields, found 10";
    return false;
  }
  if (tail.front() != ',') {
    const size_t comma = tail.find(',');
    *error = "field location: " + Shown(Trim(tail.substr(0, comma))) +
             " follows the quoted location";
    return false;
  }
  // tail begins with the separating comma, so the search starts at 1 and finds only a second one.
  if (tail.find(',', 1) != std::string_view::npos) {
    *error = "too many fields: " + Shown(Trim(tail.substr(1))) +
             " follows the quoted location (a time holds no comma)";
    return false;
  }
  *location = std::move(value);
  *time = tail.substr(1);
  return true;
}

}  // namespace

bool ReplayRecord::operator==(const ReplayRecord& o) const {
  // timeMs counts only when the records have a time; without one its value is ignored.
  return kind == o.kind && csn == o.csn && groupId == o.groupId &&
         alarmId == o.alarmId && neType == o.neType && severity == o.severity &&
         ackStatus == o.ackStatus && clearStatus == o.clearStatus &&
         ackUtcTime == o.ackUtcTime && location == o.location &&
         hasTime == o.hasTime && (!hasTime || timeMs == o.timeMs);
}

// `withTime` is written only when the line is a header.
bool IsReplayHeader(std::string_view line, bool* withTime) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = Trim(line);
  if (line == kReplayHeader) {
    *withTime = false;
    return true;
  }
  if (line == kReplayHeaderWithTime) {
    *withTime = true;
    return true;
  }
  return false;
}

bool ParseReplayLine(std::string_view line, ReplayRecord* out,
                     std::string* error) {
  return ParseReplayLine(line, false, out, error);
}

bool ParseReplayLine(std::string_view line, bool withTime, ReplayRecord* out,
                     std::string* error) {
  const int fields = withTime ? 11 : 10;
  int64_t v[kNumberFields];
  size_t pos = 0;
  for (int f = 0; f < kNumberFields; ++f) {
    const size_t comma = line.find(',', pos);
    // The text after the last comma counts as a field: "1,2" fails at f = 1 and reports 2 found.
    if (comma == std::string_view::npos) {
      *error = "expected " + std::to_string(fields) + " fields, found " +
               std::to_string(f + 1);
      return false;
    }
    if (!ParseNumber(line.substr(pos, comma - pos), f, &v[f], error))
      return false;
    pos = comma + 1;
  }
  std::string location;
  bool hasTime = false;
  int64_t timeMs = 0;
  if (!withTime) {
    if (!ParseLocation(line.substr(pos), &location, error)) return false;
  } else {
    std::string_view time;
    if (!ParseLocationAndTime(line.substr(pos), &location, &time, error))
      return false;
    // A blank time column is accepted and means that the record has no time.
    if (!Trim(time).empty()) {
      if (!ParseReplayTime(time, &timeMs, error)) return false;
      hasTime = true;
    }
  }

  // `out` is written only once the whole line has passed, so a refused line leaves it unchanged.
  // The narrowing casts lose nothing, as kRanges has bounded each value.
  out->kind = static_cast<int>(v[0]);
  out->csn = static_cast<int32_t>(v[1]);
  out->groupId = static_cast<int32_t>(v[2]);
  out->alarmId = static_cast<int32_t>(v[3]);
  out->neType = static_cast<int32_t>(v[4]);
  out->severity = static_cast<int>(v[5]);
  out->ackStatus = static_cast<int>(v[6]);
  out->clearStatus = static_cast<int>(v[7]);
  out->ackUtcTime = v[8];
  out->location = std::move(location);
  out->hasTime = hasTime;
  out->timeMs = timeMs;
  return true;
}

std::string FormatReplayLine(const ReplayRecord& r, bool withTime) {
  std::string s;
  s.reserve(64 + r.location.size());
  const int64_t nums[kNumberFields] = {
      r.kind,     r.csn,       r.groupId,     r.alarmId,   r.neType,
      r.severity, r.ackStatus, r.clearStatus, r.ackUtcTime};
  for (int64_t n : nums) {
    s += std::to_string(n);
    s += ',';
  }
  // A leading quote would be read back as the start of a quoted field, and a '\r' ending the line
  // would be stripped by Feed as part of the line ending. Commas need no quoting, because the
  // readers take them as part of the location. A location of "A" x is written as """A"" x".
  const bool quote =
      !r.location.empty() &&
      (r.location.front() == '"' || r.location.find('\r') != std::string::npos);
  if (!quote) {
    s += r.location;
  } else {
    s += '"';
    for (char c : r.location) {
      if (c == '"') s += '"';
      s += c;
    }
    s += '"';
  }
  if (withTime) {
    // Written even without a time; otherwise the last comma inside a location such as a,b would be
    // taken for the separator.
    s += ',';
    if (r.hasTime) s += FormatReplayTime(r.timeMs);
  }
  return s;
}

void FillAlmRecord(const ReplayRecord& r, AlmRecord_t* a) {
  a->setKind(static_cast<signed char>(r.kind));
  a->setCsn(r.csn);
  a->setGroupId(r.groupId);
  a->setAlarmId(r.alarmId);
  a->setNeType(r.neType);
  a->setSeverity(static_cast<char>(r.severity));
  a->setAckStatus(static_cast<char>(r.ackStatus));
  a->setClearStatus(static_cast<char>(r.clearStatus));
  a->setAckUtcTime(static_cast<long>(r.ackUtcTime));
  a->setLocation(r.location);
  // AlmRecord_t carries no separate flag here: 0 stands for no time, and FromAlmRecord reads it
  // back that way.
  a->setOccurTime(r.hasTime ? r.timeMs : 0);
}

AlmRecordPtr ToAlmRecord(const ReplayRecord& r) {
  auto* a = new AlmRecord_t;
  FillAlmRecord(r, a);
  return AlmRecordPtr(a);
}

ReplayRecord FromAlmRecord(const AlmRecord_t& a) {
  ReplayRecord r;
  r.kind = a.getKind();
  r.csn = static_cast<int32_t>(a.getCsn());
  r.groupId = static_cast<int32_t>(a.getGroupId());
  r.alarmId = static_cast<int32_t>(a.getAlarmId());
  r.neType = static_cast<int32_t>(a.getNeType());
  r.severity = a.getSeverity();
  r.ackStatus = a.getAckStatus();
  r.clearStatus = a.getClearStatus();
  r.ackUtcTime = a.getAckUtcTime();
  r.location = a.getLocation();
  r.hasTime = a.getOccurTime() != 0;
  r.timeMs = a.getOccurTime();
  return r;
}

ReplayCsvParser::Status ReplayCsvParser::Feed(std::string_view line) {
  // Skipped lines count too, so the number in an error is the position in the input.
  ++line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!headerSeen_) {
    // A byte-order mark is not part of the header.
    if (line_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
      line.remove_prefix(3);
    // Before the header a line of blanks is skipped; after it only an empty line is, and one of
    // blanks is refused as having 1 field.
    if (Trim(line).empty()) return kSkipped;
    bool withTime = false;
    if (IsReplayHeader(line, &withTime)) {
      headerSeen_ = true;
      withTime_ = withTime;
      return kSkipped;
    }
    // With an optional header, the first line that is not blank settles the matter: if it is no
    // header it is parsed as a record, and later lines are no longer compared with the headers.
    if (!headerRequired_) {
      headerSeen_ = true;
      return ParseRecord(line);
    }
    error_ = "line " + std::to_string(line_) + ": expected the header '" +
             kReplayHeader + "' or '" + kReplayHeaderWithTime + "', found " +
             Shown(line);
    return kBadHeader;
  }
  if (line.empty()) return kSkipped;
  return ParseRecord(line);
}

ReplayCsvParser::Status ReplayCsvParser::ParseRecord(std::string_view line) {
  std::string why;
  // On refusal record_ still holds the last record that parsed.
  if (!ParseReplayLine(line, withTime_, &record_, &why)) {
    error_ = "line " + std::to_string(line_) + ": " + why;
    return kRefused;
  }
  return kRecord;
}

ReplayCsvParser::Status ReplayCsvParser::FeedTooLong(size_t limit) {
  ++line_;
  // Where the header is optional, an overlong first line counts as a refused record and reading
  // goes on; where it is required and not yet seen, it is a bad header.
  if (!headerRequired_) headerSeen_ = true;
  error_ = "line " + std::to_string(line_) + ": longer than " +
           std::to_string(limit) + " bytes";
  return headerSeen_ ? kRefused : kBadHeader;
}

ReplayCsvReader::ReplayCsvReader(std::istream& in, size_t maxLine)
    : in_(in), maxLine_(maxLine) {}

ReplayCsvReader::Status ReplayCsvReader::Next() {
  while (!stopped_) {
    line_.clear();
    bool tooLong = false;
    bool any = false;
    // Reading the buffer directly leaves the stream's own eof and fail flags untouched.
    std::streambuf* sb = in_.rdbuf();
    for (;;) {
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      any = true;
      if (c == '\n') break;
      // The excess of a long line is read and dropped, so line_ never exceeds maxLine_ and the
      // next call starts on the following line. A line of exactly maxLine_ bytes is accepted; a
      // '\r' before the newline counts towards it.
      if (line_.size() < maxLine_)
        line_ += static_cast<char>(c);
      else
        tooLong = true;
    }
    // Nothing read, not even a newline, means the end. A last line without a newline is still
    // parsed, and a final newline adds no empty line.
    if (!any) {
      stopped_ = true;
      return kEnd;
    }
    const ReplayCsvParser::Status st =
        tooLong ? parser_.FeedTooLong(maxLine_) : parser_.Feed(line_);
    switch (st) {
      case ReplayCsvParser::kRecord:
        return kRecord;
      case ReplayCsvParser::kRefused:
        return kRefused;
      case ReplayCsvParser::kBadHeader:
        stopped_ = true;
        return kBadHeader;
      // Leaves the switch only, so the loop reads the next line; callers never see skipped lines.
      case ReplayCsvParser::kSkipped:
        break;
    }
  }
  return kEnd;
}

}  // namespace fmcorr
