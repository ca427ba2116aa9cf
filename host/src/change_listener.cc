/*
 * Keeps a PostgreSQL connection on a background thread, listens there for rule-change
 * notifications and passes them to a callback. After each successful connect the thread first
 * reports that everything changed, because changes made while it was not listening went unseen,
 * and then polls until the connection fails or Stop is called. Failed connects are retried after a
 * growing pause. Stop sets a flag under the mutex, wakes a pausing thread and joins it.
 */
#include "fmhost/change_listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "db_conn_string.h"
#include "fmhost/setting.h"
#include "host_trace_text.h"

namespace fmhost {

namespace {

const char kConnectionKey[] = "/orva/ifms/fmdb/connection";
const char kChannel[] = "fm_rule_change";
// The length of one poll, and so roughly the longest that Stop waits for an idle listening thread.
constexpr int kPollMs = 100;
constexpr int kFirstBackOffMs = 100;
constexpr int kMaxBackOffMs = 5000;
constexpr size_t kShownPayloadBytes = 64;

void Trace(int level, const std::string& text) {
  fmhost_internal::TraceText(level, "ChangeListener, " + text);
}

// The first bytes of a payload, printable: other bytes as \xNN.
std::string Shown(const char* payload, size_t size) {
  // A backslash is escaped as well, so one in the output can only come from an escape.
  std::string out;
  for (size_t i = 0; i < size && i < kShownPayloadBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (size > kShownPayloadBytes) out += "...";
  return out;
}

// Trailing newlines go first, otherwise the newline that ends a libpq message would be left as a
// blank.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// What the server says outside an answer (the reason it closes the
// connection): traced on one line instead of written to stderr. `arg` is
// the Rep's connection string, for the secret.
void TraceNotice(void* arg, const char* message) {
  const std::string& connectString = *static_cast<const std::string*>(arg);
  std::string text = OneLine(fmhost_db::ScrubSecret(message, connectString));
  // The cut comes after the scrubbing, so that ScrubSecret sees the whole message.
  if (text.size() > 512) text.resize(512);
  Trace(3, "server: " + text);
}

}  // namespace

// The callback, options and connection texts are set before the thread starts and only read while
// it runs, so they need no lock.
struct ChangeListener::Rep {
  Callback callback;
  Options options;
  std::string connectString;  // as written, with its password
  std::string libpqWords;     // what PQconnectdb takes
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::atomic<long> connects{0};

  void Run();
  // Connects and listens; null (traced) on failure.
  PGconn* Connect();
  // Waits for notifications until Stop or the connection fails.
  void Listen(PGconn* conn);
  void Deliver(const RuleChange& change);
  bool Stopping() {
    std::lock_guard<std::mutex> l(mu);
    return stop;
  }
  // Waits `ms` or until Stop; true when stopping.
  bool Pause(int ms) {
    // The predicate is tested before waiting, so a Stop that came just earlier is noticed, and a
    // spurious wake-up does not end the pause.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms),
                       [this] { return stop; });
  }
  std::string Error(PGconn* conn) const {
    return OneLine(fmhost_db::ScrubSecret(PQerrorMessage(conn), connectString));
  }
};

ChangeListener::ChangeListener(Callback callback, Options options)
    : rep_(new Rep) {
  rep_->callback = std::move(callback);
  rep_->options = std::move(options);
}

ChangeListener::ChangeListener(Callback callback)
    : ChangeListener(std::move(callback), Options()) {}

ChangeListener::~ChangeListener() { Stop(); }

long ChangeListener::connects() const { return rep_->connects.load(); }

// True means that the thread runs, not that it is connected: connecting happens on the thread,
// which traces failures and retries.
bool ChangeListener::Start() {
  if (rep_->thread.joinable()) return true;
  std::string text = rep_->options.connectString;
  if (text.empty())
    OrvaSetting::Setting::instance()->getParamValue(kConnectionKey, text);
  const fmhost_db::ConnString parsed = fmhost_db::ParseConnString(text);
  if (parsed.backend != "postgresql") {
    Trace(3, "not started: the database is not PostgreSQL");
    return false;
  }
  rep_->connectString = text;
  // The caller's words come last, so that a connect_timeout of its own wins.
  rep_->libpqWords = "connect_timeout=5 " + parsed.parameters;
  {
    std::lock_guard<std::mutex> l(rep_->mu);
    // Cleared so that a listener that was stopped can be started again.
    rep_->stop = false;
  }
  rep_->connects = 0;
  Trace(3, "listening for rule changes on " + fmhost_db::MaskPassword(text));
  // The thread holds a bare pointer to the Rep. This works because the destructor calls Stop,
  // which joins the thread before the Rep goes away.
  rep_->thread = std::thread([rep = rep_.get()] { rep->Run(); });
  return true;
}

// Must not be called from the callback: it runs on the very thread joined here, and a thread
// cannot join itself.
void ChangeListener::Stop() {
  if (!rep_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> l(rep_->mu);
    rep_->stop = true;
  }
  rep_->cv.notify_all();
  rep_->thread.join();
}

void ChangeListener::Rep::Run() {
  int backOff = kFirstBackOffMs;
  while (!Stopping()) {
    PGconn* conn = Connect();
    if (conn == nullptr) {
      if (Pause(backOff)) return;
      // Successive failures pause 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400 is
      // over the bound.
      backOff = std::min(backOff * 2, kMaxBackOffMs);
      continue;
    }
    backOff = kFirstBackOffMs;
    ++connects;
    // Must follow the LISTEN done in Connect. Reporting first would leave a gap in which a change
    // is neither covered by this report nor notified.
    Deliver(RuleChange::Everything());
    Listen(conn);
    PQfinish(conn);
  }
}

PGconn* ChangeListener::Rep::Connect() {
  PGconn* conn = PQconnectdb(libpqWords.c_str());
  if (conn == nullptr) {
    Trace(5, "cannot connect: out of memory");
    return nullptr;
  }
  PQsetNoticeProcessor(conn, TraceNotice, &connectString);
  // A failed attempt still yields an object that holds the error text and must be released with
  // PQfinish, so the text is read first.
  if (PQstatus(conn) != CONNECTION_OK) {
    Trace(5, "cannot connect to " + fmhost_db::MaskPassword(connectString) +
                 ": " + Error(conn));
    PQfinish(conn);
    return nullptr;
  }
  PGresult* res = PQexec(conn, (std::string("LISTEN ") + kChannel).c_str());
  const bool ok = res != nullptr && PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  if (!ok) {
    Trace(5, std::string("cannot LISTEN ") + kChannel + ": " + Error(conn));
    PQfinish(conn);
    return nullptr;
  }
  Trace(3, "connected, listening");
  return conn;
}

void ChangeListener::Rep::Listen(PGconn* conn) {
  const int fd = PQsocket(conn);
  while (!Stopping()) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) {
      Trace(5, "poll failed, reconnecting");
      return;
    }
    // A timeout or an interrupting signal brings no input; going round tests the stop flag again.
    if (n <= 0) continue;
    // Moves the waiting bytes into libpq. Without it PQnotifies would find nothing new and poll
    // would keep returning at once.
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) {
      Trace(5, "connection lost, reconnecting: " + Error(conn));
      return;
    }
    // One read can bring several notifications, so they are drained before the next poll.
    while (PGnotify* note = PQnotifies(conn)) {
      const size_t size = note->extra ? std::strlen(note->extra) : 0;
      RuleChange change;
      if (std::strcmp(note->relname, kChannel) != 0) {
        // Only our channel is listened to; nothing else can come.
      } else if (size <= kMaxRuleChangePayload &&
                 ParseRuleChange(std::string(note->extra, size), &change)) {
        Deliver(change);
      } else {
        Trace(5, "a notification not understood (" + std::to_string(size) +
                     " bytes: " + Shown(note->extra, size) +
                     "), reloading every kind");
        // Something changed but not known what, so everything is reported; dropping the
        // notification could leave the receiver with outdated rules.
        Deliver(RuleChange::Everything());
      }
      PQfreemem(note);
    }
  }
}

// An exception that leaves the thread's function would end the process, so it is stopped here and
// listening goes on.
void ChangeListener::Rep::Deliver(const RuleChange& change) {
  try {
    callback(change);
  } catch (const std::exception& e) {
    Trace(5, std::string("the callback threw: ") + e.what());
  } catch (...) {
    Trace(5, "the callback threw");
  }
}

}  // namespace fmhost
