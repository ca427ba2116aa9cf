/*
 * Reads a regular file line by line, dropping a leading UTF-8 byte order mark and the carriage
 * return of a CRLF ending. A successful open arms the mark check for the first getline. A failure
 * stays in fail_ until close, which open calls before anything else.
 */
#include "fmhost/utf8_ifstream.h"

#include <sys/stat.h>

UTF8_ifstream::UTF8_ifstream() : fail_(false), at_start_(false) {}

UTF8_ifstream::~UTF8_ifstream() { close(); }

bool UTF8_ifstream::open(const std::string& path, OpenMode mode,
                         ShareMode share) {
  (void)share;  // no lock is ever taken; others keep full access
  close();
  struct stat st;
  if (mode != kRead || path.empty() || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    fail_ = true;
    return false;
  }
  in_.open(path, std::ios::in | std::ios::binary);
  if (!in_.is_open()) {
    fail_ = true;
    return false;
  }
  at_start_ = true;
  return true;
}

bool UTF8_ifstream::is_open() const { return in_.is_open(); }

bool UTF8_ifstream::eof() {
  if (!in_.is_open()) return false;
  if (in_.eof()) return true;
  if (!in_.good()) return false;  // a read error: fail() reports it
  // Peeking finds the end before a read is tried, so a file ending in a newline yields no extra
  // empty line.
  const int c = in_.peek();
  if (in_.bad()) {
    fail_ = true;
    return false;
  }
  return c == std::char_traits<char>::eof();
}

bool UTF8_ifstream::getline(std::string& line) {
  line.clear();
  if (!in_.is_open() || fail_ || eof()) {
    fail_ = true;
    return false;
  }
  std::getline(in_, line);
  if (in_.bad() || (in_.fail() && !in_.eof())) {
    fail_ = true;
    line.clear();
    return false;
  }
  if (at_start_) {
    at_start_ = false;
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void UTF8_ifstream::close() {
  if (in_.is_open()) in_.close();
  // Clears eof and error bits too, so the stream can be opened again.
  in_.clear();
  fail_ = false;
  at_start_ = false;
}
