// Publishing alarm records into the alarm stream's partitions, each
// acknowledged by the stream, in order within each partition, retried when
// refused or unanswered, and never dropped without a report.
//
// Order. A partition has at most one message in flight: its next record is
// sent once the stream has acknowledged the one before it (stored, or a
// duplicate of a stored one), or given it up. A retry therefore never
// overtakes a later record of its partition; the partitions are published
// side by side, so the partition count bounds how many messages are in
// flight. A retry sends the same Nats-Msg-Id, so a message whose
// acknowledgement was lost is stored once (the stream's duplicate window).
//
// Memory. Records read ahead wait in their partition's queue; Add waits
// while `maxQueued` records are queued or in flight, so the memory held is
// bounded whatever the input's length.
//
// Threads: the publisher sends and retries on a thread of its own, so a
// slow input does not hold back what was read. One thread calls Add,
// Finish and counts(); OnAck may be called from any thread (it is the
// JetStream client's acknowledgement callback). One mutex guards the
// state; it is never held while the client is called.
#ifndef FMCORR_ALARM_FEED_H_
#define FMCORR_ALARM_FEED_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jetstream.h"

namespace fmcorr {

struct FeedOptions {
  std::string feedName;  // the Fm-Feed header and the Nats-Msg-Id's prefix
  int partitions = 12;
  size_t maxQueued = 4096;
  // How long a record is sent again after its first send was refused or
  // went unanswered (a cluster electing its leaders, nodes coming back),
  // before it is given up and reported.
  std::chrono::milliseconds retryFor{60000};
  std::chrono::milliseconds firstBackOff{100};  // doubled after each try
  std::chrono::milliseconds maxBackOff{2000};
  // An attempt the client has not answered after this long counts as
  // timed out (the client's own timeout should come first).
  std::chrono::milliseconds answerLimit{10000};
};

struct FeedCounts {
  long published = 0;     // records sent at least once
  long acknowledged = 0;  // records the stream acknowledged
  long duplicates = 0;    // of them, acknowledged as duplicates
  long retries = 0;       // sends after the first
  long failed = 0;        // records given up after retryFor
  // "line N: reason" of the first kKeptFailures given-up records.
  std::vector<std::string> failures;
};

class FeedPublisher {
 public:
  static constexpr size_t kKeptFailures = 100;

  // `js` is not owned and must outlive the publisher; its onAck must call
  // this object's OnAck. Starts the publishing thread.
  FeedPublisher(JetStream* js, const FeedOptions& o);
  // Stops the publishing thread; records not yet acknowledged are
  // abandoned unless Finish was called.
  ~FeedPublisher();
  FeedPublisher(const FeedPublisher&) = delete;
  FeedPublisher& operator=(const FeedPublisher&) = delete;

  // The Nats-Msg-Id of `line`: "<feed name>:<line>".
  static std::string MessageId(const std::string& feedName, long line);

  // Queues `body` (line `line` of the input) for partition `partition`
  // (REQUIRES: 0 <= partition < partitions); waits while the queue is
  // full. REQUIRES: Finish not called.
  void Add(long line, int partition, std::string body);

  // Waits until every record queued was acknowledged or given up, and
  // stops the publishing thread.
  void Finish();

  // Stops the publishing thread at once, leaving what is not acknowledged
  // (a failed run). OnAck may still be called, and is passed over.
  void Abandon();

  void OnAck(const PublishAck& ack);

  // The counts so far (final after Finish).
  FeedCounts counts() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    long line = 0;
    std::string body;
    int tries = 0;
    std::chrono::steady_clock::time_point firstSent;
  };
  struct Partition {
    std::deque<Record> queue;
    bool inFlight = false;
    std::string inFlightId;
    Clock::time_point sentAt;
    Clock::time_point retryAt;
  };

  void Run();
  // REQUIRES: mu_ held.
  void Answered(int p, bool ok, bool duplicate, const std::string& error);

  JetStream* js_;
  const FeedOptions o_;

  mutable std::mutex mu_;
  std::condition_variable work_;   // answers, records or stop for Run
  std::condition_variable space_;  // room in the queue, or the end
  std::vector<Partition> parts_;
  size_t queued_ = 0;
  FeedCounts counts_;
  std::vector<PublishAck> answers_;
  // Of the messages in flight: their id and partition.
  std::unordered_map<std::string, int> inFlight_;
  bool stop_ = false;     // Finish or the destructor
  bool abandon_ = false;  // the destructor without Finish
  std::thread thread_;
};

}  // namespace fmcorr

#endif  // FMCORR_ALARM_FEED_H_
