// The JetStream intake against a three-node cluster: every record once and
// in stream order per partition, acknowledged only over what is done; a
// takeover (by another intake, or by the same one after a drop) gets exactly
// what was not acknowledged, first and in order; a drain calls back once the
// done records are acknowledged; bodies that are not records are refused and
// acknowledged; a node stopped in the middle loses nothing.
#include "stream_intake.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_partition.h"
#include "jetstream.h"
#include "replay_csv.h"
#include "support/nats_cluster.h"
#include "support/stream_messages.h"
#include "support/wait_for.h"

namespace {

using fmcc_test::NatsCluster;
using fmcc_test::WaitFor;
using fmcorr::RecordSource;
using fmcorr::ReplayRecord;
using fmcorr::StreamIntake;
using std::chrono::seconds;

constexpr int kPartitions = 4;

ReplayRecord Record(int i) {
  ReplayRecord r;
  r.kind = 1;
  r.csn = i + 1;
  r.groupId = 1;
  r.alarmId = 100 + i % 5;
  r.neType = 7;
  r.severity = 1 + i % 4;
  r.location = "ne-" + std::to_string(i % 23);
  r.hasTime = i % 3 != 0;
  r.timeMs = 1798185600000LL + i;
  return r;
}

// A record of partition `p` (its location hashes there).
ReplayRecord RecordIn(int p, int i) {
  for (int k = i;; k += 1000) {
    ReplayRecord r = Record(i);
    r.location = "ne-" + std::to_string(k);
    if (fmcorr::AlarmPartition(r.location, kPartitions) == p) return r;
  }
}

// What a test published: the body and partition of every stream sequence.
struct Published {
  std::map<uint64_t, std::string> body;
  std::map<uint64_t, int> partition;
  // The sequences of partition p, ascending.
  std::vector<uint64_t> Of(int p) const {
    std::vector<uint64_t> out;
    for (const auto& [seq, q] : partition)
      if (q == p) out.push_back(seq);
    return out;
  }
};

// What the intake handed on, in order.
struct Taken {
  std::vector<fmcorr::RecordOrigin> origins;
  std::vector<ReplayRecord> records;
  std::vector<std::string> refused;
  std::vector<uint64_t> Of(int p) const {
    std::vector<uint64_t> out;
    for (const auto& o : origins)
      if (o.conn == fmcorr::kIntakeConn + static_cast<uint64_t>(p))
        out.push_back(static_cast<uint64_t>(o.line));
    return out;
  }
};

// Calls Next until `n` records and refusals more than `got` holds have come,
// or `limit` passed; false then. With `done` each record is reported done
// as it comes, as a pipeline that keeps up would.
bool TakeSome(StreamIntake& intake, size_t n, Taken* got,
              seconds limit = seconds(60), bool done = false) {
  const size_t want = got->origins.size() + got->refused.size() + n;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got->origins.size() + got->refused.size() < want) {
    if (std::chrono::steady_clock::now() > end) return false;
    ReplayRecord r;
    int64_t due = 0;
    std::string error;
    switch (intake.Next(&r, &due, &error)) {
      case RecordSource::kRecord:
        got->origins.push_back(intake.LastOrigin());
        got->records.push_back(r);
        if (done) intake.Done({got->origins.back()});
        break;
      case RecordSource::kRefused:
        got->refused.push_back(error);
        break;
      case RecordSource::kIdle:
        break;
      default:
        return false;
    }
  }
  return true;
}

class StreamIntakeTest : public ::testing::Test {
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
    stream_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    publisher_ = Connect([this](const fmcorr::PublishAck& a) {
      std::lock_guard<std::mutex> lk(mu_);
      acks_[a.msgId] = a;
    });
    ASSERT_NE(publisher_, nullptr);
    fmcorr::AlarmStreamInfo info;
    std::string error;
    ASSERT_TRUE(publisher_->EnsureAlarmStream(stream_, kPartitions, true, 3,
                                              true, &info, &error))
        << error;
  }
  // The streams of the tests share the subjects fm.alarms.*: each goes at
  // its test's end.
  void TearDown() override {
    if (publisher_ != nullptr) {
      publisher_.reset();
      EXPECT_TRUE(fmcc_test::DeleteStream(cluster_->Urls(), stream_));
    }
  }

  std::unique_ptr<fmcorr::JetStream> Connect(
      std::function<void(const fmcorr::PublishAck&)> onAck = nullptr) {
    fmcorr::JetStream::Options o;
    std::string error;
    EXPECT_TRUE(fmcorr::ParseNatsUrls(cluster_->Urls(), &o.urls, &error));
    o.onAck = std::move(onAck);
    o.maxReconnect = -1;
    auto js = fmcorr::JetStream::Connect(o, &error);
    EXPECT_NE(js, nullptr) << error;
    return js;
  }

  // Publishes (partition, body) pairs and waits for every acknowledgement.
  void Publish(const std::vector<std::pair<int, std::string>>& messages) {
    std::vector<std::string> ids;
    for (const auto& [p, body] : messages) {
      const std::string id = stream_ + ":" + std::to_string(nextId_++);
      std::string error;
      ASSERT_TRUE(publisher_->PublishAsync(fmcorr::AlarmSubject(p), body, id,
                                           {}, &error))
          << error;
      ids.push_back(id);
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lk(mu_);
          return std::all_of(ids.begin(), ids.end(), [&](const std::string& i) {
            return acks_.count(i) != 0;
          });
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      const fmcorr::PublishAck& a = acks_[ids[i]];
      ASSERT_TRUE(a.ok) << a.error;
      published_.body[a.sequence] = messages[i].second;
      published_.partition[a.sequence] = messages[i].first;
    }
  }
  // `n` records, each to the partition of its location.
  void PublishRecords(int first, int n) {
    std::vector<std::pair<int, std::string>> m;
    for (int i = first; i < first + n; ++i) {
      const ReplayRecord r = Record(i);
      m.emplace_back(fmcorr::AlarmPartition(r.location, kPartitions),
                     fmcorr::FormatReplayLine(r, true));
    }
    Publish(m);
  }
  void PublishTo(int p, int first, int n) {
    std::vector<std::pair<int, std::string>> m;
    for (int i = first; i < first + n; ++i)
      m.emplace_back(p, fmcorr::FormatReplayLine(RecordIn(p, i), true));
    Publish(m);
  }

  std::unique_ptr<StreamIntake> Open(fmcorr::JetStream& js,
                                     StreamIntake::Options o = {}) {
    o.stream = stream_;
    o.onEvent = [this](const std::string& e) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back(e);
    };
    auto intake = std::make_unique<StreamIntake>();
    std::string error;
    EXPECT_TRUE(intake->Open(js, o, &error)) << error;
    EXPECT_EQ(intake->partitions(), kPartitions);
    return intake;
  }

  // The ack floor (stream sequence) of partition p's consumer; -1 when it
  // cannot be read.
  long Floor(int p) {
    jsConsumerInfo* ci = nullptr;
    const std::string name = "fm-p" + std::to_string(p);
    if (js_GetConsumerInfo(&ci, publisher_->context(), stream_.c_str(),
                           name.c_str(), nullptr, nullptr) != NATS_OK)
      return -1;
    const long floor = static_cast<long>(ci->AckFloor.Stream);
    jsConsumerInfo_Destroy(ci);
    return floor;
  }
  bool FloorReaches(int p, uint64_t seq) {
    return WaitFor([&] { return Floor(p) == static_cast<long>(seq); },
                   std::chrono::seconds(30));
  }

  // Every record taken is the one published at its sequence.
  void ExpectBodies(const Taken& got) {
    ASSERT_EQ(got.origins.size(), got.records.size());
    for (size_t i = 0; i < got.origins.size(); ++i) {
      const uint64_t seq = static_cast<uint64_t>(got.origins[i].line);
      ASSERT_EQ(published_.body.count(seq), 1u) << seq;
      ASSERT_NE(got.origins[i].stream, nullptr);
      EXPECT_EQ(*got.origins[i].stream, "jetstream:" + stream_);
      EXPECT_EQ(fmcorr::FormatReplayLine(got.records[i], true),
                published_.body[seq])
          << seq;
      EXPECT_EQ(got.origins[i].conn,
                fmcorr::kIntakeConn +
                    static_cast<uint64_t>(published_.partition[seq]));
    }
  }

  static NatsCluster* cluster_;
  static std::string startError_;
  std::string stream_;
  std::unique_ptr<fmcorr::JetStream> publisher_;
  std::mutex mu_;
  std::map<std::string, fmcorr::PublishAck> acks_;  // by message id
  std::vector<std::string> events_;
  Published published_;
  int nextId_ = 1;
};

NatsCluster* StreamIntakeTest::cluster_ = nullptr;
std::string StreamIntakeTest::startError_;

TEST_F(StreamIntakeTest, EveryRecordOnceInStreamOrderAndDoneIsAcknowledged) {
  PublishRecords(0, 2000);
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  auto intake = Open(*js);
  for (int p = 0; p < kPartitions; ++p) intake->Consume(p);
  Taken got;
  ASSERT_TRUE(TakeSome(*intake, 2000, &got));
  EXPECT_EQ(intake->consumers(), kPartitions);
  for (int p = 0; p < kPartitions; ++p)
    EXPECT_EQ(got.Of(p), published_.Of(p)) << "partition " << p;
  ExpectBodies(got);
  EXPECT_EQ(intake->received(), 2000);
  EXPECT_EQ(intake->redelivered(), 0);
  // Reported out of order, in batches taken from both ends.
  std::vector<fmcorr::RecordOrigin> all = got.origins;
  while (!all.empty()) {
    const size_t k = std::min<size_t>(all.size(), 300);
    std::vector<fmcorr::RecordOrigin> batch(all.end() - k, all.end());
    std::reverse(batch.begin(), batch.end());
    intake->Done(batch);
    all.resize(all.size() - k);
  }
  for (int p = 0; p < kPartitions; ++p)
    EXPECT_TRUE(FloorReaches(p, published_.Of(p).back())) << "partition " << p;
  EXPECT_TRUE(WaitFor([&] { return intake->acknowledged() == 2000; },
                      std::chrono::seconds(10)));
}

TEST_F(StreamIntakeTest, FloorMovesOnlyOverTheDonePrefix) {
  PublishTo(1, 0, 10);
  const std::vector<uint64_t> seqs = published_.Of(1);
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  auto intake = Open(*js);
  intake->Consume(1);
  Taken got;
  ASSERT_TRUE(TakeSome(*intake, 10, &got));
  ASSERT_EQ(got.Of(1), seqs);
  // Records 3 and 4 are not done: the floor stops before them.
  std::vector<fmcorr::RecordOrigin> done(got.origins.begin(),
                                         got.origins.begin() + 3);
  done.insert(done.end(), got.origins.begin() + 5, got.origins.end());
  intake->Done(done);
  ASSERT_TRUE(FloorReaches(1, seqs[2]));
  EXPECT_TRUE(WaitFor([&] { return intake->acknowledged() == 3; },
                      std::chrono::seconds(10)));
  intake->Done({got.origins[4], got.origins[3]});
  EXPECT_TRUE(FloorReaches(1, seqs[9]));
  EXPECT_TRUE(WaitFor([&] { return intake->acknowledged() == 10; },
                      std::chrono::seconds(10)));
}

TEST_F(StreamIntakeTest, DrainCallsBackOnceTheDoneRecordsAreAcknowledged) {
  PublishTo(2, 0, 12);
  const std::vector<uint64_t> seqs = published_.Of(2);
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  auto intake = Open(*js);
  intake->Consume(2);
  Taken got;
  ASSERT_TRUE(TakeSome(*intake, 12, &got));
  std::atomic<int> calls{0};
  std::atomic<long> ackedAtCall{-1};
  intake->Drain(2, [&] {
    ackedAtCall = intake->acknowledged();
    ++calls;
  });
  intake->Done({got.origins.begin(), got.origins.begin() + 6});
  // Half is done: no call yet (the drain waits for every record).
  EXPECT_EQ(calls.load(), 0);
  intake->Done({got.origins.begin() + 6, got.origins.end()});
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }, seconds(30)));
  EXPECT_EQ(ackedAtCall.load(), 12);
  EXPECT_TRUE(FloorReaches(2, seqs.back()));
  EXPECT_EQ(intake->consumers(), 0);
  // Draining a partition not consumed calls back at once.
  bool idle = false;
  intake->Drain(3, [&] { idle = true; });
  EXPECT_TRUE(idle);
  EXPECT_EQ(calls.load(), 1);
}

// A takeover: the first holder took every record of the partition and
// stored part of them; the next holder gets exactly the rest, first and in
// order, then what was published later.
TEST_F(StreamIntakeTest, TakeoverDeliversWhatWasNotAcknowledgedFirst) {
  struct Case {
    const char* name;
    bool sameIntake;  // dropped and consumed again by the same intake
  };
  const Case cases[] = {{"another intake after the first is destroyed", false},
                        {"the same intake after a drop", true}};
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int p = 0;
    const size_t before = published_.Of(p).size();
    PublishTo(p, first, 20);
    first += 20;
    std::vector<uint64_t> seqs = published_.Of(p);
    seqs.erase(seqs.begin(), seqs.begin() + static_cast<long>(before));
    auto jsA = Connect();
    ASSERT_NE(jsA, nullptr);
    auto a = Open(*jsA);
    a->Consume(p);
    Taken gotA;
    ASSERT_TRUE(TakeSome(*a, 20, &gotA));
    ASSERT_EQ(gotA.Of(p), seqs);
    a->Done({gotA.origins.begin(), gotA.origins.begin() + 8});
    ASSERT_TRUE(FloorReaches(p, seqs[7]));
    ASSERT_TRUE(WaitFor([&] { return a->acknowledged() == 8; }, seconds(10)));
    std::unique_ptr<fmcorr::JetStream> jsB;
    std::unique_ptr<StreamIntake> b;
    StreamIntake* next = a.get();
    if (c.sameIntake) {
      a->Drop(p);
      EXPECT_EQ(a->consumers(), 0);
    } else {
      a.reset();
      jsA.reset();
      jsB = Connect();
      ASSERT_NE(jsB, nullptr);
      b = Open(*jsB);
      next = b.get();
    }
    PublishTo(p, first, 5);
    first += 5;
    std::vector<uint64_t> rest(seqs.begin() + 8, seqs.end());
    const std::vector<uint64_t> all = published_.Of(p);
    rest.insert(rest.end(), all.end() - 5, all.end());
    next->Consume(p);
    Taken gotB;
    ASSERT_TRUE(TakeSome(*next, rest.size(), &gotB));
    EXPECT_EQ(gotB.Of(p), rest);
    ExpectBodies(gotB);
    next->Done(gotB.origins);
    EXPECT_TRUE(FloorReaches(p, rest.back()));
  }
}

TEST_F(StreamIntakeTest, BodiesThatAreNotRecordsAreRefusedAndAcknowledged) {
  struct Case {
    const char* name;
    std::string body;
    std::string reason;  // in the error
  };
  const std::string good = fmcorr::FormatReplayLine(RecordIn(3, 1), true);
  const Case cases[] = {
      {"too long", good + std::string(300, ' '), "over the limit of 200"},
      {"too few fields", "1,2,3", "fields"},
      {"no time column", fmcorr::FormatReplayLine(RecordIn(3, 2), false),
       "fields"},
      {"control bytes", "x\x01\xff,2,3,4,5,6,7,8,9,loc,", "\\x01\\xff"},
  };
  std::vector<std::pair<int, std::string>> m = {{3, good}};
  for (const Case& c : cases) m.emplace_back(3, c.body);
  m.emplace_back(3, good);
  Publish(m);
  const std::vector<uint64_t> seqs = published_.Of(3);
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  StreamIntake::Options o;
  o.maxBody = 200;
  auto intake = Open(*js, o);
  intake->Consume(3);
  Taken got;
  ASSERT_TRUE(TakeSome(*intake, m.size(), &got));
  ASSERT_EQ(got.Of(3), (std::vector<uint64_t>{seqs.front(), seqs.back()}));
  ASSERT_EQ(got.refused.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& e = got.refused[i];
    EXPECT_NE(e.find("partition 3 sequence " + std::to_string(seqs[i + 1])),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(cases[i].reason), std::string::npos) << e;
    EXPECT_EQ(e.find('\x01'), std::string::npos) << e;
    EXPECT_LT(e.size(), 400u) << e;
  }
  EXPECT_EQ(intake->refused(), static_cast<long>(std::size(cases)));
  // The refused ones count as done: with the two records done the floor
  // reaches the last message.
  intake->Done(got.origins);
  EXPECT_TRUE(FloorReaches(3, seqs.back()));
  EXPECT_TRUE(WaitFor(
      [&] { return intake->acknowledged() == static_cast<long>(m.size()); },
      seconds(10)));
}

// A delivery that never reaches the intake (here another subscriber of the
// consumer takes it, as a connection or a route that goes down would): an
// acknowledgement of a later record would cover it. The intake sees the
// consumer's count of deliveries skip, makes the consumer again from the
// first record not acknowledged, and gets it after all, in order.
TEST_F(StreamIntakeTest, ADeliveryGoneAstrayIsNotCoveredByALaterAck) {
  constexpr int kP = 3;
  PublishTo(kP, 0, 10);
  const std::vector<uint64_t> seqs = published_.Of(kP);
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  StreamIntake::Options o;
  o.maxAckPending = 4;
  auto intake = Open(*js, o);
  intake->Consume(kP);
  Taken got;
  // Four taken and not done: the consumer delivers no more to anyone, and
  // the intake asks for none.
  ASSERT_TRUE(TakeSome(*intake, 4, &got));
  auto thief = Connect();
  ASSERT_NE(thief, nullptr);
  const std::string name = "fm-p" + std::to_string(kP);
  const std::string subject = fmcorr::AlarmSubject(kP);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream_.c_str();
  so.Consumer = name.c_str();
  natsSubscription* sub = nullptr;
  ASSERT_EQ(js_PullSubscribe(&sub, thief->context(), subject.c_str(),
                             name.c_str(), nullptr, &so, nullptr),
            NATS_OK);
  std::atomic<uint64_t> stolen{0};
  std::thread taker([&] {
    natsMsgList list{nullptr, 0};
    if (natsSubscription_Fetch(&list, sub, 1, 30000, nullptr) == NATS_OK &&
        list.Count == 1) {
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, list.Msgs[0]) == NATS_OK) {
        stolen = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
    }
    natsMsgList_Destroy(&list);  // never acknowledged
  });
  // The other's request waits at the servers before a record is done.
  const bool waiting = WaitFor(
      [&] {
        jsConsumerInfo* ci = nullptr;
        if (js_GetConsumerInfo(&ci, publisher_->context(), stream_.c_str(),
                               name.c_str(), nullptr, nullptr) != NATS_OK)
          return false;
        const bool w = ci->NumWaiting >= 1;
        jsConsumerInfo_Destroy(ci);
        return w;
      },
      std::chrono::seconds(30));
  if (waiting) intake->Done({got.origins[0]});
  taker.join();
  natsSubscription_Destroy(sub);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(stolen.load(), seqs[4]) << "the scenario did not happen";
  intake->Done({got.origins[1], got.origins[2], got.origins[3]});
  ASSERT_TRUE(TakeSome(*intake, 6, &got, seconds(60), true))
      << ::testing::PrintToString(got.Of(kP));
  EXPECT_EQ(got.Of(kP), seqs);
  EXPECT_GE(intake->astray(), 1);
  EXPECT_TRUE(FloorReaches(kP, seqs.back()));
}

TEST_F(StreamIntakeTest, NodeStoppedInTheMiddleLosesNothing) {
  PublishRecords(0, 3000);
  for (int p = 0; p < kPartitions; ++p)
    ASSERT_GT(published_.Of(p).size(), 100u) << "partition " << p;
  auto js = Connect();
  ASSERT_NE(js, nullptr);
  // A small bound, so that most records are fetched after the stop.
  StreamIntake::Options o;
  o.maxAckPending = 100;
  o.fetchBatch = 50;
  auto intake = Open(*js, o);
  for (int p = 0; p < kPartitions; ++p) intake->Consume(p);
  Taken got;
  // Nothing done: each partition holds its bound, no more.
  ASSERT_TRUE(TakeSome(*intake, 4 * 100, &got));
  EXPECT_EQ(intake->received(), 4 * 100);
  intake->Done(got.origins);
  ASSERT_TRUE(TakeSome(*intake, 600, &got, seconds(60), true));
  // The node the intake is connected to goes: the client moves to another,
  // the consumers' leaders may move too.
  const std::string url = js->ConnectedUrl();
  int stopped = -1;
  for (int i = 0; i < cluster_->size(); ++i)
    if (cluster_->Url(i) == url) stopped = i;
  ASSERT_GE(stopped, 0) << url;
  cluster_->Stop(stopped);
  ASSERT_TRUE(TakeSome(*intake, 2000, &got, seconds(120), true))
      << intake->received();
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_EQ(got.Of(p), published_.Of(p)) << "partition " << p;
    EXPECT_TRUE(FloorReaches(p, published_.Of(p).back())) << "partition " << p;
  }
  ExpectBodies(got);
  if (HasFailure()) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const std::string& e : events_) std::printf("event: %s\n", e.c_str());
  }
  std::string error;
  EXPECT_TRUE(cluster_->Restart(stopped, &error)) << error;
}

}  // namespace
