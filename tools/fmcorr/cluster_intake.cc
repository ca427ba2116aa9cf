/*
 * Ties a stream intake to a set of partition leases, so that lease callbacks decide which
 * partitions are consumed. The constructor works in a fixed order, from stream to intake to
 * leases, because the leases need the partition count that the intake reports. Failures on that
 * path become a CommandError. Stopping takes two steps: a request sets a flag that keeps newly
 * acquired partitions from being consumed, and Stop later ends the leases.
 */
#include "cluster_intake.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "commands.h"
#include "serve_metrics.h"

namespace fmcorr {

namespace {

constexpr int kDefaultPartitions = 12;
constexpr int kDefaultReplicas = 3;

std::unique_ptr<JetStream> ConnectOrThrow(const std::vector<std::string>& urls,
                                          const char* what) {
  JetStream::Options o;
  o.urls = urls;
  o.maxReconnect = -1;  // a server keeps trying
  std::string error;
  std::unique_ptr<JetStream> js = JetStream::Connect(o, &error);
  if (!js)
    throw CommandError(std::string("cannot connect to NATS for the ") + what +
                       ": " + error);
  return js;
}

}  // namespace

std::string DefaultNodeName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so a host name cut short still
  // ends in a null.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = std::string(host[0] != '\0' ? host : "fmcorr") + "-" +
                     std::to_string(getpid());
  for (char& c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '_' || c == '-'))
      c = '_';
  // Cut from the front, because the pid at the end tells processes on one host apart: a 70-byte
  // host name with "-1234" makes 75 bytes and loses its first 11.
  if (name.size() > 64) name.erase(0, name.size() - 64);
  return name;
}

ClusterIntake::ClusterIntake(Options options) : options_(std::move(options)) {
  if (options_.node.empty()) options_.node = DefaultNodeName();
  streamConn_ = ConnectOrThrow(options_.urls, "alarm stream");
  AlarmStreamInfo info;
  std::string error;
  if (!streamConn_->EnsureAlarmStream(options_.stream, kDefaultPartitions,
                                      false, kDefaultReplicas, false, &info,
                                      &error))
    throw CommandError(error);
  if (info.created && options_.onEvent)
    options_.onEvent("created the stream " + options_.stream + " (" +
                     std::to_string(info.partitions) + " partitions, " +
                     std::to_string(info.replicas) + " replicas)");
  StreamIntake::Options io;
  io.stream = options_.stream;
  io.onEvent = options_.onEvent;
  if (!intake_.Open(*streamConn_, io, &error)) throw CommandError(error);
  partitions_ = intake_.partitions();
  leaseConn_ = ConnectOrThrow(options_.urls, "leases");
  LeaseOptions lo;
  lo.bucket = options_.bucket;
  lo.node = options_.node;
  lo.partitions = partitions_;
  // The count the stream reports, not kDefaultReplicas, so the lease bucket follows a stream that
  // has fewer copies.
  lo.replicas = info.replicas;
  lo.ttlMs = options_.leaseMs;
  lo.tasks = {kAckTask};
  lo.onEvent = options_.onEvent;
  // Comes last: the leases get `this` and may call back from their own thread, so the intake must
  // be open by then.
  leases_ = PartitionLeases::Start(*leaseConn_, lo, this, &error);
  if (!leases_) throw CommandError(error);
}

ClusterIntake::~ClusterIntake() { Stop(); }

void ClusterIntake::RequestStop() {
  stopping_ = true;
  intake_.RequestStop();
}

void ClusterIntake::StopNow() {
  stopping_ = true;
  intake_.StopNow();
}

// The exchange lets only the first caller stop the leases, so an explicit Stop can be followed by
// the destructor's.
void ClusterIntake::Stop() {
  stopping_ = true;
  // They call back into the intake while they give the partitions back;
  // the object stays for the figures (it holds nothing after its stop).
  if (leases_ && !leasesStopped_.exchange(true)) leases_->Stop();
}

// The values are read one after another while the intake may be running, so they are not a
// snapshot of one instant.
void ClusterIntake::Figures(ServeFigures* f) const {
  f->cluster = true;
  f->partitions = partitions_;
  f->streamReceived = intake_.received();
  f->streamRefused = intake_.refused();
  f->streamAcknowledged = intake_.acknowledged();
  f->streamRedelivered = intake_.redelivered();
  f->streamAstray = intake_.astray();
  f->ackTaskHeld = taskHeld_.load();
  if (const PartitionLeases* l = leases_.get()) {
    f->partitionsHeld = static_cast<int>(l->Held().size());
    f->members = l->Members();
    f->leaseAcquisitions = l->acquisitions();
    f->leaseLosses = l->losses();
  }
}

void ClusterIntake::Acquired(int partition) {
  // After the stop nothing more is taken; the lease is given back by Stop.
  if (!stopping_) intake_.Consume(partition);
}

// The lease is released from the drain's callback, not when Drain returns. The callback holds a
// plain pointer, so the leases object must outlive a pending drain.
void ClusterIntake::Release(int partition) {
  PartitionLeases* leases = leases_.get();
  intake_.Drain(partition,
                [leases, partition] { leases->Released(partition); });
}

void ClusterIntake::Lost(int partition) { intake_.Drop(partition); }

void ClusterIntake::TaskHeld(const std::string& task, bool held) {
  if (task != kAckTask) return;
  // Stored before the callback runs, so that Figures called from within it sees the new state.
  taskHeld_ = held;
  if (options_.ackTask) options_.ackTask(held);
}

}  // namespace fmcorr
