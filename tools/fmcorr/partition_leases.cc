/*
 * Shares numbered partitions and named tasks among nodes through keys in a NATS key-value bucket
 * whose entries expire after a ttl. Start opens or creates the bucket and launches one thread.
 * Every quarter of the ttl that thread runs a round: it drops stale leases, rewrites the node's
 * member key, renews what it holds, reads the keys, then releases or takes partitions to match its
 * share, and takes free tasks. Once the thread runs, only it touches partitions_ and tasks_;
 * others read the copies Publish makes under mu_ and leave requests in releasedAsk_ and stop_.
 */
#include "partition_leases.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fmcorr {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxName = 64;
// What is read from the bucket beyond this is ignored.
constexpr size_t kMaxRead = 256;
// What of a foreign key or value a trace shows.
constexpr size_t kMaxShown = 64;
constexpr size_t kMaxMembers = 4096;
constexpr size_t kMaxTasks = 64;
// Written over the node's name just before the key is deleted, see GiveBack.
constexpr char kReleased[] = "released";
constexpr char kMember[] = "member.";
constexpr char kPartition[] = "partition.";
constexpr char kTask[] = "task.";

// Names end up in bucket keys after a prefix such as "member.", so the dot that ends the prefix is
// not accepted in them.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > kMaxName) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Printable ASCII as it is (backslash and quote escaped), other bytes as
// \xNN; cut after kMaxShown bytes.
std::string Escaped(const char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < kMaxShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (n > kMaxShown) out += "...";
  return out;
}

// The client's words for a failure, bounded.
std::string StatusText(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // The client keeps its last error per thread, and it may stem from an earlier call, so the
  // detail is used only when its status is the one being reported.
  if (detail != nullptr && *detail != '\0' && last == s) {
    // The client's detail begins with "(file.c:line): ".
    const char* words = std::strstr(detail, "): ");
    text += std::string(": ") + (words != nullptr ? words + 3 : detail);
  }
  if (text.size() > kMaxRead) text.resize(kMaxRead);
  return text;
}

// Whether the servers did not answer, as opposed to refusing: the round is
// then abandoned and the call tried again later.
bool Transient(natsStatus s) { return s != NATS_OK && s != NATS_ERR; }

// Whether a refusal at Start may pass: no JetStream leader for now.
bool PassingAtStart(natsStatus s) {
  // NATS_NOT_FOUND is an answer, not silence, so it does not count as a timeout here. Refusals are
  // told apart by the server's words, since they share one status code.
  if (Transient(s) && s != NATS_NOT_FOUND) return true;
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  return detail != nullptr &&
         (std::strstr(detail, "temporarily unavailable") != nullptr ||
          std::strstr(detail, "insufficient resources") != nullptr);
}

bool NotClustered() {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  return detail != nullptr &&
         std::strstr(detail, "non-clustered mode") != nullptr;
}

// The partition number of the text after "partition.", or -1.
int PartitionNumber(const char* text, int partitions) {
  // Accepts only the spelling std::to_string produces, so that "7" and "007" cannot both stand for
  // partition 7. Four digits at most keep p at or below 9999, far from overflow.
  const size_t n = std::strlen(text);
  if (n == 0 || n > 4 || (n > 1 && text[0] == '0')) return -1;
  int p = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    p = p * 10 + (text[i] - '0');
  }
  return p < partitions ? p : -1;
}

std::string CheckOptions(const LeaseOptions& o, LeaseListener* listener) {
  if (listener == nullptr) return "no lease listener";
  if (!ValidName(o.bucket))
    return "bucket name '" + Escaped(o.bucket.data(), o.bucket.size()) +
           "' is not 1 to 64 bytes of A-Z, a-z, 0-9, _ and -";
  if (!ValidName(o.node))
    return "node name '" + Escaped(o.node.data(), o.node.size()) +
           "' is not 1 to 64 bytes of A-Z, a-z, 0-9, _ and -";
  if (o.partitions < 1 || o.partitions > 1024)
    return "partition count " + std::to_string(o.partitions) +
           " is not between 1 and 1024";
  if (o.replicas < 1 || o.replicas > 5)
    return "replica count " + std::to_string(o.replicas) +
           " is not between 1 and 5";
  // The rest is derived from this: 400 ms gives rounds of 100 ms and leases this node trusts for
  // 200 ms.
  if (o.ttlMs < 400 || o.ttlMs > 600000)
    return "lease ttl " + std::to_string(o.ttlMs) +
           " ms is not between 400 ms and 10 minutes";
  if (o.startPatienceMs < 0 || o.startPatienceMs > 600000)
    return "start patience " + std::to_string(o.startPatienceMs) +
           " ms is not between 0 and 10 minutes";
  if (o.tasks.size() > kMaxTasks) return "more than 64 tasks";
  std::set<std::string> seen;
  for (const std::string& t : o.tasks) {
    if (!ValidName(t))
      return "task name '" + Escaped(t.data(), t.size()) +
             "' is not 1 to 64 bytes of A-Z, a-z, 0-9, _ and -";
    // tasks_ is keyed by name, so a task listed twice would be one lease.
    if (!seen.insert(t).second) return "task " + t + " named twice";
  }
  return std::string();
}

}  // namespace

struct PartitionLeases::Kv {
  natsConnection* nc = nullptr;  // not owned
  jsCtx* js = nullptr;           // its timeouts are ttl/4
  kvStore* kv = nullptr;

  ~Kv() {
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
  }
  bool Connected() const {
    return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  }
  std::string ConnectionState() const {
    switch (natsConnection_Status(nc)) {
      case NATS_CONN_STATUS_CLOSED:
        return "NATS connection closed";
      case NATS_CONN_STATUS_RECONNECTING:
        return "NATS connection lost, reconnecting";
      default:
        return "NATS connection not ready";
    }
  }
};

namespace {

enum class Holder { kThisNode, kOther, kUnknown };

// Who holds `key` after a write on it was refused: this node when its
// latest value, newer than `after`, is this node's name (an earlier write
// that timed out but was stored); another node (or nobody) when a newer
// value is another's or the key is gone; unknown when the read failed or
// answered from a replica that is behind.
Holder WhoHolds(kvStore* kv, const std::string& key, const std::string& node,
                uint64_t after, uint64_t* revision, std::string* why) {
  kvEntry* e = nullptr;
  const natsStatus s = kvStore_Get(&e, kv, key.c_str());
  if (s == NATS_NOT_FOUND) {
    *why = "the key is gone";
    return Holder::kOther;
  }
  if (s != NATS_OK) {
    *why = StatusText(s);
    return Holder::kUnknown;
  }
  const uint64_t rev = kvEntry_Revision(e);
  // The length is compared before memcmp below, so the comparison never reads past the value.
  const size_t len = static_cast<size_t>(std::max(0, kvEntry_ValueLen(e)));
  const char* value = static_cast<const char*>(kvEntry_Value(e));
  Holder h = Holder::kUnknown;
  // Example: the lease is at revision 17 and its update was refused. Reading back 17 or 16 proves
  // nothing, because something newer must exist. Reading 18 with this node's name means an earlier
  // write was stored although its answer never came.
  if (rev > after) {
    if (len == node.size() && std::memcmp(value, node.data(), len) == 0) {
      h = Holder::kThisNode;
      *revision = rev;
    } else {
      h = Holder::kOther;
      *why = "held by '" + Escaped(value, len) + "'";
    }
  } else {
    *why = "read revision " + std::to_string(rev) + " behind";
  }
  kvEntry_Destroy(e);
  return h;
}

}  // namespace

// Blocks until the bucket is ready and the member key is written, or until an attempt fails for
// good or patience runs out. On failure it returns null with the reason in *error, and no thread
// has been started.
std::unique_ptr<PartitionLeases> PartitionLeases::Start(JetStream& js,
                                                        const LeaseOptions& o,
                                                        LeaseListener* listener,
                                                        std::string* error) {
  *error = CheckOptions(o, listener);
  if (!error->empty()) return nullptr;
  auto kv = std::make_unique<Kv>();
  kv->nc = js.connection();
  const int roundMs = o.ttlMs / 4;
  jsOptions jo;
  jsOptions_Init(&jo);
  // One unanswered call may cost at most about a round, which leaves time to try again before a
  // lease reaches ttl/2.
  jo.Wait = roundMs;
  natsStatus s = natsConnection_JetStream(&kv->js, kv->nc, &jo);
  if (s != NATS_OK) {
    *error = "JetStream context: " + StatusText(s);
    return nullptr;
  }
  const int64_t ttlNs = static_cast<int64_t>(o.ttlMs) * 1000000;
  const auto end = Clock::now() + std::chrono::milliseconds(o.startPatienceMs);
  auto pause = std::chrono::milliseconds(100);
  bool created = false;
  int replicas = 0;
  std::string last;
  // Finds or creates the bucket, checks it and writes the member key; tries
  // again while the servers do not answer.
  auto attempt = [&]() -> bool {
    // Kept between attempts: once the bucket is open, a retry goes straight to the checks and the
    // member key.
    if (kv->kv == nullptr) {
      s = js_KeyValue(&kv->kv, kv->js, o.bucket.c_str());
      if (s == NATS_NOT_FOUND) {
        // Created with generous timeouts: placing replicas takes a while.
        jsCtx* slow = nullptr;
        jsOptions so;
        jsOptions_Init(&so);
        so.Wait = std::max(5000, roundMs);
        s = natsConnection_JetStream(&slow, kv->nc, &so);
        kvConfig c;
        kvConfig_Init(&c);
        c.Bucket = o.bucket.c_str();
        c.History = 1;
        c.TTL = ttlNs;
        c.StorageType = js_FileStorage;
        c.Replicas = o.replicas;
        kvStore* made = nullptr;
        if (s == NATS_OK) s = js_CreateKeyValue(&made, slow, &c);
        // A single server cannot hold several replicas, so the bucket is made with one. The event
        // after start-up reports the number the bucket really has, not the number asked for.
        if (s != NATS_OK && o.replicas > 1 && NotClustered()) {
          c.Replicas = 1;
          s = js_CreateKeyValue(&made, slow, &c);
        }
        last = "cannot create bucket " + o.bucket + ": " + StatusText(s);
        kvStore_Destroy(made);
        jsCtx_Destroy(slow);
        if (s != NATS_OK) return false;
        created = true;
        // Opened again through kv->js, so that later calls use its short timeout and not the one
        // of at least five seconds used for creation.
        s = js_KeyValue(&kv->kv, kv->js, o.bucket.c_str());
      }
      if (s != NATS_OK) {
        last = "cannot read bucket " + o.bucket + ": " + StatusText(s);
        kv->kv = nullptr;
        return false;
      }
    }
    kvStatus* st = nullptr;
    s = kvStore_Status(&st, kv->kv);
    if (s != NATS_OK) {
      last = "cannot read bucket " + o.bucket + ": " + StatusText(s);
      return false;
    }
    const int64_t ttl = kvStatus_TTL(st);
    replicas = static_cast<int>(kvStatus_Replicas(st));
    kvStatus_Destroy(st);
    // Nodes must agree with the bucket on the ttl. If the bucket dropped keys sooner than this
    // node expects, another node could take a lease that is still in use here.
    if (ttl != ttlNs) {
      s = NATS_ERR;
      last = "bucket " + o.bucket + " has a ttl of " +
             std::to_string(ttl / 1000000) + " ms, not " +
             std::to_string(o.ttlMs) + " ms";
      return false;
    }
    const std::string key = kMember + o.node;
    s = kvStore_PutString(nullptr, kv->kv, key.c_str(), o.node.c_str());
    if (s != NATS_OK) {
      last = "cannot write " + key + " in bucket " + o.bucket + ": " +
             StatusText(s);
      return false;
    }
    return true;
  };
  while (!attempt()) {
    // No pause is begun that would end at or past the deadline, so a patience of 0 means exactly
    // one attempt. Pauses double from 100 ms up to 2 seconds.
    if (!PassingAtStart(s) || Clock::now() + pause >= end) {
      *error = last;
      return nullptr;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
  std::unique_ptr<PartitionLeases> self(
      new PartitionLeases(o, listener, std::move(kv)));
  if (created)
    self->Event("bucket " + o.bucket + " created (" + std::to_string(replicas) +
                " replicas, ttl " + std::to_string(o.ttlMs) + " ms)");
  // Nothing is taken before this time. Nodes that start together can so write their member keys
  // and be counted before shares are worked out.
  self->acquireFrom_ = Clock::now() + self->round_;
  self->Publish();
  // Started last, because Run uses acquireFrom_ and the lease maps without a lock.
  self->thread_ = std::thread(&PartitionLeases::Run, self.get());
  return self;
}

// With a ttl of 8000 ms, round_ is 2000 ms and keep_ is 4000 ms: a lease can miss a renewal and
// still be saved by the next round.
PartitionLeases::PartitionLeases(const LeaseOptions& o, LeaseListener* l,
                                 std::unique_ptr<Kv> kv)
    : opt_(o),
      listener_(l),
      kv_(std::move(kv)),
      round_(o.ttlMs / 4),
      keep_(o.ttlMs / 2) {}

PartitionLeases::~PartitionLeases() { Stop(); }

// Only queues the number; the lease thread gives the key back. No lock is held while the listener
// runs, so it may call this from within its Release. Numbers out of range are dropped.
void PartitionLeases::Released(int partition) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (partition < 0 || partition >= opt_.partitions) return;
    releasedAsk_.insert(partition);
  }
  wake_.notify_all();
}

// stopMu_ makes a second caller wait until the thread has been joined, after which it finds
// nothing to do. Not to be called from a listener callback: the lease thread would then join
// itself.
void PartitionLeases::Stop(std::chrono::milliseconds patience) {
  std::lock_guard<std::mutex> once(stopMu_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    patience_ = patience;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<int> PartitionLeases::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

int PartitionLeases::Members() const {
  std::lock_guard<std::mutex> lk(mu_);
  return members_;
}

bool PartitionLeases::TaskHeld(const std::string& task) const {
  std::lock_guard<std::mutex> lk(mu_);
  return tasksHeld_.count(task) != 0;
}

// Builds the copies before taking mu_, so readers wait only for two moves. It is called before
// Acquired and Lost, so a listener that asks Held from those callbacks sees the new state.
void PartitionLeases::Publish() {
  std::vector<int> held;
  for (const auto& p : partitions_) held.push_back(p.first);
  std::set<std::string> tasks;
  for (const auto& t : tasks_) tasks.insert(t.first);
  std::lock_guard<std::mutex> lk(mu_);
  held_ = std::move(held);
  tasksHeld_ = std::move(tasks);
}

void PartitionLeases::Event(const std::string& line) const {
  if (opt_.onEvent) opt_.onEvent("leases: " + line);
}

void PartitionLeases::Run() {
  auto next = Clock::now() + round_;
  while (true) {
    bool stop = false, released = false;
    std::chrono::milliseconds patience{0};
    {
      std::unique_lock<std::mutex> lk(mu_);
      // A stop wakes the thread only until stopping_ is set. Without that test the wait would
      // return at once over and over while partitions are still being released.
      wake_.wait_until(lk, next, [&] {
        return (stop_ && !stopping_) || !releasedAsk_.empty();
      });
      stop = stop_;
      patience = patience_;
      released = !releasedAsk_.empty();
    }
    // Runs once. Rounds go on afterwards, so a partition whose work is still winding down stays
    // renewed until Released is called for it or stopBy_ passes.
    if (stop && !stopping_) {
      stopping_ = true;
      stopBy_ = Clock::now() + patience;
      for (auto& p : partitions_) {
        if (p.second.releasing) continue;
        p.second.releasing = true;
        Event("releasing partition " + std::to_string(p.first) + " (stopping)");
        listener_->Release(p.first);
      }
      released = true;  // Released may have come from within Release
    }
    if (released) GiveBackReleased();
    if (stopping_ && (partitions_.empty() || Clock::now() >= stopBy_)) {
      Finish();
      return;
    }
    const auto now = Clock::now();
    // Woken early by Released: the keys are given back above, but the round keeps its schedule.
    if (now < next) continue;
    std::string failure;
    const bool ok = Round(&failure);
    ++rounds_;
    if (!ok) {
      ++failedRounds_;
      // Reported only when the reason changes, so a long outage does not repeat the same line
      // every round.
      if (failure != failing_)
        Event("round failed: " + failure + "; trying again every " +
              std::to_string(round_.count()) + " ms");
      failing_ = failure;
    } else if (!failing_.empty()) {
      Event("rounds work again");
      failing_.clear();
    }
    // Counted from the start of the round. With a period of 2000 ms, a round that took 500 ms is
    // followed by a wait of 1500 ms, and one that took 3000 ms by the next round at once, without
    // making up for missed ones.
    next = std::max(now + round_, Clock::now());
  }
}

// Lets go of leases at half the ttl, well before the servers drop the key. With a ttl of 8000 ms a
// lease last renewed 4001 ms ago is dropped here, while its key can live for about another 4
// seconds. The listener is told in between and can stop its work.
void PartitionLeases::DropExpired(Clock::time_point now) {
  bool changed = false;
  for (auto it = partitions_.begin(); it != partitions_.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - it->second.renewed);
    if (age <= keep_) {
      ++it;
      continue;
    }
    const int p = it->first;
    const bool released = it->second.released;
    it = partitions_.erase(it);
    changed = true;
    // The listener has already finished with this partition, so it gets no Lost and the loss is
    // not counted.
    if (released) {
      Event("partition " + std::to_string(p) + " left to expire");
      continue;
    }
    ++losses_;
    Event("lost partition " + std::to_string(p) + ": not renewed for " +
          std::to_string(age.count()) + " ms");
    Publish();
    listener_->Lost(p);
  }
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - it->second.renewed);
    if (age <= keep_) {
      ++it;
      continue;
    }
    const std::string t = it->first;
    it = tasks_.erase(it);
    changed = true;
    ++losses_;
    Event("lost task " + t + ": not renewed for " +
          std::to_string(age.count()) + " ms");
    Publish();
    listener_->TaskHeld(t, false);
  }
  if (changed) Publish();
}

// False means the servers did not answer and the round is to be abandoned. True with *lost unset
// does not prove a renewal: when the holder stays unknown, lease.renewed keeps its old time and
// DropExpired decides in the end.
bool PartitionLeases::Renew(Lease& lease, bool* lost, std::string* failure) {
  *lost = false;
  // Taken before the request, since the servers may start the key's ttl at any moment after it. A
  // time taken after a slow answer would make the lease look younger than its key.
  const auto before = Clock::now();
  uint64_t rev = 0;
  natsStatus s =
      kvStore_Update(&rev, kv_->kv, lease.key.c_str(), opt_.node.data(),
                     static_cast<int>(opt_.node.size()), lease.revision);
  if (s == NATS_OK) {
    lease.revision = rev;
    lease.renewed = before;
    return true;
  }
  if (Transient(s)) {
    *failure = "renewing: " + StatusText(s);
    return false;
  }
  uint64_t latest = 0;
  std::string why;
  // The update names the revision it replaces, so it is refused if anything was written since.
  // That may be this node's own earlier write whose answer timed out; the lease then goes on from
  // the revision found.
  switch (
      WhoHolds(kv_->kv, lease.key, opt_.node, lease.revision, &latest, &why)) {
    case Holder::kThisNode: {
      const auto again = Clock::now();
      s = kvStore_Update(&rev, kv_->kv, lease.key.c_str(), opt_.node.data(),
                         static_cast<int>(opt_.node.size()), latest);
      if (s == NATS_OK) {
        lease.revision = rev;
        lease.renewed = again;
        return true;
      }
      if (Transient(s)) {
        *failure = "renewing: " + StatusText(s);
        return false;
      }
      *lost = true;
      return true;
    }
    case Holder::kOther:
      *lost = true;
      Event(lease.key + " lost: " + why);
      return true;
    case Holder::kUnknown:
      break;
  }
  // Not renewed this round; kept until ttl/2 unless a later round knows.
  return true;
}

void PartitionLeases::GiveBackReleased() {
  std::set<int> asked;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapped out so that mu_ is not held during the network calls below, and so that requests
    // arriving meanwhile are kept for the next pass.
    asked.swap(releasedAsk_);
  }
  for (int p : asked) {
    auto it = partitions_.find(p);
    // Counts only for a partition the listener was asked to release. A number for one still in
    // normal use, or no longer held, is ignored.
    if (it != partitions_.end() && it->second.releasing)
      it->second.released = true;
  }
  bool changed = false;
  for (auto it = partitions_.begin(); it != partitions_.end();) {
    if (!it->second.released) {
      ++it;
      continue;
    }
    // Stops at the first call without an answer. The entry keeps its released mark and is no
    // longer renewed, so it is given back on a later call or expires.
    if (!kv_->Connected() || !GiveBack(it->second)) break;
    Event("released partition " + std::to_string(it->first));
    it = partitions_.erase(it);
    changed = true;
  }
  if (changed) Publish();
}

// The delete names no revision and would remove another node's key as well. So a write bound to
// this lease's revision comes first and proves that the key is still ours. Until the delete, the
// key exists and no other node can create it. If the delete fails, the ttl removes the key.
bool PartitionLeases::GiveBack(Lease& lease) {
  const natsStatus s = kvStore_UpdateString(nullptr, kv_->kv, lease.key.c_str(),
                                            kReleased, lease.revision);
  if (Transient(s)) return false;
  // Refused: the key is no longer this node's; nothing to delete.
  if (s == NATS_OK) kvStore_Delete(kv_->kv, lease.key.c_str());
  return true;
}

// Creates the key, which succeeds for only one node. False without *transient means another node
// has it or it could not be confirmed, and the caller moves on to the next key. *renewed is the
// time before the successful write, as in Renew.
bool PartitionLeases::Take(const std::string& key, uint64_t* revision,
                           Clock::time_point* renewed, bool* transient,
                           std::string* failure) {
  *transient = false;
  // Cleared for this try and set again if it too gets no answer.
  uncertain_.erase(key);
  auto before = Clock::now();
  natsStatus s =
      kvStore_Create(revision, kv_->kv, key.c_str(), opt_.node.data(),
                     static_cast<int>(opt_.node.size()));
  if (s == NATS_OK) {
    *renewed = before;
    return true;
  }
  if (Transient(s)) {
    // It may have been stored all the same: read it back next time.
    uncertain_.insert(key);
    *transient = true;
    *failure = "taking: " + StatusText(s);
    return false;
  }
  uint64_t latest = 0;
  std::string why;
  // With 0 as the lower bound any revision counts, so a key that already carries this node's name
  // is taken over, for example from a create that timed out but was stored. The update that
  // follows confirms it and restarts its ttl.
  if (WhoHolds(kv_->kv, key, opt_.node, 0, &latest, &why) != Holder::kThisNode)
    return false;
  before = Clock::now();
  s = kvStore_Update(revision, kv_->kv, key.c_str(), opt_.node.data(),
                     static_cast<int>(opt_.node.size()), latest);
  if (s == NATS_OK) {
    *renewed = before;
    return true;
  }
  if (Transient(s)) {
    uncertain_.insert(key);
    *transient = true;
    *failure = "taking: " + StatusText(s);
  }
  return false;
}

// Expiry comes before the connection test, so leases are dropped in time even when no server can
// be reached. False abandons the rest of the round, and *failure says why.
bool PartitionLeases::Round(std::string* failure) {
  DropExpired(Clock::now());
  if (!kv_->Connected()) {
    *failure = kv_->ConnectionState();
    return false;
  }
  const std::string memberKey = kMember + opt_.node;
  // Written unconditionally, as this key is this node's own. Each write restarts its ttl; once the
  // writes stop, the key expires and the others take over the node's share.
  natsStatus s =
      kvStore_PutString(nullptr, kv_->kv, memberKey.c_str(), opt_.node.c_str());
  if (s != NATS_OK) {
    *failure = "writing " + memberKey + ": " + StatusText(s);
    return false;
  }
  // Renewals: what is being given back is not renewed. A round of slow
  // answers can last longer than a lease: what was not renewed in time is
  // let go before each call, not only at the round's start, so that this
  // node stops using a lease before the servers can let another take it.
  std::vector<int> held;
  // The loop goes over a copy of the numbers, because DropExpired may erase entries from the map
  // on any pass. Each number is therefore looked up again.
  for (const auto& p : partitions_) held.push_back(p.first);
  std::vector<int> lostPartitions;
  for (int k : held) {
    DropExpired(Clock::now());
    auto p = partitions_.find(k);
    if (p == partitions_.end() || p->second.released) continue;
    bool lost = false;
    if (!Renew(p->second, &lost, failure)) return false;
    if (lost) lostPartitions.push_back(p->first);
  }
  for (int p : lostPartitions) {
    partitions_.erase(p);
    ++losses_;
    Event("lost partition " + std::to_string(p) + ": another node holds it");
    Publish();
    listener_->Lost(p);
  }
  std::vector<std::string> heldTasks;
  for (const auto& t : tasks_) heldTasks.push_back(t.first);
  std::vector<std::string> lostTasks;
  for (const std::string& k : heldTasks) {
    DropExpired(Clock::now());
    auto t = tasks_.find(k);
    if (t == tasks_.end()) continue;
    bool lost = false;
    if (!Renew(t->second, &lost, failure)) return false;
    if (lost) lostTasks.push_back(t->first);
  }
  for (const std::string& t : lostTasks) {
    tasks_.erase(t);
    ++losses_;
    Event("lost task " + t + ": another node holds it");
    Publish();
    listener_->TaskHeld(t, false);
  }

  // Who is there, and which leases are taken.
  kvKeysList list;
  list.Keys = nullptr;
  list.Count = 0;
  kvWatchOptions wo;
  kvWatchOptions_Init(&wo);
  wo.Timeout = round_.count();
  s = kvStore_Keys(&list, kv_->kv, &wo);
  if (s != NATS_OK) {
    kvKeysList_Destroy(&list);
    *failure = "reading the keys: " + StatusText(s);
    return false;
  }
  std::set<std::string> members{opt_.node};
  std::set<int> present;
  std::set<std::string> presentTasks;
  long ignored = 0;
  std::string example;
  const std::set<std::string> ours(opt_.tasks.begin(), opt_.tasks.end());
  for (int i = 0; i < list.Count; ++i) {
    const char* k = list.Keys[i];
    if (k == nullptr) continue;
    // Looks at one byte more than the limit, enough to see that a key is too long without reading
    // all of it.
    const size_t n = strnlen(k, kMaxRead + 1);
    bool good = false;
    if (n <= kMaxRead) {
      const std::string key(k, n);
      if (key.compare(0, sizeof(kMember) - 1, kMember) == 0) {
        const std::string name = key.substr(sizeof(kMember) - 1);
        good = ValidName(name) && members.size() < kMaxMembers;
        if (good) members.insert(name);
      } else if (key.compare(0, sizeof(kPartition) - 1, kPartition) == 0) {
        const int p =
            PartitionNumber(k + sizeof(kPartition) - 1, opt_.partitions);
        good = p >= 0;
        if (good) present.insert(p);
      } else if (key.compare(0, sizeof(kTask) - 1, kTask) == 0) {
        const std::string name = key.substr(sizeof(kTask) - 1);
        // A valid name that is not among opt_.tasks is passed over without being reported as a
        // malformed key.
        good = ValidName(name);  // another process's task is none of ours
        if (good && ours.count(name) != 0) presentTasks.insert(name);
      }
    }
    if (!good && ignored++ == 0) example = Escaped(k, n);
  }
  kvKeysList_Destroy(&list);
  // A reading of the keys made while they are written may miss one: a
  // member counts as gone once two readings in a row missed it.
  for (auto it = missed_.begin(); it != missed_.end();) {
    // Example: a member seen last time has count 0. Missed once, it gets 1 and is added back to
    // members; missed again, it gets 2 and is forgotten. Without this, one incomplete reading
    // would shift every share.
    if (members.count(it->first) != 0) {
      it = missed_.erase(it);
    } else if (++it->second < 2 && members.size() < kMaxMembers) {
      members.insert(it->first);
      ++it;
    } else {
      it = missed_.erase(it);
    }
  }
  // emplace leaves existing entries alone, so a member just added back keeps its count of 1 and
  // only newly seen ones start at 0.
  for (const std::string& m : members) missed_.emplace(m, 0);
  if (ignored != ignoredSeen_ && ignored > 0)
    Event("ignoring " + std::to_string(ignored) + " keys of bucket " +
          opt_.bucket + " not of the expected form, e.g. '" + example + "'");
  ignoredSeen_ = ignored;
  int before = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    before = members_;
    members_ = static_cast<int>(members.size());
  }
  if (before != static_cast<int>(members.size()))
    Event(std::to_string(members.size()) + " live members");
  // A stopping node ends its rounds here: it renews what it still holds but takes nothing new.
  if (stopping_ || Clock::now() < acquireFrom_) return true;
  bool abandoned = false;
  Balance(members, present, &abandoned, failure);
  if (abandoned) return false;
  TakeTasks(presentTasks, &abandoned, failure);
  return !abandoned;
}

// Members are in name order, and the first few take one partition more when the division leaves a
// rest. With 16 partitions and 3 members the shares are 6, 5 and 5. Nodes that see the same
// members thus reach shares that add up to the whole without talking to each other. This node is
// always in the set, so n is at least 1.
void PartitionLeases::Balance(const std::set<std::string>& members,
                              const std::set<int>& present, bool* abandoned,
                              std::string* failure) {
  const int n = static_cast<int>(members.size());
  const int i =
      static_cast<int>(std::distance(members.begin(), members.find(opt_.node)));
  const int share = opt_.partitions / n + (i < opt_.partitions % n ? 1 : 0);
  int active = 0;
  for (const auto& p : partitions_)
    if (!p.second.releasing) ++active;
  // Gives up the highest numbers first. The lease stays held and renewed until the listener
  // answers with Released, so no other node can start on the partition before the work here has
  // ended.
  for (auto it = partitions_.rbegin();
       active > share && it != partitions_.rend(); ++it) {
    if (it->second.releasing) continue;
    it->second.releasing = true;
    --active;
    Event("releasing partition " + std::to_string(it->first) + " (share " +
          std::to_string(share) + " of " + std::to_string(opt_.partitions) +
          " with " + std::to_string(n) + " members)");
    listener_->Release(it->first);
  }
  for (int p = 0; active < share && p < opt_.partitions; ++p) {
    DropExpired(Clock::now());
    const std::string key = kPartition + std::to_string(p);
    // A partition on its way out is still in the map and is not taken again. A key that was listed
    // is normally another's, but an uncertain one may be this node's own write, so it is tried.
    if (partitions_.count(p) != 0 ||
        (present.count(p) != 0 && uncertain_.count(key) == 0))
      continue;
    Lease lease;
    lease.key = key;
    bool transient = false;
    if (!Take(key, &lease.revision, &lease.renewed, &transient, failure)) {
      if (transient) {
        *abandoned = true;
        return;
      }
      continue;
    }
    partitions_[p] = lease;
    ++active;
    ++acquisitions_;
    Event("acquired partition " + std::to_string(p));
    Publish();
    listener_->Acquired(p);
  }
}

// Tasks are not shared out by count: whichever node creates the key first has the task, and keeps
// it until it is lost or the node stops.
void PartitionLeases::TakeTasks(const std::set<std::string>& present,
                                bool* abandoned, std::string* failure) {
  for (const std::string& t : opt_.tasks) {
    DropExpired(Clock::now());
    const std::string key = kTask + t;
    if (tasks_.count(t) != 0 ||
        (present.count(t) != 0 && uncertain_.count(key) == 0))
      continue;
    Lease lease;
    lease.key = key;
    bool transient = false;
    if (!Take(key, &lease.revision, &lease.renewed, &transient, failure)) {
      if (transient) {
        *abandoned = true;
        return;
      }
      continue;
    }
    tasks_[t] = lease;
    ++acquisitions_;
    Event("acquired task " + t);
    Publish();
    listener_->TaskHeld(t, true);
  }
}

// Last step of the thread. Partitions the listener did not release in time are not deleted, since
// work on them may still be going on; their keys run out with the ttl.
void PartitionLeases::Finish() {
  for (const auto& p : partitions_)
    Event("partition " + std::to_string(p.first) +
          " not released in time: left to expire");
  partitions_.clear();
  Publish();
  for (auto& t : tasks_) {
    // Told before the key is given back, so that this node is asked to end the task before another
    // can take it.
    listener_->TaskHeld(t.first, false);
    if (kv_->Connected() && GiveBack(t.second))
      Event("released task " + t.first);
  }
  tasks_.clear();
  Publish();
  // Deleted last and without waiting for the ttl, so the other nodes can count one member fewer
  // and enlarge their shares sooner.
  if (kv_->Connected()) {
    const std::string memberKey = kMember + opt_.node;
    kvStore_Delete(kv_->kv, memberKey.c_str());
  }
  std::lock_guard<std::mutex> lk(mu_);
  members_ = 0;
}

}  // namespace fmcorr
