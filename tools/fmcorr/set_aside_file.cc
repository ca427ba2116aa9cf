#include "set_aside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fmcorr {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // False (errno set) when close fails.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string Failed(const std::string& path, const std::string& what = "") {
  return "cannot write " + path + ": " + what + std::strerror(errno);
}

// What a file of `size` > 0 bytes holds: whether its first non-empty line
// is the header with the time column, and whether its last byte ends a
// line. Reads the file's start (up to the end of that line, at most
// 64 KiB) and its last byte.
bool Inspect(const std::string& path, off_t size, bool* withTime,
             bool* endsLine) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  constexpr size_t kMax = 65536;
  std::string head;
  char buf[4096];
  *withTime = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    head.append(buf, static_cast<size_t>(n));
    // The first non-empty line, once its end is in.
    size_t start = 0, end;
    bool found = false;
    while ((end = head.find('\n', start)) != std::string::npos) {
      std::string_view line(head.data() + start, end - start);
      if (start == 0 && line.substr(0, 3) == "\xEF\xBB\xBF")
        line.remove_prefix(3);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        IsReplayHeader(line, withTime);
        found = true;
        break;
      }
      start = end + 1;
    }
    if (found) break;
    if (n == 0 || head.size() >= kMax) {
      // One line without its end, or nothing but empty lines.
      IsReplayHeader(std::string_view(head).substr(start), withTime);
      break;
    }
  }
  char last = '\n';
  ssize_t n;
  while ((n = ::pread(fd.get(), &last, 1, size - 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return false;
  *endsLine = last == '\n';
  return true;
}

// Rewrites the file into the form with the time column (see the header).
bool Convert(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = Failed(path);
    return false;
  }
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = Failed(path);
    return false;
  }
  std::string tmp = path + ".XXXXXX";
  const int tfd = ::mkstemp(&tmp[0]);
  if (tfd < 0) {
    const int err = errno;
    std::fclose(in);
    errno = err;
    *error = Failed(path, "cannot make the rewritten file beside it: ");
    return false;
  }
  Fd out(tfd);
  std::string text = std::string(kReplayHeaderWithTime) + "\n";
  bool ok = true, first = true, headerSeen = false;
  std::string line;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (ok && (n = ::getline(&buf, &cap, in)) > 0) {
    line.assign(buf, static_cast<size_t>(n));
    if (line.back() == '\n') line.pop_back();
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    const bool cr = !line.empty() && line.back() == '\r';
    const size_t body = line.size() - (cr ? 1 : 0);
    if (body == 0) {
      text += line + "\n";  // an empty line stays empty
    } else if (!headerSeen) {
      headerSeen = true;
      bool withTime = false;
      // The old header gives way to the new one; any other line is kept.
      if (!IsReplayHeader(line, &withTime))
        text += line.substr(0, body) + "," + (cr ? "\r" : "") + "\n";
    } else {
      text += line.substr(0, body) + "," + (cr ? "\r" : "") + "\n";
    }
    if (text.size() >= 65536) {
      ok = WriteAll(out.get(), text);
      text.clear();
    }
  }
  std::free(buf);
  ok = ok && !std::ferror(in);
  const int readErr = errno;
  std::fclose(in);
  ok = ok && WriteAll(out.get(), text) &&
       ::fchmod(out.get(), st.st_mode & 07777) == 0 &&
       ::fsync(out.get()) == 0 && out.Close() &&
       ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int err = errno != 0 ? errno : readErr;
    ::unlink(tmp.c_str());
    errno = err;
    *error = Failed(path, "cannot rewrite it with the time column: ");
    return false;
  }
  // The rename is made durable too.
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return true;
}

}  // namespace

bool AppendSetAside(const std::string& path,
                    const std::vector<ReplayRecord>& records, bool* converted,
                    std::string* error) {
  *converted = false;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *error = Failed(path);
    return false;
  }
  bool withTime = true, endsLine = true;
  const bool fresh = st.st_size == 0;
  if (!fresh) {
    if (!Inspect(path, st.st_size, &withTime, &endsLine)) {
      *error = Failed(path);
      return false;
    }
    bool timed = false;
    for (const ReplayRecord& r : records) timed = timed || r.hasTime;
    if (!withTime && timed) {
      if (!Convert(path, error)) return false;
      *converted = true;
      withTime = true;
      endsLine = true;
      fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (fd.get() < 0) {
        *error = Failed(path);
        return false;
      }
    }
  }
  std::string text;
  if (fresh) text = std::string(kReplayHeaderWithTime) + "\n";
  if (!endsLine) text += "\n";
  for (const ReplayRecord& r : records)
    text += FormatReplayLine(r, withTime) + "\n";
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.Close()) {
    *error = Failed(path);
    return false;
  }
  return true;
}

}  // namespace fmcorr
