// The JetStream cluster of the tests (support/nats_cluster.h): it forms,
// keeps a replicated stream through the loss of a node, takes the node
// back, and leaves no server behind.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/nats_cluster.h"
#include "support/stream_messages.h"
#include "support/wait_for.h"

namespace {

using fmcc_test::NatsCluster;

// Publishes `body` to `subject` and waits for the stream's acknowledgement;
// tries again (for 30 s) while the stream has no leader.
bool PublishAcked(jsCtx* js, const std::string& subject,
                  const std::string& body) {
  return fmcc_test::WaitFor(
      [&] {
        jsPubAck* pa = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s =
            js_Publish(&pa, js, subject.c_str(), body.data(),
                       static_cast<int>(body.size()), nullptr, &code);
        jsPubAck_Destroy(pa);
        return s == NATS_OK;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
}

TEST(NatsClusterTest, ReplicatedStreamOutlivesAStoppedNodeAndTheNodeComesBack) {
  if (!fmcc_test::HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
  NatsCluster cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start(3, &error)) << error;

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.Urls().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const char* subjects[] = {"t.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "T";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = 3;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, &code), NATS_OK) << code;
  EXPECT_EQ(si->Config->Replicas, 3);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  jsStreamInfo_Destroy(si);

  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("before " + std::to_string(i));
    ASSERT_TRUE(PublishAcked(js, "t.a", sent.back()));
  }
  // The stream's leader is the node whose loss makes the others elect one.
  const std::string leader = fmcc_test::StreamLeader(cluster.Urls(), "T");
  ASSERT_EQ(leader.size(), 2u) << leader;
  const int stopped = leader[1] - '0';
  cluster.Stop(stopped);
  EXPECT_FALSE(cluster.Running(stopped));
  for (int i = 0; i < 10; ++i) {
    sent.push_back("after " + std::to_string(i));
    ASSERT_TRUE(PublishAcked(js, "t.b", sent.back()));
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  std::vector<fmcc_test::StreamMessage> got;
  ASSERT_TRUE(fmcc_test::ReadStream(cluster.Urls(), "T", &got, &error))
      << error;
  std::vector<std::string> bodies;
  for (const auto& m : got) bodies.push_back(m.body);
  EXPECT_EQ(bodies, sent);

  ASSERT_TRUE(cluster.Restart(stopped, &error)) << error;
  // The node that came back catches up with what was stored without it.
  EXPECT_TRUE(fmcc_test::WaitFor(
      [&] {
        return fmcc_test::StreamMessageCount(cluster.Url(stopped), "T") ==
               static_cast<long>(sent.size());
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)));
}

TEST(NatsClusterTest, DestructionEndsEveryNode) {
  if (!fmcc_test::HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
  std::vector<pid_t> pids;
  {
    NatsCluster cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(3, &error)) << error;
    for (int i = 0; i < cluster.size(); ++i) pids.push_back(cluster.pid(i));
  }
  for (pid_t p : pids) {
    ASSERT_GT(p, 0);
    EXPECT_EQ(::kill(p, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
