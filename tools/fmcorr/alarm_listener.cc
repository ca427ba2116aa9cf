#include "alarm_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace fmcorr {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kAnswerLimit = 65536;  // answers waiting before reads stop
constexpr int kPollMs = 100;
// How long accepting pauses after accept failed for want of resources.
constexpr std::chrono::seconds kAcceptPause{1};
// A pause of the reader longer than this (the pipeline's backlog) does not
// count as idle time of the clients: they were held by flow control.
constexpr std::chrono::seconds kReaderGap{1};
// The acknowledged mode: bounds of the ACK line's stream name and first
// line number.
constexpr size_t kMaxStream = 128;
constexpr long kMaxFirstLine = 1000000000000000L;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct AlarmListener::Conn {
  int fd = -1;
  std::string in;           // the line read so far
  bool discarding = false;  // in a line over the limit
  bool eof = false;         // the client closed its side
  std::string out;          // answers not sent yet
  ReplayCsvParser parser{false};
  std::chrono::steady_clock::time_point active;  // last byte in or out
  size_t budget = 0;     // while stopping: bytes still to read
  uint64_t id = 0;       // never used twice
  bool first = true;     // no line read yet
  bool closing = false;  // closed once the answers are sent, not read
  // The acknowledged mode.
  bool ack = false;
  std::shared_ptr<const std::string> stream;
  long base = 0;             // a line's number: base + the parser's
  long doneThrough = 0;      // every line up to this one is done
  std::deque<bool> pending;  // lines doneThrough+1...: done or not
  long okSent = -1;          // the last OK sent; -1: none
  std::chrono::steady_clock::time_point okDue{};  // {}: none due
};

AlarmListener::AlarmListener() : idleWaitMs_(kPollMs) {}

AlarmListener::~AlarmListener() {
  CloseAll();
  CloseFd(listenFd_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

bool AlarmListener::Listen(const Options& options, std::string* error) {
  opt_ = options;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
  if (inet_pton(AF_INET, opt_.host.c_str(), &addr.sin_addr) != 1) {
    *error = "the alarm address '" + opt_.host + "' is not an IPv4 address";
    return false;
  }
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 64) != 0) {
    *error = "cannot listen for alarms on " + opt_.host + ":" +
             std::to_string(opt_.port) + ": " + std::strerror(errno);
    CloseFd(listenFd_);
    return false;
  }
  socklen_t len = sizeof(addr);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void AlarmListener::RequestStop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char c = 's';
    // A full pipe already wakes the loop.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

void AlarmListener::StopNow() {
  stopNow_ = true;
  RequestStop();
}

void AlarmListener::Event(const std::string& text) {
  if (opt_.onEvent) opt_.onEvent(text);
}

RecordSource::Status AlarmListener::Next(ReplayRecord* record, int64_t* dueUs,
                                         std::string* /*error*/) {
  for (;;) {
    if (!ready_.empty()) {
      *record = std::move(ready_.front().record);
      lastOrigin_ = std::move(ready_.front().origin);
      ready_.pop_front();
      *dueUs = 0;
      handed_ = false;
      return kRecord;
    }
    if (closed_) return kEnd;
    // What has been read is handed on before waiting for more.
    if (!handed_) {
      handed_ = true;
      return kIdle;
    }
    if (stopNow_ || (stopping_ && conns_.empty())) {
      CloseAll();
      closed_ = true;
      continue;
    }
    if (stop_ && !stopping_) BeginStop();
    PollOnce(idleWaitMs_);
    if (ready_.empty()) return kIdle;
  }
}

void AlarmListener::PollOnce(int timeoutMs) {
  Clock::time_point now = Clock::now();
  if (lastPoll_ != Clock::time_point{} && now - lastPoll_ > kReaderGap)
    for (Conn& c : conns_) c.active += now - lastPoll_;
  if (!stopping_) CloseIdle(now);
  ApplyDone();
  timeoutMs = std::min(timeoutMs, OkWaitMs(now));
  std::vector<pollfd> fds;
  fds.push_back({wake_[0], POLLIN, 0});
  // A negative descriptor is left out by poll.
  fds.push_back({now >= acceptAgain_ ? listenFd_ : -1, POLLIN, 0});
  if (now < acceptAgain_)
    timeoutMs = std::min<int>(
        timeoutMs,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             acceptAgain_ - now)
                             .count()) +
            1);
  std::vector<std::list<Conn>::iterator> of;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (stopping_ && (it->budget == 0 || it->eof)) {
      // Everything it had sent by the stop is read.
      if (it->ack && it->doneThrough > std::max(it->okSent, it->base))
        SendOk(*it);
      Flush(*it);
      Close(it++);
      continue;
    }
    if ((it->eof || it->closing) && it->out.empty() &&
        (!it->ack || it->pending.empty())) {
      Close(it++);
      continue;
    }
    short events = 0;
    // While stopping, what is left is bounded: it is read even from a
    // client that does not read its answers, or whose lines wait.
    if (!it->eof && !it->closing &&
        (stopping_ || (it->out.size() < kAnswerLimit &&
                       (!it->ack || static_cast<long>(it->pending.size()) <
                                        opt_.maxUnacked))))
      events |= POLLIN;
    if (!it->out.empty()) events |= POLLOUT;
    fds.push_back({it->fd, events, 0});
    of.push_back(it);
    ++it;
  }
  if (stopping_ && of.empty()) return;
  const int n = poll(fds.data(), fds.size(), timeoutMs);
  lastPoll_ = Clock::now();
  if (n <= 0) return;
  if (fds[0].revents != 0) {
    char buf[64];
    while (::read(wake_[0], buf, sizeof(buf)) > 0) {
    }
  }
  for (size_t i = 0; i < of.size(); ++i) {
    const short re = fds[i + 2].revents;
    if (re == 0) continue;
    Conn& c = *of[i];
    bool keep = true;
    if (re & POLLIN)
      keep = Read(c);
    else if (re & (POLLHUP | POLLERR | POLLNVAL))
      keep = false;
    if (keep && (re & POLLOUT)) keep = Flush(c);
    if (keep && c.ack && c.eof && c.pending.empty() &&
        c.okSent != c.doneThrough) {
      // The last OK, once everything the client sent is done.
      SendOk(c);
      keep = Flush(c);
    }
    if (keep && (c.eof || c.closing) && c.out.empty() &&
        (!c.ack || c.pending.empty()))
      keep = false;
    if (!keep) Close(of[i]);
  }
  if (fds[1].revents & POLLIN) Accept();
}

void AlarmListener::Accept() {
  for (;;) {
    const int fd =
        accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      AcceptFailed(errno);
      return;
    }
    if (acceptFailures_ > 0) {
      Event("accepting alarm connections again (" +
            std::to_string(acceptFailures_) + " tries failed)");
      acceptFailures_ = 0;
    }
    if (static_cast<int>(conns_.size()) >= opt_.maxConnections) {
      ++refusedConns_;  // counted before the client can see it
      static const char kFull[] = "ERR 0 too many connections\n";
      [[maybe_unused]] ssize_t w =
          send(fd, kFull, sizeof(kFull) - 1, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    conns_.emplace_back();
    conns_.back().fd = fd;
    conns_.back().active = Clock::now();
    conns_.back().id = nextId_++;
    byId_[conns_.back().id] = std::prev(conns_.end());
    ++open_;
  }
}

void AlarmListener::AcceptFailed(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // The client stays in the backlog; the listening socket stays
      // readable, so it is left out of the poll for a while.
      acceptAgain_ = Clock::now() + kAcceptPause;
      ++acceptErrors_;
      if (acceptFailures_++ == 0)
        Event(std::string("cannot accept alarm connections (") +
              std::strerror(err) + "); trying again every second");
      return;
    default:
      return;  // EAGAIN, or a client gone before it was taken
  }
}

void AlarmListener::CloseIdle(Clock::time_point now) {
  if (opt_.idleSeconds <= 0) return;
  const auto limit = std::chrono::seconds(opt_.idleSeconds);
  for (auto it = conns_.begin(); it != conns_.end();) {
    // A client whose lines wait to be stored waits for the server.
    if (now - it->active >= limit && !(it->ack && !it->pending.empty())) {
      ++idleClosed_;
      Close(it++);
    } else {
      ++it;
    }
  }
}

void AlarmListener::BeginStop() {
  stopping_ = true;
  // A client whose connection is made has its lines taken, even when it
  // still waits in the backlog (as many as the port takes).
  if (listenFd_ >= 0) {
    acceptAgain_ = Clock::time_point{};
    Accept();
  }
  CloseFd(listenFd_);
  // What has arrived by now is read; what comes later is not, so that a
  // client that goes on sending cannot hold the stop.
  for (Conn& c : conns_) {
    int queued = 0;
    if (ioctl(c.fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    c.budget = static_cast<size_t>(queued);
  }
}

bool AlarmListener::Read(Conn& c) {
  char buf[kReadChunk];
  size_t want = sizeof(buf);
  if (stopping_) want = std::min(want, c.budget);
  if (want == 0) return true;
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, want);
    if (n > 0) {
      c.active = Clock::now();
      if (stopping_) c.budget -= static_cast<size_t>(n);
      Consume(c, buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      // The last line may lack its line end; in the acknowledged mode it
      // is refused (the client may have been cut off in it).
      if (c.discarding) {
        TooLong(c);
      } else if (!c.in.empty() && !c.closing) {
        if (c.ack) {
          c.out += "ERR " + std::to_string(c.base + c.parser.lineNumber() + 1) +
                   " no line end\n";
          ++refused_;
          Numbered(c, true);
        } else {
          Line(c, c.in);
        }
      }
      c.in.clear();
      c.eof = true;
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void AlarmListener::Consume(Conn& c, const char* data, size_t n) {
  size_t start = 0;
  while (start < n) {
    const void* nl = std::memchr(data + start, '\n', n - start);
    const size_t end =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data)
                      : n;
    if (!c.discarding) {
      if (c.in.size() + (end - start) > opt_.maxLine) {
        c.discarding = true;
        c.in.clear();
        c.in.shrink_to_fit();
      } else {
        c.in.append(data + start, end - start);
      }
    }
    if (nl == nullptr) break;
    if (c.discarding) {
      TooLong(c);
      c.discarding = false;
    } else {
      Line(c, c.in);
    }
    c.in.clear();
    start = end + 1;
    if (c.closing) break;  // nothing more is read
  }
}

void AlarmListener::Line(Conn& c, std::string_view line) {
  if (c.first) {
    c.first = false;
    if (line.compare(0, 3, "ACK") == 0 &&
        (line.size() == 3 || line[3] == ' ' || line[3] == '\t' ||
         line[3] == '\r')) {
      StartAck(c, line);
      return;
    }
  }
  switch (c.parser.Feed(line)) {
    case ReplayCsvParser::kRecord: {
      RecordOrigin origin;
      if (c.ack) origin = {c.id, c.base + c.parser.lineNumber(), c.stream};
      ready_.push_back({c.parser.record(), std::move(origin)});
      if (c.ack) Numbered(c, false);
      break;
    }
    case ReplayCsvParser::kSkipped:
      if (c.ack) Numbered(c, true);
      break;
    case ReplayCsvParser::kRefused:
    case ReplayCsvParser::kBadHeader:
      Refuse(c);
      if (c.ack) Numbered(c, true);
      break;
  }
}

void AlarmListener::TooLong(Conn& c) {
  c.first = false;
  c.parser.FeedTooLong(opt_.maxLine);
  Refuse(c);
  if (c.ack) Numbered(c, true);
}

void AlarmListener::StartAck(Conn& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  std::string why;
  long first = 1;
  if (words.size() < 2 || words.size() > 3) {
    why =
        "the first line of the acknowledged mode is 'ACK <stream> [<first "
        "line>]'";
  } else if (words[1].size() > kMaxStream) {
    why = "the stream name is longer than " + std::to_string(kMaxStream) +
          " bytes";
  } else if (std::any_of(words[1].begin(), words[1].end(), [](char ch) {
               return static_cast<unsigned char>(ch) < 0x21 ||
                      static_cast<unsigned char>(ch) > 0x7e;
             })) {
    why = "the stream name holds a byte that is not printable ASCII";
  } else if (words.size() == 3) {
    const std::string digits(words[2]);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno != 0 || v < 1 ||
        v > kMaxFirstLine ||
        !std::isdigit(static_cast<unsigned char>(digits[0])))
      why = "the first line is not a number from 1 to " +
            std::to_string(kMaxFirstLine);
    else
      first = static_cast<long>(v);
  }
  if (!why.empty()) {
    c.out += "ERR 0 " + why + "\n";
    ++refused_;
    c.closing = true;
    return;
  }
  c.ack = true;
  ++ackConns_;
  c.stream = std::make_shared<const std::string>(words[1]);
  c.base = first - 1;
  c.doneThrough = first - 1;
}

void AlarmListener::Numbered(Conn& c, bool done) {
  c.pending.push_back(done);
  if (done) MarkDone(c, c.doneThrough + static_cast<long>(c.pending.size()));
}

void AlarmListener::MarkDone(Conn& c, long line) {
  const long at = line - c.doneThrough - 1;
  if (at < 0 || at >= static_cast<long>(c.pending.size())) return;
  c.pending[static_cast<size_t>(at)] = true;
  if (at != 0) return;
  while (!c.pending.empty() && c.pending.front()) {
    c.pending.pop_front();
    ++c.doneThrough;
  }
  const long since = c.doneThrough - std::max(c.okSent, c.base);
  if (since >= opt_.ackEvery)
    SendOk(c);
  else if (since > 0 && c.okDue == Clock::time_point{})
    c.okDue = Clock::now() + std::chrono::milliseconds(opt_.ackMs);
}

void AlarmListener::SendOk(Conn& c) {
  c.out += "OK " + std::to_string(c.doneThrough) + "\n";
  c.okSent = c.doneThrough;
  c.okDue = Clock::time_point{};
}

void AlarmListener::Done(const std::vector<RecordOrigin>& done) {
  {
    std::lock_guard<std::mutex> l(doneMu_);
    done_.insert(done_.end(), done.begin(), done.end());
  }
  if (wake_[1] >= 0) {
    const char c = 'd';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

void AlarmListener::ApplyDone() {
  std::vector<RecordOrigin> done;
  {
    std::lock_guard<std::mutex> l(doneMu_);
    done.swap(done_);
  }
  for (const RecordOrigin& o : done) {
    auto it = byId_.find(o.conn);
    if (it != byId_.end()) MarkDone(*it->second, o.line);
  }
  const Clock::time_point now = Clock::now();
  for (Conn& c : conns_) {
    if (!c.ack) continue;
    if (c.okDue != Clock::time_point{} && c.okDue <= now) SendOk(c);
    if (c.eof && c.pending.empty() && c.okSent != c.doneThrough) SendOk(c);
  }
}

int AlarmListener::OkWaitMs(Clock::time_point now) const {
  int ms = kPollMs;
  for (const Conn& c : conns_)
    if (c.ack && c.okDue != Clock::time_point{})
      ms = std::min<int>(
          ms, static_cast<int>(std::max<int64_t>(
                  0, std::chrono::duration_cast<std::chrono::milliseconds>(
                         c.okDue - now)
                             .count() +
                         1)));
  return ms;
}

void AlarmListener::Refuse(Conn& c) {
  // The parser says "line N: why".
  std::string why = c.parser.error();
  const size_t colon = why.find(": ");
  if (colon != std::string::npos) why.erase(0, colon + 2);
  for (char& ch : why)
    if (ch == '\n' || ch == '\r') ch = ' ';
  c.out += "ERR " + std::to_string(c.base + c.parser.lineNumber()) + " " + why +
           "\n";
  ++refused_;
}

bool AlarmListener::Flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      c.active = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void AlarmListener::Close(std::list<Conn>::iterator it) {
  ::close(it->fd);
  byId_.erase(it->id);
  conns_.erase(it);
  --open_;
}

void AlarmListener::CloseAll() {
  CloseFd(listenFd_);
  // Answers are sent as far as the socket takes them without waiting.
  while (!conns_.empty()) {
    Flush(conns_.front());
    Close(conns_.begin());
  }
}

}  // namespace fmcorr
