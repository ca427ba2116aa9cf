// ChangeListener: follows the rule changes other processes commit to a
// shared PostgreSQL database (see rule_change.h for what a change says).
//
// It holds one connection of its own (not one of the pool), sends
// "LISTEN fm_rule_change" on it, and runs one thread that waits for
// notifications and hands each to the callback. When the connection drops
// it reconnects, waiting 100 ms after the first failure and twice as long
// after each next one, up to 5 s. After every connect, the first one
// included, the callback is told RuleChange::Everything() before any
// notification: changes committed while it was not listening were missed.
// A payload it cannot parse is traced (its length and its first bytes,
// escaped) and given as RuleChange::Everything(), so nothing is lost.
//
// The connection string is the pool's (setting "/orva/ifms/fmdb/connection",
// "postgresql://<libpq words>"), unless Options names one; its password is
// never traced. With another backend (SQLite: one process, nothing to
// follow) Start returns false and nothing runs.
//
// Threads: the callback runs on the listener's thread, one call at a time,
// and must not call Stop or destroy the listener. Start and Stop are called
// by the owner, from one thread at a time. Stop (and the destructor) return
// once the thread has ended, within about 100 ms plus the callback call
// under way and, at worst, a connect under way (its timeout, 5 s).
#ifndef FMHOST_CHANGE_LISTENER_H_
#define FMHOST_CHANGE_LISTENER_H_

#include <functional>
#include <memory>
#include <string>

#include "fmhost/export.h"
#include "fmhost/rule_change.h"

namespace fmhost {

class FMHOST_EXPORT ChangeListener {
 public:
  using Callback = std::function<void(const RuleChange&)>;

  struct Options {
    // Empty: the setting. Else a connection string as the setting holds it.
    std::string connectString;
  };

  ChangeListener(Callback callback, Options options);
  explicit ChangeListener(Callback callback);
  // Stops.
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Starts the thread, which connects in the background. False (nothing
  // started) when the database is not PostgreSQL; true when running,
  // also when already started.
  bool Start();
  // Ends the thread and closes the connection. Does nothing when not
  // running.
  void Stop();

  // Times the listener has connected and listened since Start (for the
  // service's metrics and tests). Thread-safe.
  long connects() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace fmhost

#endif  // FMHOST_CHANGE_LISTENER_H_
