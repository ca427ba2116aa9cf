// The alarm port in-process: real loopback sockets, the listener driven as
// the pipeline drives it (Next() until kEnd).
#include "alarm_listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace {

using fmcorr::AlarmListener;
using fmcorr::RecordSource;
using fmcorr::ReplayRecord;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDeadline{30};

int Connect(int port) {
  const int fd = fmcc_test::Connect(port);
  EXPECT_GE(fd, 0) << "no connection to port " << port;
  return fd;
}

void SendAll(int fd, const std::string& s) {
  ASSERT_TRUE(fmcc_test::SendAll(fd, s));
}

// Everything until the listener closes the connection (bounded).
std::string ReadToEnd(int fd) { return fmcc_test::ReadToEnd(fd, kDeadline); }

// One connection: all of `sent`, then the answer until the listener closes
// (bounded).
bool Exchange(int port, const std::string& sent, std::string* answer) {
  return fmcc_test::Exchange(port, sent, kDeadline, answer);
}

std::string Line(long csn, const std::string& location = "L") {
  return "1," + std::to_string(csn) + ",2,3,4,1,0,0,0," + location + "\n";
}

const char kHeader[] =
    "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
    "ack_utc_time,location";

// Calls Next until kEnd; every other status but kRecord and kIdle fails.
std::vector<ReplayRecord> ReadAll(AlarmListener& l) {
  std::vector<ReplayRecord> out;
  ReplayRecord r;
  int64_t due = 0;
  std::string error;
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    const RecordSource::Status st = l.Next(&r, &due, &error);
    if (st == RecordSource::kEnd) return out;
    EXPECT_TRUE(st == RecordSource::kRecord || st == RecordSource::kIdle)
        << st << " " << error;
    if (st == RecordSource::kRecord) out.push_back(r);
  }
  ADD_FAILURE() << "no end";
  return out;
}

// The pipeline's side on a thread of its own.
class Reader {
 public:
  explicit Reader(AlarmListener& l)
      : l_(l), t_([this] { got_ = ReadAll(l_); }) {}
  std::vector<ReplayRecord> Stop() {
    l_.RequestStop();
    t_.join();
    return got_;
  }

 private:
  AlarmListener& l_;
  std::vector<ReplayRecord> got_;
  std::thread t_;
};

std::vector<long> Csns(const std::vector<ReplayRecord>& rs) {
  std::vector<long> out;
  for (const auto& r : rs) out.push_back(r.csn);
  return out;
}

AlarmListener::Options Loopback(int maxConnections = 8) {
  AlarmListener::Options o;
  o.maxLine = 1000;
  o.maxConnections = maxConnections;
  return o;
}

TEST(AlarmListener, TakesRecordLinesAndAnswersTheOthers) {
  const std::string tooLong(1001, '1');
  struct Case {
    const char* name;
    std::string sent;  // the client then closes its side
    std::vector<long> csns;
    std::string answer;
  } cases[] = {
      {"header first",
       std::string(kHeader) + "\n" + Line(1) + Line(2),
       {1, 2},
       ""},
      {"no header", Line(1) + Line(2), {1, 2}, ""},
      {"CRLF and empty lines",
       Line(1) + "\r\n\n" + "1,2,2,3,4,1,0,0,0,L\r\n",
       {1, 2},
       ""},
      {"last line without its end",
       Line(1) + "1,2,2,3,4,1,0,0,0,L",
       {1, 2},
       ""},
      {"malformed line dropped",
       Line(1) + "1,x\n" + Line(3),
       {1, 3},
       "ERR 2 expected 10 fields, found 2\n"},
      {"kind the format does not have",
       Line(1) + "5,2,2,3,4,1,0,0,0,L\n" + Line(3),
       {1, 3},
       "ERR 2 field kind: '5' is not a record kind"},
      {"header after a record",
       Line(1) + kHeader + "\n" + Line(3),
       {1, 3},
       "ERR 2 "},
      {"line over the limit read past",
       Line(1) + tooLong + "\n" + Line(3),
       {1, 3},
       "ERR 2 longer than 1000 bytes\n"},
      {"last line over the limit",
       Line(1) + tooLong,
       {1},
       "ERR 2 longer than 1000 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmListener l;
    std::string error;
    ASSERT_TRUE(l.Listen(Loopback(), &error)) << error;
    Reader reader(l);
    std::string answer;
    EXPECT_TRUE(Exchange(l.port(), c.sent, &answer));
    const std::vector<ReplayRecord> got = reader.Stop();
    EXPECT_EQ(Csns(got), c.csns);
    EXPECT_EQ(answer.compare(0, c.answer.size(), c.answer), 0) << answer;
    EXPECT_EQ(answer.empty(), c.answer.empty()) << answer;
    EXPECT_EQ(l.refusedLines(), c.answer.empty() ? 0 : 1);
  }
}

// Each connection's first line may be either header, or a record: the
// header sets the form of that connection's lines.
TEST(AlarmListener, RecordFieldsArriveAsSent) {
  AlarmListener l;
  std::string error;
  ASSERT_TRUE(l.Listen(Loopback(), &error)) << error;
  Reader reader(l);
  const std::string line = "20,-7,12,1007,3,4,1,0,1700000000,Frame=1, Slot=2";
  const std::string sent[] = {
      line + "\n",
      std::string(kHeader) + "\n" + line + "\n",
      std::string(kHeader) + ",time\n" + line + ",2026-12-25T08:00:00.250Z\n",
      std::string(kHeader) + ",time\n" + line + ",\n",
  };
  for (const std::string& text : sent) {
    std::string answer;
    EXPECT_TRUE(Exchange(l.port(), text, &answer));
    EXPECT_EQ(answer, "") << text;
  }
  const std::vector<ReplayRecord> got = reader.Stop();
  ASSERT_EQ(got.size(), 4u);
  ReplayRecord want;
  want.kind = 20;
  want.csn = -7;
  want.groupId = 12;
  want.alarmId = 1007;
  want.neType = 3;
  want.severity = 4;
  want.ackStatus = 1;
  want.clearStatus = 0;
  want.ackUtcTime = 1700000000;
  want.location = "Frame=1, Slot=2";
  EXPECT_TRUE(got[0] == want);
  EXPECT_TRUE(got[1] == want);
  EXPECT_TRUE(got[3] == want);
  want.hasTime = true;
  want.timeMs = 1798185600250;
  EXPECT_TRUE(got[2] == want);
}

// The stop comes before the listener has taken the connections or read a
// byte: what the clients sent in full lines is taken all the same.
TEST(AlarmListener, StopTakesWhatConnectedClientsHaveSent) {
  AlarmListener l;
  std::string error;
  ASSERT_TRUE(l.Listen(Loopback(), &error)) << error;
  const int a = Connect(l.port());
  const int b = Connect(l.port());
  std::string many;
  for (int i = 0; i < 300; ++i) many += Line(1000 + i);
  SendAll(a, many);
  SendAll(b, Line(1) + "1,2,2,3,4,1,0,0,0,unfinished");
  l.RequestStop();
  const std::vector<ReplayRecord> got = ReadAll(l);
  ASSERT_EQ(got.size(), 301u);
  long sum = 0;
  for (const auto& r : got) sum += r.csn;
  EXPECT_EQ(sum, 1 + 300 * 1000 + 299 * 300 / 2) << "a record missing";
  // The connections are closed.
  EXPECT_EQ(ReadToEnd(a), "");
  EXPECT_EQ(ReadToEnd(b), "");
  EXPECT_EQ(l.openConnections(), 0);
  close(a);
  close(b);
}

TEST(AlarmListener, ClientsBeyondTheBoundAreTurnedAway) {
  AlarmListener l;
  std::string error;
  ASSERT_TRUE(l.Listen(Loopback(2), &error)) << error;
  Reader reader(l);
  const int a = Connect(l.port());
  const int b = Connect(l.port());
  // Both are taken (their records go through).
  SendAll(a, Line(1));
  SendAll(b, Line(2));
  const auto end = Clock::now() + kDeadline;
  while (l.openConnections() < 2 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(l.openConnections(), 2);
  const int c = Connect(l.port());
  EXPECT_EQ(ReadToEnd(c), "ERR 0 too many connections\n");
  close(c);
  EXPECT_EQ(l.refusedConnections(), 1);
  // The two keep working.
  SendAll(a, Line(3));
  shutdown(a, SHUT_WR);
  shutdown(b, SHUT_WR);
  ReadToEnd(a);
  ReadToEnd(b);
  close(a);
  close(b);
  EXPECT_EQ(reader.Stop().size(), 3u);
}

// True once the listener has closed `fd` (end of stream); false when it
// is still open at the deadline.
bool ClosedByListener(int fd) {
  return fmcc_test::ClosedByPeer(fd, Clock::now() + kDeadline);
}

// Idle peers holding every place are closed after the idle time, and a
// new sender gets in.
TEST(AlarmListener, IdleClientsAreClosedSoOthersGetIn) {
  AlarmListener l;
  std::string error;
  AlarmListener::Options o = Loopback(2);
  o.idleSeconds = 1;
  ASSERT_TRUE(l.Listen(o, &error)) << error;
  Reader reader(l);
  const int a = Connect(l.port());
  const int b = Connect(l.port());
  EXPECT_TRUE(ClosedByListener(a));
  EXPECT_TRUE(ClosedByListener(b));
  EXPECT_EQ(l.idleClosed(), 2);
  std::string answer;
  EXPECT_TRUE(Exchange(l.port(), Line(7), &answer));
  EXPECT_EQ(answer, "");
  close(a);
  close(b);
  EXPECT_EQ(Csns(reader.Stop()), std::vector<long>{7});
}

// Out of descriptors, accept fails: the listener says so once, keeps
// serving the connections it has, and takes the waiting client once
// descriptors are free again.
TEST(AlarmListener, AcceptFailuresPauseAcceptingAndAreToldOnce) {
  std::mutex mu;
  std::vector<std::string> events;
  AlarmListener l;
  std::string error;
  AlarmListener::Options o = Loopback();
  o.onEvent = [&](const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  };
  ASSERT_TRUE(l.Listen(o, &error)) << error;
  Reader reader(l);
  const int a = Connect(l.port());
  const auto end = Clock::now() + kDeadline;
  while (l.openConnections() < 1 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(l.openConnections(), 1);

  // The client's socket exists before the limit leaves no descriptor free.
  const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(b, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(l.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected =
      connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (l.acceptErrors() < 3 && Clock::now() < end) {
    // The connection it has is served meanwhile.
    SendAll(a, Line(100 + l.acceptErrors()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long failed = l.acceptErrors();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_GE(failed, 3);
  while (l.openConnections() < 2 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(l.openConnections(), 2);
  SendAll(b, Line(1));
  for (int fd : {a, b}) {
    shutdown(fd, SHUT_WR);
    ReadToEnd(fd);
    close(fd);
  }
  const std::vector<ReplayRecord> got = reader.Stop();
  const std::vector<long> csns = Csns(got);
  EXPECT_GE(csns.size(), 2u);
  EXPECT_NE(std::find(csns.begin(), csns.end(), 1), csns.end())
      << "the waiting client's record";
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("cannot accept alarm connections (Too many open "
                           "files)"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[1].find("accepting alarm connections again"),
            std::string::npos)
      << events[1];
}

TEST(AlarmListener, ListenRefusesWhatItCannotBind) {
  AlarmListener taken;
  std::string error;
  ASSERT_TRUE(taken.Listen(Loopback(), &error)) << error;
  struct Case {
    std::string host;
    int port;
    const char* says;
  } cases[] = {
      {"localhost", 0, "not an IPv4 address"},
      {"127.0.0.1", taken.port(), "cannot listen for alarms on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    AlarmListener l;
    AlarmListener::Options o = Loopback();
    o.host = c.host;
    o.port = c.port;
    error.clear();
    EXPECT_FALSE(l.Listen(o, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// The acknowledged mode: the pipeline's side records each record's origin
// and the test says when records are done, as the output stage would.
class AckReader {
 public:
  explicit AckReader(AlarmListener& l) : l_(l), t_([this] { Run(); }) {}
  ~AckReader() {
    if (t_.joinable()) Stop();
  }
  void Stop() {
    l_.RequestStop();
    t_.join();
  }
  // Waits until `n` records have been taken; their origins, in order.
  std::vector<fmcorr::RecordOrigin> Taken(size_t n) {
    const auto end = Clock::now() + kDeadline;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (origins_.size() >= n || Clock::now() >= end) return origins_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void Run() {
    ReplayRecord r;
    int64_t due = 0;
    std::string error;
    for (;;) {
      const RecordSource::Status st = l_.Next(&r, &due, &error);
      if (st == RecordSource::kEnd) return;
      if (st != RecordSource::kRecord) continue;
      std::lock_guard<std::mutex> lock(mu_);
      origins_.push_back(l_.LastOrigin());
    }
  }
  AlarmListener& l_;
  std::mutex mu_;
  std::vector<fmcorr::RecordOrigin> origins_;
  std::thread t_;
};

// Reads until `until` has arrived (or the deadline).
std::string ReadUntil(int fd, const std::string& until) {
  return fmcc_test::ReadUntil(fd, until, kDeadline);
}

// With an OK after every line done, the OKs show that a line is
// acknowledged only once every line before it is done, whatever order the
// records are done in; refused lines, blank lines and the header count as
// done at once; after the client's half-close a cut last line is refused
// and the last OK comes once everything is done.
TEST(AlarmListener, AcknowledgesALineOnceEveryLineUpToItIsDone) {
  AlarmListener l;
  std::string error;
  AlarmListener::Options o = Loopback();
  o.ackEvery = 1;
  o.ackMs = 600000;  // never by time here
  ASSERT_TRUE(l.Listen(o, &error)) << error;
  AckReader reader(l);
  const int fd = Connect(l.port());
  // Stream lines: 1 header, 2 A, 3 refused, 4 B, 5 C, 6 D.
  SendAll(fd, "ACK feed-1\n" + std::string(kHeader) + "\n" + Line(2) + "1,x\n" +
                  Line(4) + Line(5) + Line(6));
  const std::vector<fmcorr::RecordOrigin> got = reader.Taken(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<long> lines;
  for (const auto& r : got) {
    lines.push_back(r.line);
    ASSERT_TRUE(r.stream);
    EXPECT_EQ(*r.stream, "feed-1");
    EXPECT_EQ(r.conn, got[0].conn);
    EXPECT_NE(r.conn, 0u);
  }
  EXPECT_EQ(lines, (std::vector<long>{2, 4, 5, 6}));
  auto done = [&](size_t i) { l.Done({got[i]}); };
  done(2);  // line 5: lines 2 and 4 are not done
  done(0);  // line 2: through 3
  std::string answers = ReadUntil(fd, "OK 3\n");
  done(1);  // line 4: through 5
  answers += ReadUntil(fd, "OK 5\n");
  EXPECT_EQ(answers, "OK 1\nERR 3 expected 10 fields, found 2\nOK 3\nOK 5\n");
  // Half-closed with a cut line 7: refused; the last OK waits for line 6.
  SendAll(fd, "1,9,2,3,4,1,0,0,0,L");
  shutdown(fd, SHUT_WR);
  answers = ReadUntil(fd, "no line end\n");
  EXPECT_EQ(answers, "ERR 7 no line end\n");
  done(3);
  EXPECT_EQ(ReadToEnd(fd), "OK 7\n");
  close(fd);
  EXPECT_EQ(l.refusedLines(), 2);
  EXPECT_EQ(l.ackConnections(), 1);
  reader.Stop();  // everything read is handed on before the end
  EXPECT_EQ(reader.Taken(0).size(), 4u) << "the cut line was taken";
}

// By default OKs are gathered: one after `ackMs` for what became done
// meanwhile; a resend names its first line, and its lines and refusals are
// numbered from there.
TEST(AlarmListener, AcknowledgesByTimeAndNumbersAResendFromItsFirstLine) {
  AlarmListener l;
  std::string error;
  AlarmListener::Options o = Loopback();
  o.ackEvery = 1000;
  o.ackMs = 50;
  ASSERT_TRUE(l.Listen(o, &error)) << error;
  AckReader reader(l);
  const int fd = Connect(l.port());
  SendAll(fd, "ACK feed-2 41\n" + Line(1) + Line(2) + "x\n");
  const std::vector<fmcorr::RecordOrigin> got = reader.Taken(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, 41);
  EXPECT_EQ(got[1].line, 42);
  EXPECT_EQ(ReadUntil(fd, "\n").rfind("ERR 43 ", 0), 0u);
  l.Done(got);
  EXPECT_EQ(ReadUntil(fd, "\n"), "OK 43\n");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "") << "a last OK again";
  close(fd);
  reader.Stop();
}

// A bad ACK line is answered and the connection closed; nothing it sent
// is taken.
TEST(AlarmListener, RefusesABadAckLineAndCloses) {
  struct Case {
    std::string first;
    const char* says;
  } cases[] = {
      {"ACK", "ERR 0 the first line of the acknowledged mode is"},
      {"ACK a 1 2", "ERR 0 the first line of the acknowledged mode is"},
      {"ACK " + std::string(129, 's'), "ERR 0 the stream name is longer"},
      {"ACK s\x01t", "ERR 0 the stream name holds a byte"},
      {"ACK s 0", "ERR 0 the first line is not a number"},
      {"ACK s -3", "ERR 0 the first line is not a number"},
      {"ACK s +3", "ERR 0 the first line is not a number"},
      {"ACK s 3x", "ERR 0 the first line is not a number"},
      {"ACK s 99999999999999999999", "ERR 0 the first line is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    AlarmListener l;
    std::string error;
    ASSERT_TRUE(l.Listen(Loopback(), &error)) << error;
    AckReader reader(l);
    const int fd = Connect(l.port());
    // The client does not close its side: the listener closes.
    SendAll(fd, c.first + "\n" + Line(1));
    const std::string answer = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(answer.rfind(c.says, 0), 0u) << answer;
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    reader.Stop();
    EXPECT_EQ(reader.Taken(0).size(), 0u);
    EXPECT_EQ(l.ackConnections(), 0);
  }
}

}  // namespace
