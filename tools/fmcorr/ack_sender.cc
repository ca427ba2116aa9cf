/*
 * Sends the lines of a file over TCP to a server that acknowledges them by number, and after a
 * lost connection carries on from the first line not yet acknowledged. The file is first read
 * whole for its line count and a default stream name. Each connection then opens it anew,
 * announces the stream and a line number, and sends lines and reads answers in one poll loop. The
 * highest acknowledged line is kept across connections and decides where the next one starts and
 * when the work is done.
 */
#include "ack_sender.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "replay_csv.h"

namespace fmcorr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 65536;
constexpr size_t kMaxAnswer = 4096;  // an answer line longer is cut
constexpr size_t kRefusalsKept = 50;
constexpr int kConnectMs = 10000;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A connected non-blocking socket, or -1 with `error`.
int Dial(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  int err = 0;
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // The socket turns writable whether the connection succeeded or failed, so SO_ERROR decides;
      // it puts 0 into err on success.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kConnectMs) <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  freeaddrinfo(res);
  if (err != 0) {
    *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
             std::strerror(err);
    CloseFd(fd);
  }
  return fd;
}

// The file from line `first` on, a chunk at a time, each line with its
// line end.
class LineReader {
 public:
  bool Open(const std::string& file, long first, std::string* error) {
    in_.open(file, std::ios::binary);
    if (!in_) {
      *error = "cannot open " + file;
      return false;
    }
    long skip = first - 1;
    // Leaves in rest_ what follows the skipped lines. For first = 3 and the text "a\nb\nc", `at`
    // goes 0, 2, 4 and rest_ becomes "c". If the file has fewer lines, rest_ stays empty and
    // Next() reports the end.
    while (skip > 0) {
      std::string chunk;
      if (!Read(&chunk)) break;
      size_t at = 0;
      while (skip > 0) {
        const size_t nl = chunk.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
        --skip;
      }
      if (skip == 0) {
        rest_ = chunk.substr(at);
        lastNl_ = rest_.empty() ? true : rest_.back() == '\n';
      }
    }
    return true;
  }
  // Appends the next chunk of whole lines' bytes to `out`; the count of
  // line ends added in `*lines`. False at the end of the file.
  bool Next(std::string* out, long* lines) {
    std::string chunk;
    if (!rest_.empty()) {
      chunk.swap(rest_);
    } else if (!Read(&chunk)) {
      // A last line without a line end gets one here, once, so that lines are numbered as
      // DefaultStreamName() counts them: the bytes "c" add 0 lines, this call adds 1.
      if (!done_ && !lastNl_) {
        done_ = true;
        lastNl_ = true;
        out->push_back('\n');  // the last line's end
        *lines = 1;
        return true;
      }
      return false;
    }
    lastNl_ = chunk.back() == '\n';
    *lines = static_cast<long>(std::count(chunk.begin(), chunk.end(), '\n'));
    out->append(chunk);
    return true;
  }

 private:
  bool Read(std::string* chunk) {
    chunk->resize(kChunk);
    in_.read(&(*chunk)[0], static_cast<std::streamsize>(kChunk));
    chunk->resize(static_cast<size_t>(in_.gcount()));
    return !chunk->empty();
  }
  std::ifstream in_;
  std::string rest_;
  bool lastNl_ = true;
  bool done_ = false;
};

// The file's header, if its first non-empty line is one: its line number
// and the header as the format spells it. Reads at most the file's first
// 64 KiB (a header is short).
bool FileHeader(const std::string& file, long* line, std::string* header) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kChunk, '\0');
  in.read(&head[0], static_cast<std::streamsize>(kChunk));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  size_t start = 0;
  for (long n = 1; start < head.size(); ++n) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string_view text(head.data() + start, end - start);
    if (n == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty()) {
      bool withTime = false;
      if (!IsReplayHeader(text, &withTime)) return false;
      *line = n;
      *header = withTime ? kReplayHeaderWithTime : kReplayHeader;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The name goes into the ACK line, where spaces separate the parts, so each byte outside
// 0x21..0x7e becomes "_": "my file.csv" gives "my_file.csv".
std::string Cleaned(const std::string& name) {
  std::string out;
  for (char c : name)
    out += static_cast<unsigned char>(c) > 0x20 &&
                   static_cast<unsigned char>(c) < 0x7f
               ? c
               : '_';
  if (out.size() > 100) out.resize(100);
  return out.empty() ? std::string("stream") : out;
}

}  // namespace

// The name depends on the file's base name and bytes, not on its directory, so the same file sent
// again gets the same stream name.
bool DefaultStreamName(const std::string& file, std::string* name, long* lines,
                       std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open " + file;
    return false;
  }
  uint64_t h = 14695981039346656037ull;
  *lines = 0;
  // Starts as a line end so that an empty file has 0 lines; "a\nb" does not end in one and counts
  // 1 + 1 = 2.
  char last = '\n';
  std::string chunk(kChunk, '\0');
  for (;;) {
    in.read(&chunk[0], static_cast<std::streamsize>(kChunk));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    for (std::streamsize i = 0; i < n; ++i) {
      // 64-bit FNV-1a, wrapping on overflow; the cast keeps bytes above 0x7f from being
      // sign-extended into the upper bits.
      h ^= static_cast<unsigned char>(chunk[i]);
      h *= 1099511628211ull;
      if (chunk[i] == '\n') ++*lines;
    }
    last = chunk[n - 1];
  }
  if (in.bad()) {
    *error = "cannot read " + file;
    return false;
  }
  if (last != '\n') ++*lines;
  const size_t slash = file.rfind('/');
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, h);
  *name = Cleaned(slash == std::string::npos ? file : file.substr(slash + 1)) +
          "-" + hex;
  return true;
}

AckSendResult SendAcknowledged(const AckSendOptions& o) {
  AckSendResult r;
  std::string name;
  // Needed even when the caller names the stream, because it also counts the lines.
  if (!DefaultStreamName(o.file, &name, &r.lines, &r.error)) return r;
  r.stream = o.stream.empty() ? name : o.stream;
  // The header says how the server reads every later line (with the time
  // column or without); a resend from a later line sends it again first.
  long headerLine = 0;
  std::string header;
  const bool hasHeader = FileHeader(o.file, &headerLine, &header);
  long refusedThrough = 0;  // ERR lines counted up to this line
  auto progressAt = Clock::now();
  auto pause = std::chrono::milliseconds(100);
  const auto patience = std::chrono::seconds(std::max(o.retrySeconds, 0));
  std::string lastError;
  for (;;) {
    // An empty file has nothing to acknowledge, yet one connection is made before it counts as
    // done.
    if (r.acknowledged >= r.lines && r.connections > 0) break;
    // Only a higher acknowledgement moves progressAt; connecting again or an ERR answer does not
    // extend the time.
    if (Clock::now() - progressAt > patience) {
      r.error =
          "gave up after " + std::to_string(o.retrySeconds) +
          " s without an acknowledgement: " + std::to_string(r.acknowledged) +
          " of " + std::to_string(r.lines) + " lines acknowledged" +
          (lastError.empty() ? std::string() : " (" + lastError + ")");
      return r;
    }
    // The first try goes out at once; later ones wait 100, 200, 400, 800, 1600 and then 2000 ms,
    // until an acknowledgement sets the pause back to 100.
    if (r.connections > 0 || !lastError.empty()) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    int fd = Dial(o.host, o.port, &lastError);
    if (fd < 0) continue;
    ++r.connections;
    const long first = r.acknowledged + 1;
    if (r.connections > 1 && o.onEvent)
      o.onEvent("connected again; sending from line " + std::to_string(first));
    LineReader reader;
    if (!reader.Open(o.file, first, &r.error)) {
      CloseFd(fd);
      return r;
    }
    std::string out;
    if (hasHeader && headerLine < first) {
      // The header stands as the line before `first`, done already: the
      // lines from `first` on keep their numbers.
      out = "ACK " + r.stream + " " + std::to_string(first - 1) + "\n" +
            header + "\n";
      ++r.sent;
    } else {
      out = "ACK " + r.stream + " " + std::to_string(first) + "\n";
    }
    std::string in;
    bool fileDone = false, shut = false, lost = false;
    const long before = r.acknowledged;
    while (!lost) {
      // Refilled only below one chunk, so `out` stays under 128 KiB however slowly the server
      // reads.
      if (!fileDone && out.size() < kChunk) {
        long n = 0;
        if (reader.Next(&out, &n))
          r.sent += n;
        else
          fileDone = true;
      }
      if (fileDone && out.empty() && !shut) {
        // Closes only the sending side: the server sees the end of the input while its remaining
        // answers can still be read.
        shutdown(fd, SHUT_WR);
        shut = true;
      }
      // POLLOUT is asked for only with bytes to send; an idle socket is writable and would make
      // poll() return at once each time.
      pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
      // The check at the top of the outer loop then sets the error, unless all lines are
      // acknowledged by now, which is a success.
      if (Clock::now() - progressAt > patience) break;
      if (p.revents & POLLOUT) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
        // What send() does not take stays in `out`.
        const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0)
          out.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          lost = true;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          lost = true;
        } else if (n > 0) {
          in.append(buf, static_cast<size_t>(n));
        }
        size_t nl;
        // Without a line end, more than kMaxAnswer bytes are taken as one line cut to that length
        // and the buffer is emptied, which bounds its size.
        while ((nl = in.find('\n')) != std::string::npos ||
               in.size() > kMaxAnswer) {
          std::string line =
              in.substr(0, std::min(nl, std::min(in.size(), kMaxAnswer)));
          in.erase(0, nl == std::string::npos ? in.size() : nl + 1);
          if (line.compare(0, 3, "OK ") == 0) {
            const long ok = std::strtol(line.c_str() + 3, nullptr, 10);
            // An OK stands for all lines up to its number, so a lower or repeated one changes
            // nothing.
            if (ok > r.acknowledged) {
              r.acknowledged = std::min(ok, r.lines);
              progressAt = Clock::now();
              pause = std::chrono::milliseconds(100);
            }
          } else if (line.compare(0, 4, "ERR ") == 0) {
            char* end = nullptr;
            const long at = std::strtol(line.c_str() + 4, &end, 10);
            if (at == 0) {
              lastError = "the server says: " + line.substr(6);
            } else if (at > refusedThrough) {
              refusedThrough = at;
              ++r.refused;
              if (r.refusals.size() < kRefusalsKept)
                r.refusals.push_back("line " + std::to_string(at) + ":" +
                                     std::string(end));
            }
          }
        }
      }
    }
    CloseFd(fd);
    if (r.acknowledged >= r.lines) break;
    if (r.acknowledged == before && lastError.empty())
      lastError = "the connection was closed";
  }
  return r;
}

}  // namespace fmcorr
