// The JetStream intake of fmcorr serve: the record source of the pipeline
// over the partitions of the alarm stream (jetstream.h) that this process
// holds.
//
// Partition p is read through the durable pull consumer "fm-p<p>" (filter
// fm.alarms.<p>, acknowledgement policy "all", delivery from a start
// sequence). Consume(p) makes that consumer afresh: it reads the ack floor
// of the consumer left by the partition's previous holder (this process or
// another), deletes it and creates a new one that starts at the first
// stream sequence of p not yet acknowledged. The previous holder's
// unacknowledged messages therefore come first and in order, never after
// later ones. A consumer that is gone while it is read (deleted, lost with
// its servers) is made again from the first record this process has not
// yet acknowledged.
//
// Each message is one record as a line of the replay format with the time
// column (docs/cluster.md). A message of p is handed to Next in stream order,
// with the origin {kIntakeConn + p, its stream sequence, "jetstream:<stream>"}:
// the pipeline stores it under that key, so a message delivered twice (a
// redelivery, a takeover) is passed over as a duplicate, not stored twice.
//
// Acknowledgement. Done may report records out of order; per partition the
// intake keeps the records taken and not yet acknowledged in stream order
// and acknowledges (policy "all": one acknowledgement covers every earlier
// message) the last record of the prefix that is done, once 1000 records of
// the prefix wait or 100 ms after the last acknowledgement, whichever comes
// first. The ack floor thus never moves over a record that is not stored.
// A message that is not a record (not a replay line with the time column, or
// longer than maxBody) is refused: Next says kRefused with its partition,
// sequence and the reason, and it counts as done at once (it can never be
// stored).
//
// Memory. Per partition at most maxAckPending messages are taken and not
// acknowledged (the consumer is made with that bound too): fetching p waits
// while that many are held. A message longer than maxBody is refused without
// its body being copied.
//
// One fetcher per consumer. A message that a fetch brings after its
// partition was dropped is not handed on, and the next holder's consumer
// must not have delivered it: with policy "all" that holder's later
// acknowledgement would cover it. So a holder stops fetching (Drop, at the
// latest when its lease ends) before another makes the consumer afresh; a
// pull of this intake waits at most 100 ms at the servers. Within one
// process Consume after Drop waits for the dropped partition's last fetch.
//
// Deliveries that go astray. A message the consumer delivered may never
// arrive (it was on its way through a connection or a route to a server
// that stopped); the consumer counts it delivered, and with policy "all" an
// acknowledgement of a later record would cover it, and it would be lost.
// Every delivery carries the consumer's own count of deliveries, which
// goes up by one each time; a count that skips means one went astray:
// nothing after it is taken, and the consumer is deleted and made again
// from the first record not acknowledged (those taken and not done come
// again and are recognised). One that went astray last, with nothing after
// it, is delivered again after AckWait, and its count shows the gap then.
//
// Failures. A fetch that fails (a server stopped, the connection lost for a
// while) is tried again 100 ms later, twice as long after each next failure
// up to 2 s; nothing taken is dropped meanwhile. onEvent gets one line per
// consumer made, drained or dropped, and per failure (at most one line per
// partition every 5 s, with the count of failures since).
//
// Threads. Consume, Drain, Drop, RequestStop, StopNow and the figures may be
// used from any thread; Next and LastOrigin on the pipeline's reader thread;
// Done on its output thread. Each consumed partition is fetched on a thread
// of its own; one more thread sends the timed acknowledgements and finishes
// drains. The JetStream object must outlive the intake. Destroying the
// intake stops fetching, acknowledges what is done and flushes the
// connection (for at most a second); the consumers stay on the servers for
// the next holder.
#ifndef FMCORR_STREAM_INTAKE_H_
#define FMCORR_STREAM_INTAKE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_pipeline.h"
#include "jetstream.h"
#include "replay_csv.h"

namespace fmcorr {

// The origin connection of the intake's partition 0; partition p is
// kIntakeConn + p. The high bit keeps it apart from the TCP alarm port's
// connection ids, which count from 1.
constexpr uint64_t kIntakeConn = uint64_t{1} << 62;

class StreamIntake : public RecordSource {
 public:
  struct Options {
    std::string stream = "FM_ALARMS";
    // A longer message is refused (acknowledged, counted, named in the
    // error), never held.
    size_t maxBody = 65536;
    int fetchBatch = 256;  // messages per pull
    // Per partition: the most messages delivered and not acknowledged.
    int maxAckPending = 20000;
    // The consumer's AckWait: a message not acknowledged within it is
    // delivered again (and passed over here when it is still held).
    int ackWaitMs = 30000;
    // One line per consumer made, drained or dropped and per failure
    // (rate-limited), from the intake's threads (sometimes with its lock
    // held: it must not call back into the intake); may be empty.
    std::function<void(const std::string&)> onEvent;
  };

  StreamIntake();
  // Stops fetching, acknowledges what is done, joins the threads.
  ~StreamIntake() override;
  StreamIntake(const StreamIntake&) = delete;
  StreamIntake& operator=(const StreamIntake&) = delete;

  // Finds the stream (it must exist: fmcorr feed or the service creates it
  // with EnsureAlarmStream) and its partition count. False with `error`.
  // Call once, before anything else.
  bool Open(JetStream& js, const Options& o, std::string* error);
  int partitions() const { return partitions_; }

  // Begins consuming partition p (0 <= p < partitions()): makes its consumer
  // afresh (above) on a thread of its own, trying again while the servers do
  // not answer. Nothing when p is being consumed already; a partition being
  // drained is dropped first (its drain is then never reported).
  void Consume(int p);
  // Stops fetching p; `drained` is called once (from an intake thread, or at
  // once when p is not consumed) when every record taken from p has been
  // reported Done and its acknowledgement has been sent and flushed; never
  // when p is dropped or the intake destroyed first.
  void Drain(int p, std::function<void()> drained);
  // Stops fetching p at once (its lease is lost): the records already taken
  // are still handed on by Next and stored, but no acknowledgement is sent
  // for them any more (the next holder delivers them again).
  void Drop(int p);

  // kRecord with its origin (LastOrigin); kRefused (error: partition,
  // sequence, reason); kIdle after at most 50 ms with nothing waiting;
  // after RequestStop or StopNow, once what was fetched has been handed on,
  // kEnd.
  Status Next(ReplayRecord* record, int64_t* dueUs,
              std::string* error) override;
  // How long Next waits for a message when none is waiting (50 ms unless
  // set).
  void SetIdleWait(std::chrono::milliseconds wait) override {
    idleWait_ = wait;
  }
  RecordOrigin LastOrigin() const override { return lastOrigin_; }
  // Marks the records done; acknowledges the prefixes that are due.
  void Done(const std::vector<RecordOrigin>& done) override;

  // Stops fetching every partition: what a fetch under way brings afterwards
  // is not taken (the next holder gets it). Next hands on what was taken,
  // then says kEnd; Done and the acknowledgements go on until the intake is
  // destroyed. StopNow is the same (nothing waits to be read off a socket
  // here).
  void RequestStop();
  void StopNow();
  bool StopRequested() const override { return stop_.load(); }

  // Figures.
  long received() const { return received_.load(); }  // messages taken
  long refused() const { return refused_.load(); }    // of them not records
  // Messages covered by an acknowledgement sent.
  long acknowledged() const { return acknowledged_.load(); }
  // Messages delivered with a delivery count above 1.
  long redelivered() const { return redelivered_.load(); }
  // Deliveries found missing (a consumer sequence skipped): each time the
  // consumer was made again from the first record not acknowledged.
  long astray() const { return astray_.load(); }
  int consumers() const { return consumers_.load(); }  // being consumed

 private:
  struct Entry;
  struct Part;
  struct Item;
  using Clock = std::chrono::steady_clock;

  void FetchLoop(std::shared_ptr<Part> part);
  // Makes the consumer of `part` (see Consume) and subscribes to it.
  bool MakeConsumer(Part& part, bool fresh, std::string* error);
  // Takes one fetched message into `part` and the queue; mu_ held.
  void Take(Part& part, Item&& item, const std::string& reply);
  void AckLoop();
  // Acknowledges the done prefix of `part` when due (or `force`); mu_ held.
  void AckPrefix(Part& part, bool force);
  // Retires the current part of p (dropped or drained); mu_ held.
  void Retire(int p, bool dropped);
  void Failure(Part& part, const std::string& what);
  void Event(const std::string& text);

  Options opt_;
  JetStream* js_ = nullptr;
  int partitions_ = 0;
  std::shared_ptr<const std::string> streamKey_;

  mutable std::mutex mu_;
  std::condition_variable readyCv_;  // the queue got an item, or the stop
  std::condition_variable ackCv_;    // the ack thread has work
  std::condition_variable fetchCv_;  // room for a fetch, or a stop
  std::map<int, std::shared_ptr<Part>> parts_;  // being consumed
  std::vector<std::shared_ptr<Part>> retired_;  // threads still to join
  std::deque<Item> queue_;                      // fetched, not yet handed
  bool closing_ = false;                        // the destructor runs
  std::thread ackThread_;
  RecordOrigin lastOrigin_;
  std::chrono::milliseconds idleWait_{50};  // the thread of Next

  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0}, refused_{0}, acknowledged_{0},
      redelivered_{0}, astray_{0};
  std::atomic<int> consumers_{0};
};

}  // namespace fmcorr

#endif  // FMCORR_STREAM_INTAKE_H_
