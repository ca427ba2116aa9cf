// Test support: the metrics of a running server, scraped over loopback and
// read in their text form.
#ifndef FMCC_TESTS_SUPPORT_METRICS_TEXT_H_
#define FMCC_TESTS_SUPPORT_METRICS_TEXT_H_

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/loopback.h"

namespace fmcc_test {

// The value of the sample `name` (labels included, as written) in a
// metrics text, or -1 when it is not there.
inline double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + " ") == 0)
      return std::strtod(line.c_str() + name.size() + 1, nullptr);
  return -1;
}

// The whole answer (head and body) to an HTTP/1.0 GET of `path` on
// 127.0.0.1:`port`, read until the server closes or `limit` passes; empty
// when no connection is made.
inline std::string HttpGet(int port, const std::string& path,
                           std::chrono::seconds limit) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string r = ReadToEnd(fd, limit);
  close(fd);
  return r;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_METRICS_TEXT_H_
