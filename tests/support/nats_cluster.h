// Test support: a JetStream cluster of nats-server nodes on the loopback
// interface, each with its own configuration and store directory below one
// temporary directory.
#ifndef FMCC_TESTS_SUPPORT_NATS_CLUSTER_H_
#define FMCC_TESTS_SUPPORT_NATS_CLUSTER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fmcc_test {

// Whether a nats-server program is in PATH (the cluster tests skip
// without one).
bool HaveNatsServer();

// N nodes (Start), each listening for clients and routes on ports of
// 127.0.0.1 that were free when Start chose them; a node keeps its ports
// and store across Stop/Restart, so what it stored survives. Start waits
// until every node answers a JetStream account request (the cluster has a
// meta leader) and the cluster places a stream replicated on every node (a
// probe stream, deleted at once). The destructor kills (SIGKILL) and reaps
// every node still running and then removes the directory, so a failing test or
// an exception leaves nothing behind. Each node's output goes to
// <dir>/n<i>/server.log.
//
// Not thread-safe: one thread starts, stops and asks the object; the URLs
// it hands out may be used anywhere.
class NatsCluster {
 public:
  NatsCluster();
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Starts `nodes` nodes (1: a single server, not clustered) and waits up
  // to `limit` for JetStream to answer; false with the reason in `error`.
  bool Start(int nodes, std::string* error,
             std::chrono::seconds limit = std::chrono::seconds(30));

  // SIGTERM to node `i` and waits for its exit (killed after 10 s).
  void Stop(int i);
  // Starts node `i` again with its configuration and store, and waits up to
  // `limit` for it to answer a JetStream request; false with the reason.
  bool Restart(int i, std::string* error,
               std::chrono::seconds limit = std::chrono::seconds(30));
  bool Running(int i);
  // Node `i`'s process id while it runs, else 0.
  pid_t pid(int i) const { return nodes_.at(i)->process.pid(); }

  int size() const { return static_cast<int>(nodes_.size()); }
  // "nats://127.0.0.1:<port>" of node `i`.
  std::string Url(int i) const;
  // Every node's URL, joined by commas.
  std::string Urls() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  struct Node {
    int clientPort = 0;
    int clusterPort = 0;
    std::filesystem::path config;
    std::filesystem::path log;
    ChildProcess process;
  };

  bool Launch(int i, std::string* error);
  // Whether the cluster creates a stream replicated on every node (up to
  // 5) before `end`: its peers all take part in placements.
  bool PlacesReplicas(std::chrono::steady_clock::time_point end);
  // Whether node `i` answers a JetStream account request within `limit`.
  bool JetStreamAnswers(int i, std::chrono::seconds limit);

  TempDir dir_;  // outlives the nodes: declared before them
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_NATS_CLUSTER_H_
