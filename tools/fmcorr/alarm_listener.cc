#include "alarm_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  size_t budget = 0;  // while stopping: bytes still to read
};

AlarmListener::AlarmListener() = default;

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
      *record = std::move(ready_.front());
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
    PollOnce(kPollMs);
    if (ready_.empty()) return kIdle;
  }
}

void AlarmListener::PollOnce(int timeoutMs) {
  Clock::time_point now = Clock::now();
  if (lastPoll_ != Clock::time_point{} && now - lastPoll_ > kReaderGap)
    for (Conn& c : conns_) c.active += now - lastPoll_;
  if (!stopping_) CloseIdle(now);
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
      Flush(*it);
      Close(it++);
      continue;
    }
    short events = 0;
    // While stopping, what is left is bounded: it is read even from a
    // client that does not read its answers.
    if (!it->eof && (stopping_ || it->out.size() < kAnswerLimit))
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
    if (keep && c.eof && c.out.empty()) keep = false;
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
    if (now - it->active >= limit) {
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
      // The last line may lack its line end.
      if (c.discarding)
        TooLong(c);
      else if (!c.in.empty())
        Line(c, c.in);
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
  }
}

void AlarmListener::Line(Conn& c, std::string_view line) {
  switch (c.parser.Feed(line)) {
    case ReplayCsvParser::kRecord:
      ready_.push_back(c.parser.record());
      break;
    case ReplayCsvParser::kSkipped:
      break;
    case ReplayCsvParser::kRefused:
    case ReplayCsvParser::kBadHeader:
      Refuse(c);
      break;
  }
}

void AlarmListener::TooLong(Conn& c) {
  c.parser.FeedTooLong(opt_.maxLine);
  Refuse(c);
}

void AlarmListener::Refuse(Conn& c) {
  // The parser says "line N: why".
  std::string why = c.parser.error();
  const size_t colon = why.find(": ");
  if (colon != std::string::npos) why.erase(0, colon + 2);
  for (char& ch : why)
    if (ch == '\n' || ch == '\r') ch = ' ';
  c.out += "ERR " + std::to_string(c.parser.lineNumber()) + " " + why + "\n";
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
