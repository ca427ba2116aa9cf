// The host's text file input stream: reads a file line by line.
//
// The bytes of the file are handed out as they stand (UTF-8 text is the
// process code page), except that a UTF-8 byte-order mark at the start of the
// file is dropped and line ends ("\n", "\r\n") are removed.
//
// Not thread-safe: one stream belongs to one thread at a time.
#ifndef FMHOST_UTF8_IFSTREAM_H_
#define FMHOST_UTF8_IFSTREAM_H_

#include <fstream>
#include <string>

#include "fmhost/export.h"

class FMHOST_EXPORT UTF8_ifstream {
 public:
  // How the file is opened. Only reading is offered.
  enum OpenMode { kRead = 1 };
  // What other processes may do with the file while it is open. Opens on
  // this platform never lock a file, so others may always read and write it
  // meanwhile; the flag states that the caller relies on no more than that.
  enum ShareMode { kShareReadWrite = 1 };

  UTF8_ifstream();
  ~UTF8_ifstream();  // closes the file
  UTF8_ifstream(const UTF8_ifstream&) = delete;
  UTF8_ifstream& operator=(const UTF8_ifstream&) = delete;

  // Opens `path`. A path that does not name a readable regular file (an
  // empty name, a missing file, a directory) or a mode other than kRead
  // leaves the stream closed and in the fail state. Returns !fail().
  // Opening an open stream closes it first.
  bool open(const std::string& path, OpenMode mode = kRead,
            ShareMode share = kShareReadWrite);
  bool is_open() const;

  // True after a failed open, a read error, or a getline() past the end.
  bool fail() const { return fail_; }
  // True when the stream is open and every byte of the file has been read,
  // so that the next getline() returns false. An empty file is at its end
  // right after open().
  bool eof();

  // Reads the next line into `line` (replacing it), without its line end.
  // A last line without a line end is returned as it stands. Returns false,
  // and sets the fail state, when no line is left or the read fails.
  bool getline(std::string& line);

  // Closes the file; the fail state is cleared. Closing a closed stream does
  // nothing.
  void close();

 private:
  std::ifstream in_;
  bool fail_;
  bool at_start_;
};

#endif  // FMHOST_UTF8_IFSTREAM_H_
