/*
 * Checks a key offered by a remote caller against one kept in a key file, and creates that file.
 * CheckAccessKey asks the settings for the path, reads the key through ReadKeyFile and compares
 * with KeysEqual; nothing is cached here, so a new path or key counts from the next call.
 * SetUpKeyFile writes a random key to a temporary file and renames it into place.
 */
#include "fmhost/remote_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fmhost/setting.h"
#include "host_trace_text.h"

namespace Orvaremote {

const char kKeyFileSetting[] = "/orva/ifms/remote/KeyFile";

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxKeyFileBytes = 4096;

// clear() only resets the length, so the characters are overwritten first. A plain memset could be
// optimised away here; explicit_bzero is not.
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

std::string Errno() { return std::strerror(errno); }

// True only when all n bytes arrived. A short read continues where it stopped, EINTR retries, and
// end of file counts as failure.
bool ReadAll(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes fails too, so the loop cannot spin without progress.
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A fresh key as hex text, or empty when /dev/urandom cannot be read.
std::string FreshKey() {
  unsigned char raw[kKeyBytes];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  bool ok = ReadAll(fd, raw, sizeof raw);
  close(fd);
  std::string key;
  if (ok) {
    static const char digits[] = "0123456789abcdef";
    key.reserve(2 * kKeyBytes);
    // High nibble first: 0xa7 becomes "a7", so 32 bytes give 64 characters.
    for (unsigned char b : raw) {
      key.push_back(digits[b >> 4]);
      key.push_back(digits[b & 15]);
    }
  }
  // Runs after a failed read as well, which may have filled part of the buffer.
  explicit_bzero(raw, sizeof raw);
  return key;
}

}  // namespace

// Visits every position of the longer string and gathers the differences instead of stopping at
// the first, so that the time taken does not tell where a mismatch lies.
bool KeysEqual(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths count from the start; otherwise the 0 used as padding below would make "a"
  // equal to "a" followed by a NUL.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Returns 0 with the key, or 1 with `key` empty, since it is wiped before anything can fail.
int ReadKeyFile(const std::string& path, std::string& key) {
  Wipe(key);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmhost_internal::TraceText(
        5, "Orvaremote::ReadKeyFile: cannot open the key file " + path + ": " +
               Errno());
    return 1;
  }
  // At most 4096 bytes are looked at; anything after them is ignored.
  std::string text(kMaxKeyFileBytes, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t got = read(fd, &text[used], text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fmhost_internal::TraceText(
          5, "Orvaremote::ReadKeyFile: cannot read the key file " + path +
                 ": " + Errno());
      close(fd);
      Wipe(text);
      return 1;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  // The key is the first line, without trailing blanks.
  size_t end = 0;
  while (end < used && text[end] != '\n' && text[end] != '\r') ++end;
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // A blank first line fails even if later lines hold text.
  if (end == 0) {
    Wipe(text);
    fmhost_internal::TraceText(
        5, "Orvaremote::ReadKeyFile: the key file " + path + " holds no key");
    return 1;
  }
  key.assign(text, 0, end);
  Wipe(text);
  return 0;
}

// Without `replace`, a file that already yields a key is kept and counts as success.
int SetUpKeyFile(const std::string& path, bool replace) {
  if (!replace && access(path.c_str(), F_OK) == 0) {
    std::string existing;
    int rc = ReadKeyFile(path, existing);
    Wipe(existing);
    if (rc == 0) return 0;
    // An unreadable or empty file: fall through and replace it.
  }
  std::string key = FreshKey();
  if (key.empty()) {
    fmhost_internal::TraceText(
        5, "Orvaremote::SetUpKeyFile: cannot read /dev/urandom: " + Errno());
    return 1;
  }
  // Created in the same directory, so that the rename stays within one file system and readers see
  // either the old file or the complete new one.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) {
    Wipe(key);
    fmhost_internal::TraceText(
        5, "Orvaremote::SetUpKeyFile: cannot create a file beside " + path +
               ": " + Errno());
    return 1;
  }
  key.push_back('\n');
  // The mode is set before any key byte is written, and the data is synced before the rename gives
  // it the final name.
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            WriteAll(fd, key.data(), key.size()) && fsync(fd) == 0;
  Wipe(key);
  // Taken now, because close and unlink below may change errno.
  std::string error = ok ? std::string() : Errno();
  if (close(fd) != 0 && ok) {
    ok = false;
    error = Errno();
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = Errno();
  }
  if (!ok) {
    unlink(tmp.c_str());
    fmhost_internal::TraceText(
        5, "Orvaremote::SetUpKeyFile: cannot write the key file " + path +
               ": " + error);
    return 1;
  }
  return 0;
}

bool CheckAccessKey(const std::string& offered) {
  std::string path;
  if (OrvaSetting::Setting::instance()->getParamValue(kKeyFileSetting, path) !=
          0 ||
      path.empty()) {
    fmhost_internal::TraceText(
        5, std::string("Orvaremote::CheckAccessKey: no key file configured (") +
               kKeyFileSetting + "); every remote call is refused");
    return false;
  }
  std::string key;
  // ReadKeyFile never succeeds with an empty key, so an empty offer cannot match.
  if (ReadKeyFile(path, key) != 0) return false;
  bool equal = KeysEqual(offered, key);
  Wipe(key);
  return equal;
}

}  // namespace Orvaremote
