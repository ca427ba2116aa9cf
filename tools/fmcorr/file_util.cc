/*
 * Replaces a file through a temporary sibling and a rename, and reads a file whole into memory;
 * both return false with a text in `error` on failure.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fmcorr {

bool WriteFileAtomic(const std::string& path, const std::string& text,
                     unsigned mode, std::string* error) {
  // In the same directory, because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner alone; fchmod sets the wanted mode regardless of the
  // umask.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is repeated, and a short one continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave `path` naming data that never reached
  // the disk.
  if (ok) ok = fsync(fd) == 0;
  // Kept because close may overwrite errno.
  const int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = "cannot write " + path + ": " +
             std::strerror(savedErrno != 0 ? savedErrno : errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* text,
                   std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *text = ss.str();
  return true;
}

}  // namespace fmcorr
