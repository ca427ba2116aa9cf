// fmcorr feed against a three-node JetStream cluster: every record lands
// once, in the partition of its location's hash, in file order within the
// partition; a second feed of the same file is answered with duplicates; a
// node stopped in the middle of a feed, or a cluster without a quorum,
// loses nothing; bad lines are reported (bad arguments and absent servers:
// fmcorr_feed_args_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_partition.h"
#include "replay_csv.h"
#include "support/child_process.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/nats_cluster.h"
#include "support/stream_messages.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using fmcc_test::NatsCluster;
using fmcc_test::Result;
using fmcc_test::RunFmcorr;

constexpr int kPartitions = 12;

// `n` records over 37 sources, of which some locations hold commas and
// quotes, every third without a time.
std::vector<fmcorr::ReplayRecord> Records(int n) {
  std::vector<fmcorr::ReplayRecord> out;
  for (int i = 0; i < n; ++i) {
    fmcorr::ReplayRecord r;
    r.kind = 1;
    r.csn = i + 1;
    r.groupId = 1;
    r.alarmId = 100 + i % 5;
    r.neType = 7;
    r.severity = 1 + i % 4;
    const int source = (i * 7) % 37;
    r.location = source % 3 == 0
                     ? "Frame=" + std::to_string(source) + ", Slot=2"
                 : source % 3 == 1 ? "NE \"" + std::to_string(source) + "\""
                                   : "ne-" + std::to_string(source);
    r.hasTime = i % 3 != 0;
    r.timeMs = 1798185600000LL + i;
    out.push_back(r);
  }
  return out;
}

// Writes all of `s` to the pipe `fd`; false when the reader is gone.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file text of `records` with the time column; `badAt` (a record's
// index, or -1) puts a malformed line before that record. `lines` gets the
// line number of every record.
std::string FileText(const std::vector<fmcorr::ReplayRecord>& records,
                     int badAt, std::vector<long>* lines) {
  std::string text = std::string(fmcorr::kReplayHeaderWithTime) + "\n";
  long line = 1;
  lines->clear();
  for (size_t i = 0; i < records.size(); ++i) {
    if (static_cast<int>(i) == badAt) {
      text += "1,2,3,not a record\n";
      ++line;
    }
    text += fmcorr::FormatReplayLine(records[i], true) + "\n";
    lines->push_back(++line);
  }
  return text;
}

class FeedClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fmcc_test::HaveNatsServer()) return;
    cluster_ = new NatsCluster;
    std::string error;
    if (!cluster_->Start(3, &error)) startError_ = error;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "nats-server not installed";
    ASSERT_TRUE(startError_.empty()) << startError_;
    ASSERT_TRUE(dir_.ok());
  }
  // Every test's stream takes the subjects fm.alarms.*, which two streams
  // cannot share: it goes at the test's end.
  void TearDown() override {
    if (cluster_ != nullptr && !stream_.empty()) {
      EXPECT_TRUE(fmcc_test::DeleteStream(cluster_->Urls(), stream_));
    }
  }

  Result Feed(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--json", "feed"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunFmcorr(FMCORR_BIN, {}, args);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // The stream holds every record once, with its line's id and headers, in
  // the partition of its location's hash and, within each partition, in
  // file order.
  void ExpectStreamHolds(const std::string& stream, const std::string& feed,
                         const std::vector<fmcorr::ReplayRecord>& records,
                         const std::vector<long>& lines) {
    std::vector<fmcc_test::StreamMessage> got;
    std::string error;
    ASSERT_TRUE(fmcc_test::ReadStream(cluster_->Urls(), stream, &got, &error))
        << error;
    ASSERT_EQ(got.size(), records.size());
    std::map<long, size_t> index;  // line -> record
    for (size_t i = 0; i < lines.size(); ++i) index[lines[i]] = i;
    std::set<long> seen;
    std::map<std::string, long> lastLine;  // subject -> line
    for (const auto& m : got) {
      const long line = std::stol(m.line);
      ASSERT_TRUE(index.count(line)) << "line " << line;
      EXPECT_TRUE(seen.insert(line).second) << "line " << line << " twice";
      const fmcorr::ReplayRecord& r = records[index[line]];
      EXPECT_EQ(m.feed, feed);
      EXPECT_EQ(m.msgId, feed + ":" + std::to_string(line));
      EXPECT_EQ(m.subject, "fm.alarms." + std::to_string(fmcorr::AlarmPartition(
                                              r.location, kPartitions)));
      fmcorr::ReplayRecord body;
      ASSERT_TRUE(fmcorr::ParseReplayLine(m.body, true, &body, &error))
          << m.body << ": " << error;
      EXPECT_EQ(body, r) << m.body;
      EXPECT_GT(line, lastLine[m.subject]) << m.subject;
      lastLine[m.subject] = line;
    }
    EXPECT_GT(lastLine.size(), 1u);  // the sources spread over partitions
  }

  static NatsCluster* cluster_;
  static std::string startError_;
  std::string stream_;  // the test's stream, deleted at its end
  fmcc_test::TempDir dir_{"fmcc-feed-"};
};

NatsCluster* FeedClusterTest::cluster_ = nullptr;
std::string FeedClusterTest::startError_;

TEST_F(FeedClusterTest, EveryRecordOnceInItsPartitionInFileOrder) {
  stream_ = "S1";
  const auto records = Records(400);
  std::vector<long> lines;
  const std::string file = WriteFile("a.csv", FileText(records, 150, &lines));
  const Result r =
      Feed({file, "--nats", cluster_->Urls(), "--stream", "S1", "--name", "a"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "read"), 400) << r.out;
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "acknowledged"), 400);
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "duplicates"), 0);
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "not_acknowledged"), 0);
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "partitions"), kPartitions);
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "replicas"), 3);
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "refused"), 1);
  // The malformed line is named by its number (the header is line 1).
  EXPECT_NE(r.out.find("\"line 152: "), std::string::npos) << r.out;
  ExpectStreamHolds("S1", "a", records, lines);
}

TEST_F(FeedClusterTest, SameFileAgainIsDuplicatesNotNewMessages) {
  stream_ = "S2";
  const auto records = Records(200);
  std::vector<long> lines;
  const std::string file = WriteFile("b.csv", FileText(records, -1, &lines));
  const std::vector<std::string> args = {
      file, "--nats", cluster_->Urls(), "--stream", "S2", "--name", "b"};
  const Result first = Feed(args);
  ASSERT_EQ(first.rc, 0) << first.err;
  EXPECT_EQ(fmcc_test::JsonInt(first.out, "duplicates"), 0);
  const Result second = Feed(args);
  ASSERT_EQ(second.rc, 0) << second.err;
  EXPECT_EQ(fmcc_test::JsonInt(second.out, "acknowledged"), 200);
  EXPECT_EQ(fmcc_test::JsonInt(second.out, "duplicates"), 200);
  ExpectStreamHolds("S2", "b", records, lines);

  // A partition count other than the stream's is refused, not used.
  std::vector<std::string> other = args;
  other.insert(other.end(), {"--partitions", "4"});
  const Result refused = Feed(other);
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("has 12 partitions, not 4"), std::string::npos)
      << refused.err;
}

TEST_F(FeedClusterTest, NodeStoppedDuringTheFeedLosesNothing) {
  stream_ = "S3";
  ::signal(SIGPIPE, SIG_IGN);
  const auto records = Records(2000);
  std::vector<long> lines;
  const std::string text = FileText(records, -1, &lines);
  // The first half goes in before the stream's leader is stopped, the rest
  // after: the feed is in the middle of its input when the node goes.
  size_t half = 0;
  for (int i = 0; i < 1001; ++i) half = text.find('\n', half) + 1;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  fmcc_test::ChildOptions o;
  o.args = {FMCORR_BIN, "feed", "-",      "--nats", cluster_->Urls(),
            "--stream", "S3",   "--name", "c"};
  o.unsetEnv = {"FMCC_CONFIG"};
  o.stdinFd = fds[0];
  fmcc_test::ChildProcess feed;
  std::string error;
  ASSERT_TRUE(feed.Start(o, &error)) << error;
  ::close(fds[0]);
  const int in = fds[1];
  ASSERT_TRUE(WriteAll(in, text.substr(0, half)));
  ASSERT_TRUE(fmcc_test::WaitFor(
      [&] {
        return fmcc_test::StreamMessageCount(cluster_->Urls(), "S3") == 1000;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  const std::string leader = fmcc_test::StreamLeader(cluster_->Urls(), "S3");
  ASSERT_EQ(leader.size(), 2u) << leader;
  const int stopped = leader[1] - '0';
  cluster_->Stop(stopped);
  const bool sent = WriteAll(in, text.substr(half));
  ::close(in);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(feed.Wait(std::chrono::seconds(120)));
  EXPECT_EQ(feed.exitCode(), 0);
  ExpectStreamHolds("S3", "c", records, lines);
  ASSERT_TRUE(cluster_->Restart(stopped, &error)) << error;
}

TEST_F(FeedClusterTest, StreamWithoutQuorumIsWaitedForNotDropped) {
  stream_ = "S5";
  ::signal(SIGPIPE, SIG_IGN);
  // The stream exists (a feed of no records makes it) before two of its
  // three nodes stop: then it has no leader and answers no publish.
  const std::string empty =
      WriteFile("empty.csv", std::string(fmcorr::kReplayHeaderWithTime) + "\n");
  ASSERT_EQ(Feed({empty, "--nats", cluster_->Urls(), "--stream", "S5"}).rc, 0);
  cluster_->Stop(1);
  cluster_->Stop(2);
  const auto records = Records(50);
  std::vector<long> lines;
  const std::string file = WriteFile("e.csv", FileText(records, -1, &lines));
  fmcc_test::ChildOptions o;
  o.args = {FMCORR_BIN,       "--json",   "feed", file,     "--nats",
            cluster_->Url(0), "--stream", "S5",   "--name", "e"};
  o.unsetEnv = {"FMCC_CONFIG"};
  fmcc_test::TempDir out("fmcc-feed-out-");
  ASSERT_TRUE(out.ok());
  const int outFd =
      ::open((out / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  o.stdoutFd = outFd;
  fmcc_test::ChildProcess feed;
  std::string error;
  ASSERT_TRUE(feed.Start(o, &error)) << error;
  ::close(outFd);
  // Longer than a publish waits for its answer (5 s): the feed waits for
  // the stream (or has sent and is sending again) meanwhile, and has not
  // given up.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(feed.Running());
  ASSERT_TRUE(cluster_->Restart(1, &error)) << error;
  ASSERT_TRUE(cluster_->Restart(2, &error)) << error;
  ASSERT_TRUE(feed.Wait(std::chrono::seconds(120)));
  EXPECT_EQ(feed.exitCode(), 0);
  std::ifstream in(out / "out");
  const std::string json((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(fmcc_test::JsonInt(json, "acknowledged"), 50) << json;
  ExpectStreamHolds("S5", "e", records, lines);
}

// A stream that does not come back within --retry-seconds: every record
// is reported, by its line, and the feed fails; none is dropped unsaid.
TEST_F(FeedClusterTest, RecordsNeverAcknowledgedAreReported) {
  stream_ = "S6";
  const std::string empty = WriteFile(
      "empty6.csv", std::string(fmcorr::kReplayHeaderWithTime) + "\n");
  ASSERT_EQ(Feed({empty, "--nats", cluster_->Urls(), "--stream", "S6"}).rc, 0);
  cluster_->Stop(1);
  cluster_->Stop(2);
  const auto records = Records(5);
  std::vector<long> lines;
  const std::string file = WriteFile("f.csv", FileText(records, -1, &lines));
  const Result r = Feed({file, "--nats", cluster_->Url(0), "--stream", "S6",
                         "--retry-seconds", "2"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "acknowledged"), 0) << r.out;
  EXPECT_EQ(fmcc_test::JsonInt(r.out, "not_acknowledged"), 5) << r.out;
  for (long line : lines)
    EXPECT_NE(r.out.find("\"line " + std::to_string(line) + ": "),
              std::string::npos)
        << line << "\n"
        << r.out;
  std::string error;
  ASSERT_TRUE(cluster_->Restart(1, &error)) << error;
  ASSERT_TRUE(cluster_->Restart(2, &error)) << error;
  // Back: a feed waits for the stream to answer, so that it can go.
  EXPECT_EQ(Feed({empty, "--nats", cluster_->Urls(), "--stream", "S6"}).rc, 0);
}

TEST_F(FeedClusterTest, FileWithoutTheHeaderIsRefused) {
  stream_ = "S4";
  const std::string file = WriteFile("d.csv", "1,2,3\n");
  const Result r = Feed({file, "--nats", cluster_->Urls(), "--stream", "S4"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
  EXPECT_EQ(fmcc_test::StreamMessageCount(cluster_->Urls(), "S4"), 0);
}

}  // namespace
