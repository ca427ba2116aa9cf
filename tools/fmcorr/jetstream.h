// A small wrapper of the NATS C client for fmcorr: one connection to a
// JetStream cluster, the alarm stream's creation, and asynchronous
// publishing with an acknowledgement for every message.
//
// The alarm stream. Its subjects are fm.alarms.0 ... fm.alarms.<P-1>, one
// for each of its P partitions, listed one by one in the stream's
// configuration: the partition count is the number of those subjects (the
// servers' stream configuration has no field of our own to keep it in),
// and a publish to a partition the stream does not have is refused by the
// servers instead of being stored where nobody reads. File storage; the
// servers' default duplicate window (2 minutes) for Nats-Msg-Id.
//
// Errors are returned as text (the client's and the servers' own words);
// no text this file makes holds the credentials of a URL (RedactNatsUrl).
//
// Threads: a JetStream object is used by one thread at a time, except that
// the acknowledgement callback runs on a thread of the client library
// (see Options::onAck). Destroying the object closes the connection and
// drops what is still waiting for an acknowledgement, without calling the
// callback for it.
#ifndef FMCORR_JETSTREAM_H_
#define FMCORR_JETSTREAM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct __natsConnection;
struct __jsCtx;

namespace fmcorr {

// The subject of the alarm stream's partition `p`: "fm.alarms.<p>".
std::string AlarmSubject(int partition);

// `url` with any user, password or token before the host replaced by
// "***" ("nats://***@host:4222"): the form for messages and traces.
std::string RedactNatsUrl(const std::string& url);

// Splits "URL[,URL...]" into URLs; false with the reason (redacted) when
// one is empty or is not nats://HOST:PORT, HOST:PORT or nats://HOST.
bool ParseNatsUrls(const std::string& text, std::vector<std::string>* urls,
                   std::string* error);

// The servers' answer to one asynchronous publish.
struct PublishAck {
  std::string msgId;  // the message's Nats-Msg-Id
  bool ok = false;    // stored (or a duplicate of a stored one)
  bool duplicate = false;
  uint64_t sequence = 0;  // the stream sequence when ok
  std::string error;      // why not, when !ok (a timeout included)
};

// What the alarm stream is: the configured stream found or created.
struct AlarmStreamInfo {
  bool created = false;  // this call created it
  int partitions = 0;
  int replicas = 0;
  uint64_t messages = 0;
};

class JetStream {
 public:
  struct Options {
    std::vector<std::string> urls;
    // How long a publish waits for its acknowledgement before it is
    // answered with a timeout (through onAck).
    int64_t ackWaitMs = 5000;
    // Called once for every message given to PublishAsync that the
    // servers answered or that timed out, on a thread of the client
    // library; it must not call back into this object and should be quick.
    std::function<void(const PublishAck&)> onAck;
    // Tries to connect again after a lost connection, 250 ms apart, before
    // the connection closes for good; -1: for as long as the object lives
    // (a server).
    int maxReconnect = 240;
  };

  // Connects to one of `o.urls` (reconnecting to any of them, and to the
  // servers the cluster announces, after a lost connection); nullptr with
  // the reason in `error` when no server answers.
  static std::unique_ptr<JetStream> Connect(const Options& o,
                                            std::string* error);
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // Finds stream `name`, or creates it with `partitions` subjects and
  // `replicas` replicas (file storage); with `replicasGiven` false a
  // server that is not clustered gets one replica instead. A stream that
  // exists keeps its configuration: `info` says what it is; false with
  // the reason when its subjects are not fm.alarms.0.. in order, or when
  // `partitionsGiven` and its partition count is another. While the
  // servers do not answer (no JetStream leader: being elected, or too few
  // nodes up) it tries again, for up to `patience`.
  bool EnsureAlarmStream(
      const std::string& name, int partitions, bool partitionsGiven,
      int replicas, bool replicasGiven, AlarmStreamInfo* info,
      std::string* error,
      std::chrono::seconds patience = std::chrono::seconds(30));

  // Publishes `body` to `subject` with the headers (name, value), of which
  // `msgId` is sent as Nats-Msg-Id, without waiting: the answer comes
  // through Options::onAck. False with the reason when the client refuses
  // the message at once (closed connection); onAck is then not called.
  bool PublishAsync(
      const std::string& subject, const std::string& body,
      const std::string& msgId,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::string* error);

  // The connection's server, redacted ("nats://127.0.0.1:4222").
  std::string ConnectedUrl() const;

  // The client's connection and JetStream context, for the other users of
  // this connection in the process (leases, consumers). Both are thread-safe
  // in the client library and owned by this object: valid until it is
  // destroyed.
  __natsConnection* connection() const;
  __jsCtx* context() const;

 private:
  struct Impl;
  explicit JetStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fmcorr

#endif  // FMCORR_JETSTREAM_H_
