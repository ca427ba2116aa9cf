/*
 * Stores events made of name/value pairs in a database table and hands them to subscribers in the
 * same process. A send builds the event, tries one insert, traces the event if that failed, and
 * then calls the subscribers on the sending thread, stored or not. The pairs travel as one escaped
 * text, which the decoder turns back into the same list. The subscriber map is the shared state,
 * behind a reader/writer lock.
 */
#include "fmhost/event_sender.h"

#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "host_trace_text.h"

namespace {

// A raw tab or newline in the encoded text is a separator, so one inside a name or value has to be
// replaced. The backslash is doubled so that ReadField can tell an escape from a plain character.
void AppendEscaped(const std::string& text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Reads an escaped field up to `stop` (not included); false on a bad escape.
bool ReadField(const std::string& text, size_t& pos, char stop,
               std::string& field) {
  field.clear();
  while (pos < text.size() && text[pos] != stop) {
    char c = text[pos++];
    if (c == '\t' || c == '\n') return false;  // unescaped separator
    if (c != '\\') {
      field.push_back(c);
      continue;
    }
    // A backslash that ends the text has no escape letter after it.
    if (pos >= text.size()) return false;
    switch (text[pos++]) {
      case '\\':
        field.push_back('\\');
        break;
      case 't':
        field.push_back('\t');
        break;
      case 'n':
        field.push_back('\n');
        break;
      case 'r':
        field.push_back('\r');
        break;
      default:
        return false;
    }
  }
  // The text ran out before the separator, so a cut-off record is refused instead of being
  // returned as a short field.
  if (pos >= text.size()) return false;
  ++pos;  // the separator
  return true;
}

int InsertEvent(const FMEvent_t& event) {
  FMDB_CONNECTION_GUARD(1);
  try {
    SACommand cmd(dbConn.ptr(),
                  std::string("insert into ") +
                      CCommonEventSender::tableName() +
                      "(EventTime, SourceClass, EventName, EventType, "
                      "NameValues) values(:EventTime, :SourceClass, "
                      ":EventName, :EventType, :NameValues)");
    cmd.Param("EventTime").setAsLong() = static_cast<long>(event.eventTime);
    cmd.Param("SourceClass").setAsString() = event.sourceClass;
    cmd.Param("EventName").setAsString() = event.eventName;
    cmd.Param("EventType").setAsLong() = event.eventType;
    cmd.Param("NameValues").setAsCLob() = EncodeNameValues(event.values);
    cmd.Execute();
    // A statement that ran without adding exactly one row counts as a failure too, so the caller
    // traces the event.
    if (cmd.RowsAffected() != 1) return 1;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(
        e, "CCommonEventSender::sendNameValueEvents");
    return 1;
  }
  return 0;
}

}  // namespace

// Writes name, tab, value, newline for each pair, so an empty list gives an empty text.
std::string EncodeNameValues(const std::list<FMNameValue_t>& values) {
  std::string out;
  for (const FMNameValue_t& nv : values) {
    AppendEscaped(nv.name, out);
    out.push_back('\t');
    AppendEscaped(nv.value, out);
    out.push_back('\n');
  }
  return out;
}

// Parses into a local list and swaps it in at the end, so on false the caller has an empty list,
// not a partial one. Empty text is valid and gives an empty list.
bool DecodeNameValues(const std::string& text,
                      std::list<FMNameValue_t>& values) {
  values.clear();
  std::list<FMNameValue_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    FMNameValue_t nv;
    if (!ReadField(text, pos, '\t', nv.name) ||
        !ReadField(text, pos, '\n', nv.value))
      return false;
    out.push_back(std::move(nv));
  }
  values.swap(out);
  return true;
}

struct CCommonEventSender::Rep {
  // Shared while events are handed out, exclusive while the list changes:
  // unsubscribe waits for deliveries under way.
  std::shared_mutex mu;
  std::map<int, Subscriber> subscribers;
  int nextId = 1;
};

CCommonEventSender::CCommonEventSender() : rep_(new Rep) {}

CCommonEventSender* CCommonEventSender::instance() {
  // Not deleted, so it can still be used while static objects are destroyed at exit.
  static CCommonEventSender* sender = new CCommonEventSender;
  return sender;
}

const char* CCommonEventSender::tableName() { return "tbl_fm_event"; }

int CCommonEventSender::sendNameValueEvents(
    const char* sourceClass, const char* eventName, int eventType,
    const std::list<FMNameValue_t>& values) {
  FMEvent_t event;
  event.eventTime = static_cast<int64_t>(std::time(nullptr));
  // Building a std::string from a null pointer is undefined, so null becomes empty text.
  event.sourceClass = sourceClass ? sourceClass : "";
  event.eventName = eventName ? eventName : "";
  event.eventType = eventType;
  event.values = values;

  int rc = 1;
  try {
    // InsertEvent catches only SAException; whatever else it throws ends as the same failure code,
    // so that delivery still goes on.
    rc = InsertEvent(event);
  } catch (...) {
    rc = 1;
  }
  if (rc != 0) {
    std::string encoded = EncodeNameValues(event.values);
    std::string oneLine;
    // Raw tabs and newlines can only be separators here, so the pairs a, 1 and b, 2 are traced as
    // "a=1; b=2; " on a single line.
    for (char c : encoded) {
      if (c == '\n')
        oneLine += "; ";
      else if (c == '\t')
        oneLine += '=';
      else
        oneLine.push_back(c);
    }
    fmhost_internal::TraceText(
        5, "CCommonEventSender::sendNameValueEvents: event not stored: time=" +
               std::to_string(event.eventTime) +
               " source=" + event.sourceClass + " name=" + event.eventName +
               " type=" + std::to_string(event.eventType) + " values=[" +
               oneLine + "]");
  }

  // Several sending threads may be in this loop at once, so a subscriber must cope with parallel
  // calls. It must not call subscribe or unsubscribe from its callback, as both need this lock
  // exclusively.
  std::shared_lock<std::shared_mutex> lock(rep_->mu);
  for (const auto& entry : rep_->subscribers) {
    try {
      entry.second(event);
    } catch (...) {
      fmhost_internal::TraceText(
          5, "CCommonEventSender::sendNameValueEvents: subscriber " +
                 std::to_string(entry.first) + " threw");
    }
  }
  // Tells only whether the event was stored; a subscriber that threw does not change it.
  return rc;
}

int CCommonEventSender::subscribe(Subscriber subscriber) {
  std::unique_lock<std::shared_mutex> lock(rep_->mu);
  // Ids count up and are not given out again, so an old id does not remove a later subscriber.
  int id = rep_->nextId++;
  rep_->subscribers.emplace(id, std::move(subscriber));
  return id;
}

// Once this returns the callback is not called again, so what it uses may be freed. An unknown id
// is ignored.
void CCommonEventSender::unsubscribe(int id) {
  std::unique_lock<std::shared_mutex> lock(rep_->mu);
  rep_->subscribers.erase(id);
}
