// Leases on the partitions of the alarm stream, and on named single-holder
// tasks, kept in a JetStream key-value bucket shared by the fmcorr serve
// processes of a cluster, so that each partition is consumed by one
// process at a time and the partitions are spread evenly among the live
// processes.
//
// The bucket (default FM_LEASES) is created when missing: history 1, file
// storage, `replicas` replicas (1 on a server that is not clustered), and a
// maximum age of `ttlMs`, so that a key not written again for that long
// disappears. A bucket that exists with another maximum age is refused:
// every process of a cluster must use the same ttl.
//
// Keys, each holding the name of the node that wrote it:
//   member.<node>     a live process; written every round
//   partition.<p>     the lease of partition p (0 <= p < partitions)
//   task.<name>       the lease of a task
// A lease is taken by creating its key (which succeeds only when it is
// absent: never written, deleted, or expired), renewed by an update made on
// the revision last written, and given back by an update on that revision
// to "released" followed by a delete. An update on a revision that is no
// longer the latest fails: whoever made the newer one holds the key, and a
// holder never deletes a key that is no longer its own.
//
// Rounds, every ttl/4 on the lease thread: the member key is written, every
// lease held is renewed, and the live members are read (the member keys
// present; one missed by a single reading still counts). A lease whose last
// renewal that succeeded is older than ttl/2 is lost (Lost, TaskHeld(name,
// false)) whatever the bucket says, so that its holder stops well before
// another node can take it at ttl. With the members sorted by name, member i's
// share of the P partitions is P/N + (i < P%N ? 1 : 0). Holding more than its
// share, a member asks its listener to give up the extras, highest partition
// first (Release); the key stays its own, renewed, until the listener says it
// is done (Released), and is then given back. Holding fewer, it takes absent
// partitions, lowest first, up to its share. Nothing is taken before a
// round has passed since the member key was first written, so that
// processes starting together see each other instead of all taking
// everything first. Every member tries to take every task that is absent;
// its holder renews it.
//
// Failures. Every call to the servers is bounded by ttl/4 (the timeouts of
// this object's own JetStream context on the connection it was given). A
// round that fails (the connection down while the client reconnects, a
// timeout, a stream electing its leader) is abandoned and tried again at
// the next round; onEvent is told once when rounds begin to fail, when the
// reason changes and when they work again, not at every round. An update
// that timed out may still have been stored: when a renewal is then refused,
// the key is read back and kept when its latest value is this node's own.
//
// What the bucket holds is not trusted: a key or value longer than 256
// bytes, or not of the form above, is ignored (traced once per change of
// what is ignored, cut and escaped); it never grows what this object holds.
//
// Threads: the listener is called on the lease thread, one call at a time,
// never with a lock of this object held; it may call Released from there
// or from any other thread. Held, Members, TaskHeld and the figures may be
// used from any thread. Stop (and the destructor) must not be called from a
// listener call.
#ifndef FMCORR_PARTITION_LEASES_H_
#define FMCORR_PARTITION_LEASES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jetstream.h"

namespace fmcorr {

struct LeaseOptions {
  // 1..64 bytes of [A-Za-z0-9_-]; created when missing.
  std::string bucket = "FM_LEASES";
  // This process's unique name: 1..64 bytes of [A-Za-z0-9_-].
  std::string node;
  int partitions = 0;  // P, 1..1024
  // Of the bucket when this call creates it (1..5); 1 when the server is
  // not clustered.
  int replicas = 3;
  // A lease not renewed this long expires (the bucket's maximum age);
  // 400 ms .. 10 min.
  int ttlMs = 6000;
  // Named single-holder leases, e.g. "ack-not-cleared": each 1..64 bytes of
  // [A-Za-z0-9_-], distinct; at most 64.
  std::vector<std::string> tasks;
  // One line per acquisition, release, loss and failure; on the lease
  // thread (or on the thread of Start); may be empty.
  std::function<void(const std::string&)> onEvent;
  // How long Start tries again while the servers do not answer (no
  // JetStream leader yet) before it gives up.
  int startPatienceMs = 10000;
};

// What a holder does with its leases. Called on the lease thread, one call
// at a time.
class LeaseListener {
 public:
  virtual ~LeaseListener() = default;
  // The partition is now held: start consuming it.
  virtual void Acquired(int partition) = 0;
  // Give it up: stop fetching, finish what was taken, then call
  // PartitionLeases::Released(partition) (any thread, later). The lease is
  // kept until then.
  virtual void Release(int partition) = 0;
  // No longer held (renewal failing, or another node holds it): stop at
  // once, Released is not expected.
  virtual void Lost(int partition) = 0;
  // The task is now held (true) or no longer (false).
  virtual void TaskHeld(const std::string& task, bool held) = 0;
};

class PartitionLeases {
 public:
  // Uses `js`'s connection (which must outlive the object); connects
  // nothing itself. Finds or creates the bucket, writes the member key and
  // starts the lease thread. nullptr with the reason in `error` for options
  // out of range, a bucket that cannot be made or read, or one of another
  // ttl.
  static std::unique_ptr<PartitionLeases> Start(JetStream& js,
                                                const LeaseOptions& o,
                                                LeaseListener* listener,
                                                std::string* error);
  // Stop().
  ~PartitionLeases();
  PartitionLeases(const PartitionLeases&) = delete;
  PartitionLeases& operator=(const PartitionLeases&) = delete;

  // The listener is done with a partition it was asked to Release; the key
  // is given back at once. A partition not being released is ignored. Any
  // thread.
  void Released(int partition);

  // Gives everything back: every partition held is Release()d, and the
  // lease thread waits up to `patience` for Released (renewing meanwhile),
  // giving back each key as it comes, so that another node takes it at
  // once; then the tasks are given back (TaskHeld(name, false) first), the
  // member key is deleted and the thread ends. Partitions not Released in
  // time are left to expire. Later calls return at once.
  void Stop(
      std::chrono::milliseconds patience = std::chrono::milliseconds(10000));

  // The partitions whose lease is held, the ones being released included;
  // ascending.
  std::vector<int> Held() const;
  // Live members seen at the last round that read them (this one included).
  int Members() const;
  bool TaskHeld(const std::string& task) const;

  // Figures for metrics: leases taken, leases lost (partitions and tasks),
  // rounds run, rounds that failed.
  long acquisitions() const { return acquisitions_.load(); }
  long losses() const { return losses_.load(); }
  long rounds() const { return rounds_.load(); }
  long failedRounds() const { return failedRounds_.load(); }

 private:
  struct Kv;
  using Clock = std::chrono::steady_clock;
  struct Lease {
    std::string key;
    uint64_t revision = 0;
    Clock::time_point renewed{};  // when the last renewal that worked began
    bool releasing = false;       // Release() called
    bool released = false;        // Released() came: to be given back
  };

  PartitionLeases(const LeaseOptions& o, LeaseListener* listener,
                  std::unique_ptr<Kv> kv);
  void Run();
  // One round; false (with the reason) when it was abandoned.
  bool Round(std::string* failure);
  void DropExpired(Clock::time_point now);
  // Renews one lease; false when the round is to be abandoned.
  bool Renew(Lease& lease, bool* lost, std::string* failure);
  // Takes what Released reported and gives those keys back.
  void GiveBackReleased();
  // Gives a key back (update to "released", then delete); true when it is
  // no longer to be tried.
  bool GiveBack(Lease& lease);
  // Creates a key; true when it is now held, with its revision.
  bool Take(const std::string& key, uint64_t* revision,
            Clock::time_point* renewed, bool* transient, std::string* failure);
  void Balance(const std::set<std::string>& members,
               const std::set<int>& present, bool* abandoned,
               std::string* failure);
  void TakeTasks(const std::set<std::string>& present, bool* abandoned,
                 std::string* failure);
  void Finish();
  void Publish();
  void Event(const std::string& line) const;

  const LeaseOptions opt_;
  LeaseListener* const listener_;
  std::unique_ptr<Kv> kv_;
  const std::chrono::milliseconds round_;  // ttl/4
  const std::chrono::milliseconds keep_;   // ttl/2

  // The lease thread's own state.
  std::map<int, Lease> partitions_;
  std::map<std::string, Lease> tasks_;
  Clock::time_point acquireFrom_{};  // a round after the first member write
  // Keys whose creation timed out: read back at the next try.
  std::set<std::string> uncertain_;
  std::string failing_;  // the reason rounds fail, empty while they work
  // The members of the last reading, with the readings in a row that
  // missed them since.
  std::map<std::string, int> missed_;
  long ignoredSeen_ = 0;
  bool stopping_ = false;
  Clock::time_point stopBy_{};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::set<int> releasedAsk_;  // guarded by mu_: Released calls to apply
  bool stop_ = false;          // guarded by mu_
  std::chrono::milliseconds patience_{0};  // guarded by mu_
  std::vector<int> held_;                  // guarded by mu_
  std::set<std::string> tasksHeld_;        // guarded by mu_
  int members_ = 0;                        // guarded by mu_
  std::mutex stopMu_;                      // one Stop at a time
  std::thread thread_;
  std::atomic<long> acquisitions_{0}, losses_{0}, rounds_{0}, failedRounds_{0};
};

}  // namespace fmcorr

#endif  // FMCORR_PARTITION_LEASES_H_
