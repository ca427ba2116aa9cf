// Test support: TCP on the loopback interface, as a test's peer of a server
// or a client: connect, send everything, read with a bound. Every call
// works on the descriptor it is given, which the caller owns and closes;
// none keeps state, so threads may use them on descriptors of their own.
#ifndef FMCC_TESTS_SUPPORT_LOOPBACK_H_
#define FMCC_TESTS_SUPPORT_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace fmcc_test {

// A connection to 127.0.0.1:`port`, or -1.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on a free port of 127.0.0.1 with `backlog`, its port
// in `*port`; -1 when there is none.
inline int ListenLoopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends all of `s` (never raising SIGPIPE); false when the peer is gone.
inline bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What arrives until the peer closes, `until` (when not empty) has been
// read, or `limit` passes.
inline std::string ReadUntil(int fd, const std::string& until,
                             std::chrono::seconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// What arrives until the peer closes or `limit` passes.
inline std::string ReadToEnd(int fd, std::chrono::seconds limit) {
  return ReadUntil(fd, "", limit);
}

// One connection to 127.0.0.1:`port`: sends all of `sent`, closes its
// sending side and keeps in `answer` what arrives until the peer closes or
// `limit` passes. False when no connection is made or the peer stops
// taking what is sent (`answer` then holds what came before).
inline bool Exchange(int port, const std::string& sent,
                     std::chrono::seconds limit, std::string* answer) {
  answer->clear();
  const int fd = Connect(port);
  if (fd < 0) return false;
  const bool all = SendAll(fd, sent);
  shutdown(fd, SHUT_WR);
  *answer = ReadToEnd(fd, limit);
  close(fd);
  return all;
}

// True once the peer has closed `fd` (end of stream or reset, after
// whatever it sent, which is dropped); false when it is still open at
// `end`.
inline bool ClosedByPeer(int fd, std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    if (read(fd, buf, sizeof(buf)) <= 0) return true;
  }
  return false;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_LOOPBACK_H_
