// ClusterIntake: what fmcorr serve runs to take its alarms from the alarm
// stream of a JetStream cluster, sharing the stream's partitions with the
// other processes by leases (partition_leases.h) and consuming those it
// holds (stream_intake.h).
//
// Two connections to the cluster: one for the stream's messages, one for
// the leases, so that a busy intake never delays a renewal. The alarm
// stream is created when missing (12 partitions, 3 replicas, or 1 on a
// server that is not clustered), as fmcorr feed creates it.
//
// The leases drive the intake: a partition acquired is consumed; one to be
// given up (the partitions are spread again) is drained first, so that the
// next holder starts after the last record this process took and stored;
// one lost (this process could not renew it in time, or found another
// holder) is dropped at once: what was taken from it is still stored, and
// what was not acknowledged is delivered again to the next holder, whose
// table passes over the duplicates.
//
// The acknowledged-not-cleared task is a lease of its own: `ackTask` is
// told when this process takes it and when it lets it go.
//
// Threads: the lease callbacks run on the lease thread; the figures from
// any thread; RequestStop/StopNow from any thread; Stop from the owner.
#ifndef FMCORR_CLUSTER_INTAKE_H_
#define FMCORR_CLUSTER_INTAKE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jetstream.h"
#include "partition_leases.h"
#include "stream_intake.h"

namespace fmcorr {

struct ServeFigures;

class ClusterIntake : public LeaseListener {
 public:
  static constexpr const char* kAckTask = "ack-not-cleared";

  struct Options {
    std::vector<std::string> urls;
    std::string stream = "FM_ALARMS";
    std::string bucket = "FM_LEASES";
    std::string node;  // empty: "<host name>-<pid>"
    int leaseMs = 6000;
    // Told true when this process takes the task's lease, false when it
    // lets it go (lease thread).
    std::function<void(bool)> ackTask;
    std::function<void(const std::string&)> onEvent;
  };

  // Connects, finds or creates the stream, opens the intake and starts the
  // leases. Throws CommandError (the reason, URLs redacted).
  explicit ClusterIntake(Options options);
  // Stop().
  ~ClusterIntake() override;
  ClusterIntake(const ClusterIntake&) = delete;
  ClusterIntake& operator=(const ClusterIntake&) = delete;

  // The record source of the pipeline.
  StreamIntake& intake() { return intake_; }
  // This process's name among the lease holders.
  const std::string& node() const { return options_.node; }

  // The intake stops fetching (it ends once it has handed on what it took);
  // the leases are kept until Stop.
  void RequestStop();
  void StopNow();
  // Gives every lease back, so that the others take the partitions at once,
  // and closes the connections. REQUIRES: the pipeline has ended (every
  // record taken is done). Idempotent.
  void Stop();

  // Adds the cluster's figures to `f`.
  void Figures(ServeFigures* f) const;

  // LeaseListener.
  void Acquired(int partition) override;
  void Release(int partition) override;
  void Lost(int partition) override;
  void TaskHeld(const std::string& task, bool held) override;

 private:
  Options options_;
  std::unique_ptr<JetStream> streamConn_;
  std::unique_ptr<JetStream> leaseConn_;
  StreamIntake intake_;
  std::unique_ptr<PartitionLeases> leases_;
  int partitions_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> taskHeld_{false};
  std::atomic<bool> leasesStopped_{false};
};

// "<host name>-<pid>" with every byte outside [A-Za-z0-9_-] replaced by
// '_', at most 64 bytes.
std::string DefaultNodeName();

}  // namespace fmcorr

#endif  // FMCORR_CLUSTER_INTAKE_H_
