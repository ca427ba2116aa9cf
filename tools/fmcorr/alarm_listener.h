// The alarm port of fmcorr serve: a TCP listener that takes alarm records
// as lines of the replay format (replay_csv.h) from several clients at once
// and is the record source of the correlation pipeline.
//
// A client sends one record a line; a header line first is allowed, not
// needed. A line that cannot be read is answered with
//   ERR <line number> <reason>\n
// (lines counted per connection from 1) and dropped; the connection stays
// open. A line longer than `maxLine` bytes is refused the same way without
// being kept: the rest of it is read past up to its line end, and the next
// line is read as usual. A client beyond `maxConnections` is answered
// "ERR 0 too many connections" and closed; a client that has sent nothing
// and read nothing for `idleSeconds` while the port was reading is closed,
// so that idle peers cannot keep the others out. When a client closes its side,
// a last line without a line end is read as a line; the connection is
// closed once the answers to it are sent. A client that does not read its
// answers is not read from while more than 64 KiB of them wait.
//
// Threads: Next() does all the socket work (one poll loop) and runs on the
// pipeline's reader thread; it hands on records only as fast as the
// pipeline takes them, so a slow pipeline slows the clients down (TCP flow
// control) instead of filling memory. RequestStop(), Done() and the figures
// may be used from any thread.
//
// When accept fails for want of descriptors or memory, the port stops
// accepting for a second and tries again, serving its connections
// meanwhile; `onEvent` is told once when that begins and once when it
// accepts again.
//
// Acknowledged mode. A client whose first line is
//   ACK <stream> [<first>]
// (<stream>: 1 to 128 printable bytes without blanks, naming what it sends
// so that a resend can be recognised; <first>: the number of the next line
// in the stream, default 1) has its lines numbered from <first> on in that
// stream, blank lines and a header line included, and is answered
//   OK <n>
// once every line up to n is done: its record committed to tbl_alarm_log,
// found there already (sent before), or set aside; a line refused with ERR
// is done at once. Each record is stored with its key (stream, line). An
// OK is sent when `ackEvery` lines have become done since the last one, or
// `ackMs` after the first of them, whichever comes first. After the client
// closes its side, a last line without its line end is refused ("ERR <n>
// no line end"), the connection stays open until every line is done, and
// a last OK for the last line is sent before it is closed. So a client
// that loses its connection or the server sends again from the line after
// its last OK (ACK <stream> <that line>); what the server had stored of it
// already is passed over, not stored twice. The header a connection reads
// first sets the form of its lines (with the time column or without), so
// such a client whose stream has a header sends it again first, as the line
// before (ACK <stream> <that line - 1>, the header, then the lines). A bad ACK
// line is answered "ERR 0 <reason>" and the connection closed. While a
// connection has more than `maxUnacked` lines not done (and until the stop), it
// is not read from; it is not closed for being idle while lines of it wait.
//
// After RequestStop, Next stops accepting and reads, from each connection,
// at most the bytes that had arrived when the stop was seen (a line
// without its line end is not taken), still at the pipeline's pace; what a
// client sends after that is not read. It then closes the connections,
// returns the records still waiting, and then kEnd. A connection in the
// acknowledged mode is then sent an OK for what is done by then; the rest
// of its lines are stored all the same, but not acknowledged. After StopNow the
// connections are closed unread: only the records already read are
// returned before kEnd.
#ifndef FMCORR_ALARM_LISTENER_H_
#define FMCORR_ALARM_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarm_pipeline.h"
#include "replay_csv.h"

namespace fmcorr {

class AlarmListener : public RecordSource {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // an IPv4 address
    int port = 0;                    // 0: a free port
    size_t maxLine = 65536;
    int maxConnections = 64;
    int idleSeconds = 60;  // 0: idle connections are kept
    // Acknowledged mode: an OK at least every so many lines done, and at
    // the latest this long after a line became done.
    long ackEvery = 1000;
    int ackMs = 200;
    long maxUnacked = 100000;  // lines not done before reading pauses
    // Told of accept failures (on the thread of Next); may be empty.
    std::function<void(const std::string&)> onEvent;
  };

  AlarmListener();
  // Closes every socket.
  ~AlarmListener() override;
  AlarmListener(const AlarmListener&) = delete;
  AlarmListener& operator=(const AlarmListener&) = delete;

  // Binds and listens. False with `error` (one line).
  bool Listen(const Options& options, std::string* error);
  // The port listened on (valid after Listen).
  int port() const { return port_; }

  // Any thread; return at once.
  void RequestStop();
  void StopNow();
  bool StopRequested() const override { return stop_.load(); }

  // kRecord, kIdle (nothing waiting after a short wait) or, once stopped
  // and drained, kEnd. Never kRefused: refused lines are answered to their
  // client and counted in refusedLines().
  Status Next(ReplayRecord* record, int64_t* dueUs,
              std::string* error) override;
  // How long Next polls the sockets when nothing is waiting (100 ms unless
  // set).
  void SetIdleWait(std::chrono::milliseconds wait) override {
    idleWaitMs_ = static_cast<int>(wait.count());
  }
  // The connection and line of the last record of Next, with its key, for
  // a record of a connection in the acknowledged mode; none otherwise.
  RecordOrigin LastOrigin() const override { return lastOrigin_; }
  // Any thread: the records are done; OKs follow from the thread of Next.
  void Done(const std::vector<RecordOrigin>& done) override;

  long refusedLines() const { return refused_.load(); }
  long refusedConnections() const { return refusedConns_.load(); }
  int openConnections() const { return open_.load(); }
  long idleClosed() const { return idleClosed_.load(); }
  // Accept calls that failed for want of descriptors or memory.
  long acceptErrors() const { return acceptErrors_.load(); }
  // Connections that asked for the acknowledged mode.
  long ackConnections() const { return ackConns_.load(); }

 private:
  struct Conn;
  using Clock = std::chrono::steady_clock;
  void PollOnce(int timeoutMs);
  void Accept();
  void AcceptFailed(int err);
  void BeginStop();
  void CloseIdle(Clock::time_point now);
  // Reads once; false when the connection is to be closed now.
  bool Read(Conn& c);
  void Consume(Conn& c, const char* data, size_t n);
  void Line(Conn& c, std::string_view line);
  void TooLong(Conn& c);
  void Refuse(Conn& c);
  // False when the connection is to be closed now.
  bool Flush(Conn& c);
  // The acknowledged mode: the ACK line; a line numbered and done or not.
  void StartAck(Conn& c, std::string_view line);
  void Numbered(Conn& c, bool done);
  void MarkDone(Conn& c, long line);
  // Takes what Done reported; sends the OKs that are due.
  void ApplyDone();
  void SendOk(Conn& c);
  int OkWaitMs(Clock::time_point now) const;
  void Close(std::list<Conn>::iterator it);
  void CloseAll();
  void Event(const std::string& text);

  Options opt_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Conn> conns_;
  std::unordered_map<uint64_t, std::list<Conn>::iterator> byId_;
  uint64_t nextId_ = 1;
  struct Ready {
    ReplayRecord record;
    RecordOrigin origin;
  };
  std::deque<Ready> ready_;
  RecordOrigin lastOrigin_;
  std::mutex doneMu_;
  std::vector<RecordOrigin> done_;  // guarded by doneMu_
  bool handed_ = true;              // kIdle said since the last record
  bool closed_ = false;
  bool stopping_ = false;  // the stop has been seen: reading what is left
  Clock::time_point lastPoll_{};
  int idleWaitMs_;                   // the thread of Next
  Clock::time_point acceptAgain_{};  // accept paused until then
  long acceptFailures_ = 0;          // in the current pause episode
  std::atomic<bool> stop_{false}, stopNow_{false};
  std::atomic<long> refused_{0}, refusedConns_{0}, idleClosed_{0},
      acceptErrors_{0}, ackConns_{0};
  std::atomic<int> open_{0};
};

}  // namespace fmcorr

#endif  // FMCORR_ALARM_LISTENER_H_
