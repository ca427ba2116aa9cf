// The client side of the alarm port's acknowledged mode (alarm_listener.h):
// sends a file of the replay format to a running `fmcorr serve` as one
// stream and makes sure every line of it is acknowledged.
//
// The file's lines are the stream's lines, numbered from 1 (a last line
// without its line end is sent with one). The sender connects, sends
// "ACK <stream> <first>" and the lines from <first> on while it reads the
// answers; "OK <n>" moves the acknowledged mark, "ERR <n> <why>" is kept
// as a refused line. When the connection is lost before everything is
// acknowledged (the server stopped, was killed, or closed it), it connects
// again, 100 ms later at first and up to 2 s between tries, and sends from
// the line after the last OK; the server passes over what it had stored
// already. When the file begins with a header that such a resend would
// leave out, the resend from line N is "ACK <stream> N-1", the header (as
// line N-1, acknowledged already) and the lines from N on, so that the
// server reads them in the header's form (with the time column or
// without). It gives up once `retrySeconds` pass without the mark moving.
//
// Memory stays bounded whatever the file: it is read in chunks while the
// socket takes them. Not thread-safe; one call runs on the caller's thread.
#ifndef FMCORR_ACK_SENDER_H_
#define FMCORR_ACK_SENDER_H_

#include <functional>
#include <string>
#include <vector>

namespace fmcorr {

struct AckSendOptions {
  std::string host;  // a name or an IPv4 address
  int port = 0;
  std::string file;
  // The stream name (1 to 128 printable bytes without blanks); empty: the
  // file's name and a hash of its content (DefaultStreamName).
  std::string stream;
  int retrySeconds = 60;
  // Told of each reconnection (on the caller's thread); may be empty.
  std::function<void(const std::string&)> onEvent;
};

struct AckSendResult {
  std::string stream;
  long lines = 0;         // lines of the file
  long acknowledged = 0;  // the last OK: every line up to it is done
  long refused = 0;       // lines answered with ERR
  // The first refusals, "line N: why" (at most 50).
  std::vector<std::string> refusals;
  long sent = 0;        // lines sent, resends counted
  int connections = 0;  // connections made
  // Empty when every line is acknowledged; otherwise why not.
  std::string error;
};

// Sends the file; see above. `error` of the result says why it ended
// before every line was acknowledged.
AckSendResult SendAcknowledged(const AckSendOptions& options);

// The stream name of a file when none is given: its base name (bytes a
// stream name cannot hold replaced by '_', cut to 100 bytes), '-', and 16
// hex digits of a 64-bit FNV-1a hash of its content: the same file gets
// the same name, so a second send of it is passed over. Also counts the
// file's lines into `lines`. False with `error` when the file cannot be
// read.
bool DefaultStreamName(const std::string& file, std::string* name, long* lines,
                       std::string* error);

}  // namespace fmcorr

#endif  // FMCORR_ACK_SENDER_H_
