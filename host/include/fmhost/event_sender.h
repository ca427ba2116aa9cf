// The host event service: events of name-value records, stored as rows of
// tbl_fm_event and handed to the subscribers of the process.
//
// A row holds EventTime (UTC seconds), SourceClass, EventName, EventType
// and NameValues, the records in order as encoded by EncodeNameValues. All
// values are bound parameters.
#ifndef FMHOST_EVENT_SENDER_H_
#define FMHOST_EVENT_SENDER_H_

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "fmhost/export.h"

// One record of an event.
struct FMHOST_EXPORT FMNameValue_t {
  std::string name;
  std::string value;
};

// An event as subscribers see it.
struct FMHOST_EXPORT FMEvent_t {
  int64_t eventTime = 0;  // UTC seconds since 1970
  std::string sourceClass;
  std::string eventName;
  int eventType = 0;
  std::list<FMNameValue_t> values;
};

// NameValues text: one line per record, "name<TAB>value", lines ended by
// '\n'; a backslash, tab or line end inside a name or value is written as
// "\\", "\t", "\n" (and "\r"). An empty list is the empty text.
FMHOST_EXPORT std::string EncodeNameValues(
    const std::list<FMNameValue_t>& values);
// The reverse. Returns false (and leaves `values` empty) when `text` is not
// such an encoding.
FMHOST_EXPORT bool DecodeNameValues(const std::string& text,
                                    std::list<FMNameValue_t>& values);

class FMHOST_EXPORT CCommonEventSender {
 public:
  using Subscriber = std::function<void(const FMEvent_t& event)>;

  // The process-wide sender; never destroyed.
  static CCommonEventSender* instance();

  // Stores the event as one row, then hands it to every subscriber, in the
  // order they subscribed, on the calling thread. A subscriber sees the
  // event even when it could not be stored. Returns 0, or non-zero when the
  // row was not stored (level-5 trace with the whole event).
  int sendNameValueEvents(const char* sourceClass, const char* eventName,
                          int eventType,
                          const std::list<FMNameValue_t>& values);

  // Registers a subscriber; returns its id for unsubscribe.
  int subscribe(Subscriber subscriber);
  // Removes a subscriber. When it returns, the subscriber is no longer
  // running on any thread and will not be called again.
  // REQUIRES: not called from a subscriber (nor subscribe).
  void unsubscribe(int id);

  // The table events are stored in ("tbl_fm_event").
  static const char* tableName();

 private:
  CCommonEventSender();
  struct Rep;
  Rep* rep_;
};

#endif  // FMHOST_EVENT_SENDER_H_
