// The acknowledged sender against a server of the test's own on loopback:
// a resend after a lost connection starts at the line after the last OK,
// and sends the file's header again first (as the line before), so that
// the lines read in the header's form.
#include "ack_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "replay_csv.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace fmcorr {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDeadline{30};

// Takes one connection at a time: reads what the client sends until it
// closes its side, answers, and closes.
class OneShotServer {
 public:
  OneShotServer() : fd_(fmcc_test::ListenLoopback(4, &port_)) {
    EXPECT_GE(fd_, 0);
  }
  ~OneShotServer() { close(fd_); }
  int port() const { return port_; }

  // What the client sent on its next connection, answered with `answer`.
  std::string Serve(const std::string& answer) {
    const int c = accept(fd_, nullptr, nullptr);
    EXPECT_GE(c, 0);
    if (c < 0) return std::string();
    const std::string got = fmcc_test::ReadToEnd(c, kDeadline);
    EXPECT_EQ(send(c, answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));
    close(c);
    return got;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// Line `n` of a file: a record of csn n with the rest of the line `tail`.
std::string Rec(int n, const std::string& tail = "x,1798185600") {
  return "1," + std::to_string(n) + ",3,300,0,2,0,0,0," + tail + "\n";
}

TEST(AckSender, AResendSendsTheHeaderAgainAsTheLineBefore) {
  const std::string timeHeader = std::string(kReplayHeaderWithTime) + "\n";
  const std::string oldHeader = std::string(kReplayHeader) + "\n";
  struct Case {
    const char* name;
    std::string file;
    long lines;
    std::string resend;  // what the second connection sends
  } cases[] = {
      {"the time header",
       timeHeader + Rec(2, "a, b,1798185600") + Rec(3) + Rec(4, "d,") +
           Rec(5, "e,2026-12-25T08:00:00Z"),
       5,
       "ACK s 3\n" + timeHeader + Rec(4, "d,") +
           Rec(5, "e,2026-12-25T08:00:00Z")},
      {"the header without it, after a blank line",
       "\r\n" + oldHeader + Rec(3) + Rec(4) + Rec(5) + Rec(6), 6,
       "ACK s 3\n" + oldHeader + Rec(4) + Rec(5) + Rec(6)},
      {"no header", Rec(1) + Rec(2) + Rec(3) + Rec(4), 4, "ACK s 4\n" + Rec(4)},
  };
  const fmcc_test::TempDir tmp("fmcorr-ack-sender-");
  ASSERT_TRUE(tmp.ok());
  const fs::path file = tmp / "feed.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary) << c.file;
    OneShotServer server;
    std::string first, second;
    // The first connection takes everything and acknowledges 3 lines; the
    // second takes the rest and acknowledges it.
    std::thread t([&] {
      first = server.Serve("OK 3\n");
      second = server.Serve("OK " + std::to_string(c.lines) + "\n");
    });
    AckSendOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.file = file.string();
    o.stream = "s";
    o.retrySeconds = 20;
    const AckSendResult r = SendAcknowledged(o);
    t.join();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.acknowledged, c.lines);
    EXPECT_EQ(r.connections, 2);
    EXPECT_EQ(first, "ACK s 1\n" + c.file);
    EXPECT_EQ(second, c.resend);
  }
}

}  // namespace
}  // namespace fmcorr
