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
// "ERR 0 too many connections" and closed. When a client closes its side,
// a last line without a line end is read as a line; the connection is
// closed once the answers to it are sent. A client that does not read its
// answers is not read from while more than 64 KiB of them wait.
//
// Threads: Next() does all the socket work (one poll loop) and runs on the
// pipeline's reader thread; it hands on records only as fast as the
// pipeline takes them, so a slow pipeline slows the clients down (TCP flow
// control) instead of filling memory. RequestStop() and the figures may be
// used from any thread. After RequestStop, Next stops accepting, reads
// what the clients have sent already (a line without its line end is not
// taken), closes the connections, returns the records still waiting, and
// then kEnd.
#ifndef FMCORR_ALARM_LISTENER_H_
#define FMCORR_ALARM_LISTENER_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <string>

#include "replay_csv.h"
#include "replay_pipeline.h"

namespace fmcorr {

class AlarmListener : public RecordSource {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // an IPv4 address
    int port = 0;                    // 0: a free port
    size_t maxLine = 65536;
    int maxConnections = 64;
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

  // Any thread; returns at once.
  void RequestStop();

  // kRecord, kIdle (nothing waiting after a short wait) or, once stopped
  // and drained, kEnd. Never kRefused: refused lines are answered to their
  // client and counted in refusedLines().
  Status Next(ReplayRecord* record, int64_t* dueUs,
              std::string* error) override;

  long refusedLines() const { return refused_.load(); }
  long refusedConnections() const { return refusedConns_.load(); }
  int openConnections() const { return open_.load(); }

 private:
  struct Conn;
  void PollOnce(int timeoutMs);
  void Accept();
  // Reads once (or, when `toEnd`, until nothing more is there); false when
  // the connection is to be closed now.
  bool Read(Conn& c, bool toEnd);
  void Consume(Conn& c, const char* data, size_t n);
  void Line(Conn& c, std::string_view line);
  void TooLong(Conn& c);
  void Refuse(Conn& c);
  // False when the connection is to be closed now.
  bool Flush(Conn& c);
  void Close(std::list<Conn>::iterator it);
  void CloseAll();

  Options opt_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Conn> conns_;
  std::deque<ReplayRecord> ready_;
  bool handed_ = true;  // kIdle said since the last record
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> refused_{0}, refusedConns_{0};
  std::atomic<int> open_{0};
};

}  // namespace fmcorr

#endif  // FMCORR_ALARM_LISTENER_H_
