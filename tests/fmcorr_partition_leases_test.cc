// Partition and task leases in a key-value bucket (partition_leases.h) on a
// JetStream cluster of three nodes: even spreading, takeover from a member
// that stops renewing, handover at Stop and on Released, loss of a key
// another node wrote, tasks, refused options, and a cluster node stopped.
#include "partition_leases.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jetstream.h"
#include "support/nats_cluster.h"
#include "support/stream_messages.h"
#include "support/wait_for.h"

namespace {

using fmcc_test::NatsCluster;
using fmcc_test::WaitFor;

// Short, so that the tests are quick, and long enough that a member's lease
// thread, delayed on a loaded machine, still lets a lease go well before the
// servers let another member take it (a holder lets go at ttl/2 without a
// renewal, the servers at ttl).
constexpr int kTtlMs = 3000;
constexpr std::chrono::seconds kLimit(30);

// Who holds what among the members of one test, as their listeners were
// told. Two members that create a freed key at the same moment may both be
// told they took it (the servers let both creates through); the one whose
// write the key does not hold is told it lost the lease at its next
// renewal. So a lease may have two holders for a moment; a fault is two
// holders that stay so.
class Board {
 public:
  void Take(const std::string& what, const std::string& node) {
    std::lock_guard<std::mutex> lk(mu_);
    holders_[what].insert(node);
  }
  void Drop(const std::string& what, const std::string& node) {
    std::lock_guard<std::mutex> lk(mu_);
    holders_[what].erase(node);
  }
  // What more than one member holds now.
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& [what, nodes] : holders_) {
      if (nodes.size() < 2) continue;
      std::string names;
      for (const std::string& n : nodes) names += " " + n;
      out.push_back(what + " held by" + names);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> holders_;
};

std::string PartitionName(int p) { return "partition " + std::to_string(p); }

// A listener that records what it is told; it hands a partition back at
// once when asked (autoRelease), or when the test says so (GiveBack).
class Recorder : public fmcorr::LeaseListener {
 public:
  Recorder(std::string node, Board* board, bool autoRelease)
      : node_(std::move(node)), board_(board), autoRelease_(autoRelease) {}

  void Acquired(int p) override {
    board_->Take(PartitionName(p), node_);
    std::lock_guard<std::mutex> lk(mu_);
    held_.insert(p);
  }
  void Release(int p) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      asked_.push_back(p);
    }
    if (autoRelease_) GiveBack(p);
  }
  void Lost(int p) override {
    board_->Drop(PartitionName(p), node_);
    std::lock_guard<std::mutex> lk(mu_);
    held_.erase(p);
    lost_.push_back(p);
  }
  void TaskHeld(const std::string& t, bool held) override {
    if (held)
      board_->Take("task " + t, node_);
    else
      board_->Drop("task " + t, node_);
    std::lock_guard<std::mutex> lk(mu_);
    if (held)
      tasks_.insert(t);
    else
      tasks_.erase(t);
  }

  // Done with partition p: Released, now or once attached.
  void GiveBack(int p) {
    board_->Drop(PartitionName(p), node_);
    fmcorr::PartitionLeases* leases = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      held_.erase(p);
      leases = leases_;
      if (leases == nullptr) pending_.push_back(p);
    }
    if (leases != nullptr) leases->Released(p);
  }
  void Attach(fmcorr::PartitionLeases* leases) {
    std::vector<int> pending;
    {
      std::lock_guard<std::mutex> lk(mu_);
      leases_ = leases;
      pending.swap(pending_);
    }
    for (int p : pending) leases->Released(p);
  }

  std::set<int> held() const {
    std::lock_guard<std::mutex> lk(mu_);
    return held_;
  }
  std::vector<int> asked() const {
    std::lock_guard<std::mutex> lk(mu_);
    return asked_;
  }
  std::vector<int> lost() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lost_;
  }
  std::set<std::string> tasks() const {
    std::lock_guard<std::mutex> lk(mu_);
    return tasks_;
  }

 private:
  const std::string node_;
  Board* const board_;
  const bool autoRelease_;
  mutable std::mutex mu_;
  fmcorr::PartitionLeases* leases_ = nullptr;
  std::set<int> held_;
  std::vector<int> asked_, lost_, pending_;
  std::set<std::string> tasks_;
};

class EventLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One process of the cluster: its own connection, listener and leases.
struct Member {
  std::string node;
  std::unique_ptr<fmcorr::JetStream> js;
  std::unique_ptr<Recorder> recorder;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::unique_ptr<fmcorr::PartitionLeases> leases;
};

struct MemberSetup {
  std::string bucket;
  int partitions = 12;
  std::vector<std::string> tasks;
  bool autoRelease = true;
  int ttlMs = kTtlMs;
};

std::unique_ptr<fmcorr::JetStream> Connect(const std::string& urls) {
  fmcorr::JetStream::Options jo;
  std::string error;
  EXPECT_TRUE(fmcorr::ParseNatsUrls(urls, &jo.urls, &error)) << error;
  jo.maxReconnect = -1;
  auto js = fmcorr::JetStream::Connect(jo, &error);
  EXPECT_NE(js, nullptr) << error;
  return js;
}

std::unique_ptr<Member> StartMember(const std::string& urls,
                                    const std::string& node,
                                    const MemberSetup& s, Board* board) {
  auto m = std::make_unique<Member>();
  m->node = node;
  m->js = Connect(urls);
  if (m->js == nullptr) return nullptr;
  m->recorder = std::make_unique<Recorder>(node, board, s.autoRelease);
  fmcorr::LeaseOptions o;
  o.bucket = s.bucket;
  o.node = node;
  o.partitions = s.partitions;
  o.ttlMs = s.ttlMs;
  o.tasks = s.tasks;
  auto events = m->events;
  o.onEvent = [events, node](const std::string& line) {
    events->Add(node + " " + line);
  };
  std::string error;
  m->leases =
      fmcorr::PartitionLeases::Start(*m->js, o, m->recorder.get(), &error);
  EXPECT_NE(m->leases, nullptr) << error;
  if (m->leases == nullptr) return nullptr;
  m->recorder->Attach(m->leases.get());
  return m;
}

// Whether the members hold every partition once, each its fair share in the
// order of their names, and their listeners were told the same.
bool Spread(const std::vector<Member*>& members, int partitions) {
  std::vector<Member*> sorted = members;
  std::sort(sorted.begin(), sorted.end(),
            [](Member* a, Member* b) { return a->node < b->node; });
  const int n = static_cast<int>(sorted.size());
  std::set<int> all;
  for (int i = 0; i < n; ++i) {
    const std::vector<int> held = sorted[i]->leases->Held();
    const int share = partitions / n + (i < partitions % n ? 1 : 0);
    if (static_cast<int>(held.size()) != share) return false;
    const std::set<int> told = sorted[i]->recorder->held();
    if (told != std::set<int>(held.begin(), held.end())) return false;
    all.insert(held.begin(), held.end());
  }
  return static_cast<int>(all.size()) == partitions;
}

// A test's own view of the bucket.
class BucketView {
 public:
  BucketView(const std::string& urls, const std::string& bucket) {
    natsConnection_ConnectTo(&nc_, urls.c_str());
    natsConnection_JetStream(&js_, nc_, nullptr);
    js_KeyValue(&kv_, js_, bucket.c_str());
  }
  ~BucketView() {
    kvStore_Destroy(kv_);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  bool ok() const { return kv_ != nullptr; }
  bool Put(const std::string& key, const std::string& value) {
    return kvStore_Put(nullptr, kv_, key.c_str(), value.data(),
                       static_cast<int>(value.size())) == NATS_OK;
  }
  bool Delete(const std::string& key) {
    return kvStore_Delete(kv_, key.c_str()) == NATS_OK;
  }
  // The key's value, "(deleted)" when its last entry is a delete marker,
  // "(none)" when it has no entry at all (never written, or expired).
  std::string State(const std::string& key) {
    kvEntryList list;
    list.Entries = nullptr;
    list.Count = 0;
    const natsStatus s = kvStore_History(&list, kv_, key.c_str(), nullptr);
    std::string state = "(none)";
    if (s == NATS_OK && list.Count > 0) {
      kvEntry* e = list.Entries[list.Count - 1];
      state = kvEntry_Operation(e) == kvOp_Put
                  ? std::string(kvEntry_ValueString(e))
                  : std::string("(deleted)");
    }
    kvEntryList_Destroy(&list);
    return state;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

class PartitionLeasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fmcc_test::HaveNatsServer()) return;
    cluster_ = new NatsCluster();
    std::string error;
    if (!cluster_->Start(3, &error)) {
      startError_ = new std::string(error);
      delete cluster_;
      cluster_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!fmcc_test::HaveNatsServer())
      GTEST_SKIP() << "nats-server not installed";
    ASSERT_NE(cluster_, nullptr) << (startError_ ? *startError_ : "");
  }
  static std::string Urls() { return cluster_->Urls(); }
  // A bucket of its own for every use.
  static std::string NewBucket() {
    static int n = 0;
    return "LEASES_" + std::to_string(++n);
  }

  // Every lease held twice ends with one of the two told it lost it, at
  // that member's next renewal.
  bool Settled() {
    return WaitFor([&] { return board_.faults().empty(); }, kLimit);
  }

  Board board_;
  static NatsCluster* cluster_;
  static std::string* startError_;
};

NatsCluster* PartitionLeasesTest::cluster_ = nullptr;
std::string* PartitionLeasesTest::startError_ = nullptr;

std::vector<Member*> Pointers(const std::vector<std::unique_ptr<Member>>& v) {
  std::vector<Member*> out;
  for (const auto& m : v) out.push_back(m.get());
  return out;
}

TEST_F(PartitionLeasesTest, MembersSpreadThePartitionsEvenly) {
  struct Case {
    std::vector<std::string> nodes;
    int partitions;
  };
  const Case cases[] = {
      {{"b", "a"}, 12},       // 6/6
      {{"a", "b", "c"}, 12},  // 4/4/4
      {{"a", "b", "c"}, 7},   // 3/2/2: the first in name order has the extra
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes.size()) + " members, " +
                 std::to_string(c.partitions) + " partitions");
    MemberSetup s;
    s.bucket = NewBucket();
    s.partitions = c.partitions;
    std::vector<std::unique_ptr<Member>> members;
    for (const std::string& node : c.nodes) {
      members.push_back(StartMember(Urls(), node, s, &board_));
      ASSERT_NE(members.back(), nullptr);
    }
    const auto all = Pointers(members);
    EXPECT_TRUE(WaitFor([&] { return Spread(all, c.partitions); }, kLimit));
    // A reading of the keys may miss a member once; the count follows.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto& m : members)
            if (m->leases->Members() != static_cast<int>(c.nodes.size()))
              return false;
          return true;
        },
        kLimit));
  }
  EXPECT_TRUE(Settled()) << board_.faults().front();
}

TEST_F(PartitionLeasesTest, PartitionsOfAMemberThatStopsRenewingAreTakenOver) {
  MemberSetup s;
  s.bucket = NewBucket();
  std::vector<std::unique_ptr<Member>> members;
  for (const char* node : {"a", "b", "c"}) {
    members.push_back(StartMember(Urls(), node, s, &board_));
    ASSERT_NE(members.back(), nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return Spread(Pointers(members), 12); }, kLimit));
  Member& gone = *members[2];
  const std::vector<int> itsPartitions = gone.leases->Held();
  // Its connection closed: nothing it renews reaches the bucket any more.
  natsConnection_Close(gone.js->connection());
  EXPECT_TRUE(WaitFor([&] { return gone.leases->Held().empty(); }, kLimit));
  std::vector<int> lost = gone.recorder->lost();
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, itsPartitions);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Spread({members[0].get(), members[1].get()}, 12);
      },
      kLimit));
  // Its failing rounds are told once, not at every round.
  const long failed = gone.leases->failedRounds();
  EXPECT_TRUE(WaitFor([&] { return gone.leases->failedRounds() >= failed + 3; },
                      kLimit));
  EXPECT_EQ(gone.events->Count("round failed"), 1);
  gone.leases.reset();
  EXPECT_TRUE(Settled()) << board_.faults().front();
}

TEST_F(PartitionLeasesTest, StopHandsThePartitionsOverAtOnce) {
  MemberSetup s;
  s.bucket = NewBucket();
  // A ttl long enough that nothing of the stopped member expires before it
  // is looked at: what the others take, they take because it was given back.
  s.ttlMs = 8000;
  std::vector<std::unique_ptr<Member>> members;
  for (const char* node : {"a", "b", "c"}) {
    members.push_back(StartMember(Urls(), node, s, &board_));
    ASSERT_NE(members.back(), nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return Spread(Pointers(members), 12); }, kLimit));
  Member& leaving = *members[2];
  const std::vector<int> itsPartitions = leaving.leases->Held();
  leaving.leases->Stop();
  EXPECT_TRUE(leaving.leases->Held().empty());
  std::vector<int> asked = leaving.recorder->asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, itsPartitions);
  EXPECT_TRUE(leaving.recorder->lost().empty());

  BucketView view(Urls(), s.bucket);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.State("member.c"), "(deleted)");
  for (int p : itsPartitions) {
    const std::string state = view.State("partition." + std::to_string(p));
    EXPECT_TRUE(state == "(deleted)" || state == "a" || state == "b")
        << p << ": " << state;
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return Spread({members[0].get(), members[1].get()}, 12);
      },
      kLimit));
  if (!Settled()) {
    // What each member did, for the failure.
    std::string log;
    for (const auto& m : members)
      for (const std::string& l : m->events->lines()) log += l + "\n";
    ADD_FAILURE() << board_.faults().front() << "\n" << log;
  }
}

TEST_F(PartitionLeasesTest, ReleaseKeepsTheLeaseUntilReleased) {
  MemberSetup s;
  s.bucket = NewBucket();
  s.autoRelease = false;
  auto a = StartMember(Urls(), "a", s, &board_);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(WaitFor([&] { return a->leases->Held().size() == 12u; }, kLimit));
  auto b = StartMember(Urls(), "b", s, &board_);
  ASSERT_NE(b, nullptr);
  // The extras are asked for, highest first.
  ASSERT_TRUE(
      WaitFor([&] { return a->recorder->asked().size() == 6u; }, kLimit));
  EXPECT_EQ(a->recorder->asked(), (std::vector<int>{11, 10, 9, 8, 7, 6}));
  // Until they are Released, they stay a's, renewed round after round.
  const long rounds = b->leases->rounds();
  ASSERT_TRUE(
      WaitFor([&] { return b->leases->rounds() >= rounds + 4; }, kLimit));
  EXPECT_TRUE(b->leases->Held().empty());
  EXPECT_EQ(a->leases->Held().size(), 12u);
  EXPECT_TRUE(a->recorder->lost().empty());

  a->recorder->GiveBack(11);
  EXPECT_TRUE(WaitFor([&] { return b->leases->Held() == std::vector<int>{11}; },
                      kLimit));
  for (int p = 6; p < 11; ++p) a->recorder->GiveBack(p);
  EXPECT_TRUE(WaitFor(
      [&] { return b->leases->Held() == std::vector<int>{6, 7, 8, 9, 10, 11}; },
      kLimit));
  EXPECT_EQ(a->leases->Held(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(Settled()) << board_.faults().front();
  // The listener gives nothing back any more: left to expire.
  a->leases->Stop(std::chrono::milliseconds(0));
  b->leases->Stop(std::chrono::milliseconds(0));
}

TEST_F(PartitionLeasesTest, AKeyAnotherNodeWroteIsLost) {
  struct Case {
    const char* name;
    std::string key;
    bool remove;        // deleted instead of written
    std::string value;  // what the other node writes
  };
  const Case cases[] = {
      {"partition written", "partition.2", false, "intruder"},
      {"partition deleted", "partition.2", true, ""},
      {"partition with a long value", "partition.2", false,
       std::string(1000, 'v')},
      {"task written", "task.report", false, "intruder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemberSetup s;
    s.bucket = NewBucket();
    s.partitions = 4;
    s.tasks = {"report"};
    auto a = StartMember(Urls(), "a", s, &board_);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(WaitFor(
        [&] {
          return a->leases->Held().size() == 4u &&
                 a->leases->TaskHeld("report");
        },
        kLimit));
    BucketView view(Urls(), s.bucket);
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(c.remove ? view.Delete(c.key) : view.Put(c.key, c.value));
    const bool isTask = c.key.rfind("task.", 0) == 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          return isTask ? a->recorder->tasks().empty()
                        : a->recorder->lost() == std::vector<int>{2};
        },
        kLimit));
    EXPECT_EQ(a->leases->losses(), 1);
    // Once the other writer's key is gone (it is not renewed), it is taken
    // again.
    EXPECT_TRUE(WaitFor(
        [&] {
          return isTask ? a->leases->TaskHeld("report")
                        : a->recorder->held().count(2) != 0;
        },
        kLimit));
    for (const std::string& line : a->events->lines())
      EXPECT_LE(line.size(), 200u) << line;
    a.reset();
  }
}

TEST_F(PartitionLeasesTest, ATaskHasOneHolderAndIsTakenOverWhenItGoes) {
  const bool kStop = true, kCloseConnection = false;
  for (bool stop : {kStop, kCloseConnection}) {
    SCOPED_TRACE(stop ? "holder stopped" : "holder's connection closed");
    MemberSetup s;
    s.bucket = NewBucket();
    s.tasks = {"ack-not-cleared", "report"};
    std::vector<std::unique_ptr<Member>> members;
    for (const char* node : {"a", "b", "c"}) {
      members.push_back(StartMember(Urls(), node, s, &board_));
      ASSERT_NE(members.back(), nullptr);
    }
    auto holders = [&](const std::string& task) {
      std::vector<Member*> out;
      for (const auto& m : members)
        if (m->leases != nullptr && m->leases->TaskHeld(task))
          out.push_back(m.get());
      return out;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
          return holders("ack-not-cleared").size() == 1u &&
                 holders("report").size() == 1u;
        },
        kLimit));
    Member* holder = holders("ack-not-cleared")[0];
    if (stop)
      holder->leases->Stop();
    else
      natsConnection_Close(holder->js->connection());
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto h = holders("ack-not-cleared");
          return h.size() == 1u && h[0] != holder;
        },
        kLimit));
    EXPECT_TRUE(holder->recorder->tasks().count("ack-not-cleared") == 0);
    if (!Settled()) {
      // What each member did, for the failure.
      std::string log;
      for (const auto& m : members)
        for (const std::string& l : m->events->lines()) log += l + "\n";
      ADD_FAILURE() << board_.faults().front() << "\n" << log;
      return;
    }
  }
}

TEST_F(PartitionLeasesTest, RefusesOptionsOutOfRange) {
  struct Case {
    const char* name;
    void (*change)(fmcorr::LeaseOptions*);
    const char* says;
  };
  const Case cases[] = {
      {"empty node", [](fmcorr::LeaseOptions* o) { o->node = ""; }, "node"},
      {"node with a dot", [](fmcorr::LeaseOptions* o) { o->node = "a.b"; },
       "node"},
      {"node with a blank", [](fmcorr::LeaseOptions* o) { o->node = "a b"; },
       "node"},
      {"node of 65 bytes",
       [](fmcorr::LeaseOptions* o) { o->node = std::string(65, 'n'); }, "node"},
      {"node not ASCII",
       [](fmcorr::LeaseOptions* o) { o->node = "n\xc3\xa9\n"; }, "\\xc3"},
      {"no partitions", [](fmcorr::LeaseOptions* o) { o->partitions = 0; },
       "partition"},
      {"too many partitions",
       [](fmcorr::LeaseOptions* o) { o->partitions = 1025; }, "partition"},
      {"ttl too short", [](fmcorr::LeaseOptions* o) { o->ttlMs = 100; }, "ttl"},
      {"bad task", [](fmcorr::LeaseOptions* o) { o->tasks = {"a.b"}; }, "task"},
      {"task twice",
       [](fmcorr::LeaseOptions* o) {
         o->tasks = {"t", "t"};
       },
       "twice"},
      {"bad bucket", [](fmcorr::LeaseOptions* o) { o->bucket = "B.1"; },
       "bucket"},
  };
  auto js = Connect(Urls());
  ASSERT_NE(js, nullptr);
  Recorder recorder("n", &board_, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmcorr::LeaseOptions o;
    o.bucket = NewBucket();
    o.node = "n";
    o.partitions = 12;
    o.ttlMs = kTtlMs;
    c.change(&o);
    std::string error;
    EXPECT_EQ(fmcorr::PartitionLeases::Start(*js, o, &recorder, &error),
              nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(PartitionLeasesTest, RefusesABucketOfAnotherTtl) {
  MemberSetup s;
  s.bucket = NewBucket();
  auto a = StartMember(Urls(), "a", s, &board_);
  ASSERT_NE(a, nullptr);
  auto js = Connect(Urls());
  ASSERT_NE(js, nullptr);
  Recorder recorder("b", &board_, true);
  fmcorr::LeaseOptions o;
  o.bucket = s.bucket;
  o.node = "b";
  o.partitions = 12;
  o.ttlMs = 2 * kTtlMs;
  std::string error;
  EXPECT_EQ(fmcorr::PartitionLeases::Start(*js, o, &recorder, &error), nullptr);
  EXPECT_NE(error.find("ttl of " + std::to_string(kTtlMs) + " ms, not " +
                       std::to_string(2 * kTtlMs) + " ms"),
            std::string::npos)
      << error;
}

TEST_F(PartitionLeasesTest, IgnoresKeysNotOfItsForm) {
  MemberSetup s;
  s.bucket = NewBucket();
  s.partitions = 4;
  auto a = StartMember(Urls(), "a", s, &board_);
  ASSERT_NE(a, nullptr);
  BucketView view(Urls(), s.bucket);
  ASSERT_TRUE(view.ok());
  const std::vector<std::string> bad = {
      "member.x.y",   "partition.abc", "partition.9",
      "partition.01", "other",         "member." + std::string(300, 'm'),
      "task.a.b",
  };
  for (const std::string& key : bad) ASSERT_TRUE(view.Put(key, "x")) << key;
  EXPECT_TRUE(WaitFor(
      [&] {
        return a->events->Count("ignoring 7 keys") == 1 &&
               a->leases->Held().size() == 4u;
      },
      kLimit));
  EXPECT_EQ(a->leases->Members(), 1);
  for (const std::string& line : a->events->lines())
    EXPECT_LE(line.size(), 200u) << line;
}

TEST_F(PartitionLeasesTest, LeasesKeepWorkingWhenAClusterNodeStops) {
  // A cluster of its own: one of its nodes is stopped.
  NatsCluster cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start(3, &error)) << error;
  MemberSetup s;
  s.bucket = "FM_LEASES";
  std::vector<std::unique_ptr<Member>> members;
  for (const char* node : {"a", "b", "c"}) {
    members.push_back(StartMember(cluster.Urls(), node, s, &board_));
    ASSERT_NE(members.back(), nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return Spread(Pointers(members), 12); }, kLimit));
  // The node that leads the bucket's stream: its loss makes the others
  // elect another leader.
  const std::string leader =
      fmcc_test::StreamLeader(cluster.Urls(), "KV_FM_LEASES");
  ASSERT_EQ(leader.size(), 2u) << leader;
  cluster.Stop(leader[1] - '0');
  std::vector<long> worked;
  for (const auto& m : members)
    worked.push_back(m->leases->rounds() - m->leases->failedRounds());
  EXPECT_TRUE(WaitFor(
      [&] {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i]->leases->rounds() -
                  members[i]->leases->failedRounds() <
              worked[i] + 4)
            return false;
        return Spread(Pointers(members), 12);
      },
      kLimit));
  for (const auto& m : members) EXPECT_EQ(m->leases->Members(), 3);
  EXPECT_TRUE(Settled()) << board_.faults().front();
}

TEST(PartitionLeasesSingleServerTest, TheBucketHasOneReplica) {
  if (!fmcc_test::HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
  NatsCluster server;
  std::string error;
  ASSERT_TRUE(server.Start(1, &error)) << error;
  Board board;
  MemberSetup s;
  s.bucket = "FM_LEASES";
  s.partitions = 3;
  auto a = StartMember(server.Urls(), "a", s, &board);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->events->Count("bucket FM_LEASES created (1 replicas"), 1);
  EXPECT_TRUE(WaitFor(
      [&] {
        return a->leases->Held() == std::vector<int>{0, 1, 2};
      },
      kLimit));
}

}  // namespace
