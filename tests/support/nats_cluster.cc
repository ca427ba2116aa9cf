/*
 * Runs nats-server processes for tests and decides when they are ready to use. Start picks the
 * ports of all nodes, writes one configuration per node and launches the processes; it then polls
 * each node for JetStream and lastly has the cluster place a replicated stream. Restart goes
 * through the same launch and polling for one node, with the files and ports that Start left in
 * its entry. Start has to come first: the calls on a single node index the list it fills and throw
 * std::out_of_range for an index outside it.
 */
#include "support/nats_cluster.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/loopback.h"

namespace fmcc_test {

namespace {

// A port of 127.0.0.1 that is free now (bound, read and released).
int FreePort() {
  // Zero doubles as the failure value, which Start tests for.
  int port = 0;
  const int fd = ListenLoopback(1, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace

// Runs the program once with its output discarded. A failed start, a run of more than 10 seconds
// and a nonzero exit code all count as not having it.
bool HaveNatsServer() {
  ChildProcess probe;
  std::string error;
  ChildOptions o;
  o.args = {"nats-server", "--version"};
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdoutFd = devNull;
  o.stderrFd = devNull;
  const bool ok = probe.Start(o, &error) &&
                  probe.Wait(std::chrono::seconds(10)) && probe.exitCode() == 0;
  if (devNull >= 0) ::close(devNull);
  return ok;
}

NatsCluster::NatsCluster() : dir_("fmcc-nats-") {}

NatsCluster::~NatsCluster() {
  for (auto& n : nodes_) n->process.Stop(SIGKILL, std::chrono::seconds(10));
}

bool NatsCluster::Start(int nodes, std::string* error,
                        std::chrono::seconds limit) {
  if (!dir_.ok()) {
    *error = "no temporary directory";
    return false;
  }
  // A Start that failed after adding a node leaves nodes_ filled, so another attempt needs a new
  // object.
  if (!nodes_.empty() || nodes < 1) {
    *error = "started already, or no nodes";
    return false;
  }
  // All ports are chosen before a configuration is written, because the routes of each node name
  // the cluster ports of the others.
  for (int i = 0; i < nodes; ++i) {
    auto n = std::make_unique<Node>();
    n->clientPort = FreePort();
    n->clusterPort = FreePort();
    if (n->clientPort == 0 || n->clusterPort == 0) {
      *error = "no free loopback port";
      return false;
    }
    nodes_.push_back(std::move(n));
  }
  for (int i = 0; i < nodes; ++i) {
    Node& n = *nodes_[i];
    const std::filesystem::path home = dir_ / ("n" + std::to_string(i));
    std::filesystem::create_directories(home / "store");
    n.config = home / "server.conf";
    n.log = home / "server.log";
    std::ofstream conf(n.config);
    conf << "server_name: n" << i << "\n"
         << "listen: 127.0.0.1:" << n.clientPort << "\n"
         << "jetstream {\n  store_dir: \"" << (home / "store").string()
         << "\"\n}\n";
    // Among three nodes, n1 gets routes to n0 and n2 and skips itself. A single node gets no
    // cluster block and so needs no peers to elect a leader.
    if (nodes > 1) {
      conf << "cluster {\n  name: fmcc-test\n  listen: 127.0.0.1:"
           << n.clusterPort << "\n  routes: [\n";
      for (int j = 0; j < nodes; ++j)
        if (j != i)
          conf << "    nats-route://127.0.0.1:" << nodes_[j]->clusterPort
               << "\n";
      conf << "  ]\n}\n";
    }
    if (!conf) {
      *error = "cannot write " + n.config.string();
      return false;
    }
  }
  // Every node is launched before the first is polled: a clustered node cannot answer JetStream
  // requests until enough peers are up to elect a meta leader.
  for (int i = 0; i < nodes; ++i)
    if (!Launch(i, error)) return false;
  // The placement probe gets what the polling leaves of this deadline: with a limit of 30 s and
  // nodes that answered after 12 s, it has 18 s.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < nodes; ++i)
    if (!JetStreamAnswers(i, limit)) {
      *error = "JetStream did not answer on node " + std::to_string(i) +
               " within " + std::to_string(limit.count()) + " s (see " +
               nodes_[i]->log.string() + ")";
      // The error names a log inside this directory, hence the call to keep it.
      dir_.Keep();
      return false;
    }
  if (nodes > 1 && !PlacesReplicas(end)) {
    *error = "the cluster did not place a stream on " +
             std::to_string(std::min(nodes, 5)) + " nodes in time";
    dir_.Keep();
    return false;
  }
  return true;
}

// Retries a memory stream every 100 ms with one replica per node, capped at the 5 JetStream
// allows: three nodes give 3 replicas, seven give 5. Success shows that enough peers accept
// placements, which an answered account request does not.
bool NatsCluster::PlacesReplicas(std::chrono::steady_clock::time_point end) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool placed = false;
  if (natsConnection_ConnectTo(&nc, Urls().c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    const char* subjects[] = {"fmcc.test.ready"};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "FMCC_TEST_READY";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    cfg.Replicas = std::min(size(), 5);
    while (!placed && std::chrono::steady_clock::now() < end) {
      jsErrCode code = static_cast<jsErrCode>(0);
      placed = js_AddStream(nullptr, js, &cfg, nullptr, &code) == NATS_OK;
      if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (placed) js_DeleteStream(js, cfg.Name, nullptr, nullptr);
  }
  // Both calls accept null, so a failed connection takes this path too.
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return placed;
}

void NatsCluster::Stop(int i) {
  nodes_.at(i)->process.Stop(SIGTERM, std::chrono::seconds(10));
}

// A node that is running but does not answer in time is left running.
bool NatsCluster::Restart(int i, std::string* error,
                          std::chrono::seconds limit) {
  if (!Launch(i, error)) return false;
  if (JetStreamAnswers(i, limit)) return true;
  *error = "node " + std::to_string(i) + " did not answer within " +
           std::to_string(limit.count()) + " s";
  return false;
}

bool NatsCluster::Running(int i) { return nodes_.at(i)->process.Running(); }

std::string NatsCluster::Url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_.at(i)->clientPort);
}

std::string NatsCluster::Urls() const {
  std::string all;
  for (int i = 0; i < size(); ++i) all += (i == 0 ? "" : ",") + Url(i);
  return all;
}

bool NatsCluster::Launch(int i, std::string* error) {
  Node& n = *nodes_.at(i);
  // Appending keeps the output from before a restart.
  const int log =
      ::open(n.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ChildOptions o;
  o.args = {"nats-server", "-c", n.config.string()};
  o.stdoutFd = log;
  o.stderrFd = log;
  const bool ok = n.process.Start(o, error);
  if (log >= 0) ::close(log);
  return ok;
}

// Each round makes a new connection. A node whose process has exited ends the wait at once instead
// of using up the limit.
bool NatsCluster::JetStreamAnswers(int i, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string url = Url(i);
  while (std::chrono::steady_clock::now() < end) {
    if (!nodes_.at(i)->process.Running()) return false;
    natsConnection* nc = nullptr;
    bool answered = false;
    if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK) {
      jsCtx* js = nullptr;
      jsOptions jo;
      jsOptions_Init(&jo);
      // Milliseconds per request: a node without a leader holds up a round only briefly before the
      // process and the deadline are looked at again.
      jo.Wait = 1000;
      if (natsConnection_JetStream(&js, nc, &jo) == NATS_OK) {
        jsAccountInfo* ai = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        answered = js_GetAccountInfo(&ai, js, nullptr, &code) == NATS_OK;
        jsAccountInfo_Destroy(ai);
        jsCtx_Destroy(js);
      }
      natsConnection_Destroy(nc);
    }
    if (answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace fmcc_test
