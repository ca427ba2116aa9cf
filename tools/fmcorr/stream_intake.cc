#include "stream_intake.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

namespace fmcorr {

namespace {

constexpr size_t kAckEvery = 1000;  // prefix records that make an ack due
constexpr auto kAckAfter = std::chrono::milliseconds(100);
constexpr int kFetchWaitMs = 100;  // one pull waits at most this long
constexpr auto kAckTick = std::chrono::milliseconds(50);
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLastPause = std::chrono::milliseconds(2000);
constexpr auto kFailureEvery = std::chrono::seconds(5);
constexpr int64_t kFlushMs = 2000;
constexpr size_t kMaxReason = 200;  // bytes of a reason kept in an error
constexpr char kAck[] = "+ACK";

std::string ConsumerName(int p) { return "fm-p" + std::to_string(p); }

// `text` cut to `limit` bytes, with bytes that are not printable ASCII
// shown as \xHH: the form for errors and traces of what a peer sent.
std::string Escaped(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string StatusText(natsStatus s, jsErrCode code) {
  std::string text = natsStatus_GetText(s);
  if (code != 0) text += " [error code " + std::to_string(code) + "]";
  return text;
}

bool NotFound(natsStatus s, jsErrCode code) {
  return s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
}

}  // namespace

// A message taken and not yet acknowledged.
struct StreamIntake::Entry {
  uint64_t seq = 0;   // stream sequence
  uint64_t gen = 0;   // the consumer it was delivered by (Part::gen)
  std::string reply;  // where its acknowledgement goes
  bool done = false;
};

// A message fetched, for Next.
struct StreamIntake::Item {
  int p = 0;
  uint64_t seq = 0;
  bool refused = false;
  ReplayRecord record;
  std::string error;  // when refused
};

// One partition being consumed (or retired: dropped or drained, its thread
// still to be joined). The members up to `sub` are guarded by mu_.
struct StreamIntake::Part {
  int p = 0;
  bool stop = false;  // fetch nothing more
  bool draining = false;
  std::function<void()> drained;
  uint64_t gen = 0;          // counts the consumers made
  uint64_t resume = 0;       // where a consumer made now starts; 0: unknown
  uint64_t highest = 0;      // the highest sequence taken
  std::deque<Entry> window;  // taken, not acknowledged, in stream order
  size_t doneHead = 0;       // the leading entries that are done
  Clock::time_point lastAck{};
  // The part of the same partition retired before this one was made, while
  // its thread may still fetch; this one fetches nothing before it ends.
  std::shared_ptr<Part> previous;
  // The fetch thread's own.
  natsSubscription* sub = nullptr;
  // The consumer sequence of the last delivery seen from the current
  // consumer (0: none yet; its first delivery is 1).
  uint64_t lastDelivery = 0;
  std::thread thread;
  std::atomic<bool> finished{false};
  // Failure traces, under failMu.
  std::mutex failMu;
  Clock::time_point lastFailure{};
  long failuresUntraced = 0;

  std::deque<Entry>::iterator Find(uint64_t seq) {
    auto it =
        std::lower_bound(window.begin(), window.end(), seq,
                         [](const Entry& e, uint64_t s) { return e.seq < s; });
    return it != window.end() && it->seq == seq ? it : window.end();
  }
  void AdvanceDone() {
    while (doneHead < window.size() && window[doneHead].done) ++doneHead;
  }
};

StreamIntake::StreamIntake() = default;

StreamIntake::~StreamIntake() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    closing_ = true;
    for (auto& [p, part] : parts_) part->stop = true;
  }
  fetchCv_.notify_all();
  ackCv_.notify_all();
  readyCv_.notify_all();
  // The ack thread first: it joins retired threads of its own.
  if (ackThread_.joinable()) ackThread_.join();
  std::vector<std::shared_ptr<Part>> all = retired_;
  for (auto& [p, part] : parts_) all.push_back(part);
  for (auto& part : all)
    if (part->thread.joinable()) part->thread.join();
  if (js_ == nullptr) return;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [p, part] : parts_) {
      const long before = acknowledged_.load();
      AckPrefix(*part, true);
      sent = sent || acknowledged_.load() != before;
    }
  }
  if (sent) natsConnection_FlushTimeout(js_->connection(), 1000);
}

bool StreamIntake::Open(JetStream& js, const Options& o, std::string* error) {
  if (js_ != nullptr) {
    *error = "the intake is open already";
    return false;
  }
  opt_ = o;
  if (opt_.fetchBatch < 1) opt_.fetchBatch = 1;
  if (opt_.maxAckPending < 1) opt_.maxAckPending = 1;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      js_GetStreamInfo(&si, js.context(), opt_.stream.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    *error = "cannot read stream " + opt_.stream + ": " + StatusText(s, code);
    return false;
  }
  const jsStreamConfig* c = si->Config;
  bool ours = c != nullptr && c->SubjectsLen > 0;
  for (int p = 0; ours && p < c->SubjectsLen; ++p)
    ours = c->Subjects[p] != nullptr && AlarmSubject(p) == c->Subjects[p];
  const int partitions = ours ? c->SubjectsLen : 0;
  jsStreamInfo_Destroy(si);
  if (!ours) {
    *error = "stream " + opt_.stream +
             " is not an alarm stream (its subjects are not fm.alarms.0, "
             "fm.alarms.1, ...)";
    return false;
  }
  js_ = &js;
  partitions_ = partitions;
  streamKey_ = std::make_shared<const std::string>("jetstream:" + opt_.stream);
  ackThread_ = std::thread(&StreamIntake::AckLoop, this);
  return true;
}

void StreamIntake::Event(const std::string& text) {
  if (opt_.onEvent) opt_.onEvent(text);
}

void StreamIntake::Failure(Part& part, const std::string& what) {
  std::string line;
  {
    std::lock_guard<std::mutex> lk(part.failMu);
    const Clock::time_point now = Clock::now();
    if (part.lastFailure != Clock::time_point{} &&
        now - part.lastFailure < kFailureEvery) {
      ++part.failuresUntraced;
      return;
    }
    line = "partition " + std::to_string(part.p) + ": " + what;
    if (part.failuresUntraced > 0)
      line += " (" + std::to_string(part.failuresUntraced) +
              " more failures since the last report)";
    part.failuresUntraced = 0;
    part.lastFailure = now;
  }
  Event(line);
}

void StreamIntake::Consume(int p) {
  if (js_ == nullptr || p < 0 || p >= partitions_) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_) return;
  auto it = parts_.find(p);
  if (it != parts_.end()) {
    if (!it->second->draining) return;
    Retire(p, true);
  }
  auto part = std::make_shared<Part>();
  part->p = p;
  for (const auto& r : retired_)
    if (r->p == p && !r->finished) part->previous = r;
  parts_[p] = part;
  ++consumers_;
  part->thread = std::thread(&StreamIntake::FetchLoop, this, part);
}

void StreamIntake::Drain(int p, std::function<void()> drained) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = parts_.find(p);
    if (it != parts_.end() && !it->second->draining) {
      it->second->draining = true;
      it->second->stop = true;
      it->second->drained = std::move(drained);
      fetchCv_.notify_all();
      ackCv_.notify_all();
      return;
    }
  }
  if (drained) drained();
}

void StreamIntake::Drop(int p) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (parts_.count(p) != 0) {
      Retire(p, true);
      dropped = true;
    }
  }
  if (dropped)
    Event("partition " + std::to_string(p) + ": consumer " + ConsumerName(p) +
          " dropped");
}

void StreamIntake::Retire(int p, bool dropped) {
  auto it = parts_.find(p);
  std::shared_ptr<Part> part = it->second;
  parts_.erase(it);
  part->stop = true;
  if (dropped) {
    // No acknowledgement goes out for it any more: the next holder's
    // consumer delivers these records again.
    part->window.clear();
    part->doneHead = 0;
    part->drained = nullptr;
  }
  retired_.push_back(part);
  --consumers_;
  fetchCv_.notify_all();
}

void StreamIntake::RequestStop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    for (auto& [p, part] : parts_) part->stop = true;
  }
  fetchCv_.notify_all();
  readyCv_.notify_all();
  ackCv_.notify_all();
}

void StreamIntake::StopNow() { RequestStop(); }

bool StreamIntake::MakeConsumer(Part& part, bool fresh, std::string* error) {
  jsCtx* js = js_->context();
  const std::string name = ConsumerName(part.p);
  const std::string subject = AlarmSubject(part.p);
  const char* stream = opt_.stream.c_str();
  uint64_t start = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fresh) {
      start = part.resume;
    } else {
      // The consumer was lost: from the first record not acknowledged.
      start = !part.window.empty() ? part.window.front().seq
              : part.highest > 0   ? part.highest + 1
                                   : part.resume;
    }
  }
  jsErrCode code = static_cast<jsErrCode>(0);
  if (!fresh) {
    // Lost, or its deliveries went astray: whatever is left of it goes.
    const natsStatus s =
        js_DeleteConsumer(js, stream, name.c_str(), nullptr, &code);
    if (s != NATS_OK && !NotFound(s, code)) {
      *error = "cannot delete consumer " + name + ": " + StatusText(s, code);
      return false;
    }
    code = static_cast<jsErrCode>(0);
  } else {
    // The previous holder's consumer: where its acknowledgements reached.
    jsConsumerInfo* ci = nullptr;
    natsStatus s =
        js_GetConsumerInfo(&ci, js, stream, name.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      start = ci->AckFloor.Stream + 1;
      jsConsumerInfo_Destroy(ci);
      {
        // Kept for a retry that no longer finds the consumer.
        std::lock_guard<std::mutex> lk(mu_);
        part.resume = start;
      }
      code = static_cast<jsErrCode>(0);
      s = js_DeleteConsumer(js, stream, name.c_str(), nullptr, &code);
      if (s != NATS_OK && !NotFound(s, code)) {
        *error = "cannot delete consumer " + name + ": " + StatusText(s, code);
        return false;
      }
    } else if (!NotFound(s, code)) {
      *error = "cannot read consumer " + name + ": " + StatusText(s, code);
      return false;
    }
  }
  if (start == 0) start = 1;
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = name.c_str();
  cc.FilterSubject = subject.c_str();
  cc.DeliverPolicy = js_DeliverByStartSequence;
  cc.OptStartSeq = start;
  cc.AckPolicy = js_AckAll;
  cc.AckWait = static_cast<int64_t>(opt_.ackWaitMs) * 1000000;
  cc.MaxAckPending = opt_.maxAckPending;
  code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(nullptr, js, stream, &cc, nullptr, &code);
  if (s != NATS_OK) {
    *error = "cannot create consumer " + name + ": " + StatusText(s, code);
    return false;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream;
  so.Consumer = name.c_str();
  natsSubscription* sub = nullptr;
  code = static_cast<jsErrCode>(0);
  s = js_PullSubscribe(&sub, js, subject.c_str(), name.c_str(), nullptr, &so,
                       &code);
  if (s != NATS_OK) {
    *error =
        "cannot subscribe to consumer " + name + ": " + StatusText(s, code);
    return false;
  }
  part.sub = sub;
  part.lastDelivery = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++part.gen;
    part.resume = start;
  }
  Event("partition " + std::to_string(part.p) + ": consumer " + name +
        " made, from stream sequence " + std::to_string(start));
  return true;
}

void StreamIntake::FetchLoop(std::shared_ptr<Part> part) {
  auto pause = kFirstPause;
  bool fresh = true;
  const auto sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    fetchCv_.wait_for(lk, d, [&] { return part->stop; });
  };
  {
    // A fetch of the earlier thread could otherwise take messages of the
    // consumer made now, which nobody would hand on while a later
    // acknowledgement covered them.
    std::unique_lock<std::mutex> lk(mu_);
    fetchCv_.wait(lk, [&] {
      return part->stop || part->previous == nullptr ||
             part->previous->finished.load();
    });
    part->previous.reset();
  }
  while (true) {
    int room = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (part->stop) break;
      if (part->sub != nullptr) {
        fetchCv_.wait_for(lk, kAckTick, [&] {
          return part->stop ||
                 part->window.size() < static_cast<size_t>(opt_.maxAckPending);
        });
        if (part->stop) break;
        room = opt_.maxAckPending - static_cast<int>(part->window.size());
      }
    }
    if (part->sub == nullptr) {
      std::string error;
      if (!MakeConsumer(*part, fresh, &error)) {
        Failure(*part, error);
        sleep(pause);
        pause = std::min(pause * 2, kLastPause);
        continue;
      }
      fresh = false;
      pause = kFirstPause;
      continue;
    }
    if (room <= 0) continue;
    int batch = std::min(opt_.fetchBatch, room);
    // Messages of an earlier pull that came after its fetch had returned
    // wait in the subscription. The client library (3.4) counts what a
    // fetch takes from them against the batch left over, and a fetch that
    // finds many waiting writes past the list it made for the batch. A
    // fetch that asks for no more than are waiting takes them and asks the
    // servers for nothing.
    int waiting = 0, waitingBytes = 0;
    if (natsSubscription_GetPending(part->sub, &waiting, &waitingBytes) ==
            NATS_OK &&
        waiting > 0)
      batch = std::min(batch, waiting);
    natsMsgList list{nullptr, 0};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s =
        natsSubscription_Fetch(&list, part->sub, batch, kFetchWaitMs, &code);
    if (s == NATS_TIMEOUT && list.Count == 0) {
      natsMsgList_Destroy(&list);
      continue;
    }
    const bool failed = s != NATS_OK && s != NATS_TIMEOUT;
    if (!failed) pause = kFirstPause;
    // Read outside the lock: the sequences, the reply and the record.
    struct Fetched {
      Item item;
      std::string reply;
      uint64_t delivered = 0;
    };
    std::vector<Fetched> got;
    got.reserve(static_cast<size_t>(list.Count));
    // A delivery that never arrived (lost with a connection or a route to
    // a node that stopped): the consumer counts it delivered, and an
    // acknowledgement of a later record would cover it, so nothing after
    // it is taken and the consumer is made again from the first record not
    // acknowledged.
    std::string astray;
    for (int i = 0; i < list.Count && astray.empty(); ++i) {
      natsMsg* m = list.Msgs[i];
      jsMsgMetaData* meta = nullptr;
      // Not a message of the consumer (the client passes status messages
      // over itself).
      if (m == nullptr || natsMsg_GetMetaData(&meta, m) != NATS_OK) continue;
      const uint64_t delivery = meta->Sequence.Consumer;
      if (delivery != part->lastDelivery + 1) {
        astray = "delivery " + std::to_string(delivery) + " of consumer " +
                 ConsumerName(part->p) + " came after " +
                 std::to_string(part->lastDelivery) +
                 "; the consumer is made again from the first record not "
                 "acknowledged";
        jsMsgMetaData_Destroy(meta);
        break;
      }
      part->lastDelivery = delivery;
      Fetched f;
      f.item.p = part->p;
      f.item.seq = meta->Sequence.Stream;
      f.delivered = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
      const char* reply = natsMsg_GetReply(m);
      if (reply == nullptr) continue;
      f.reply = reply;
      const int len = natsMsg_GetDataLength(m);
      const std::string where = "partition " + std::to_string(part->p) +
                                " sequence " + std::to_string(f.item.seq) +
                                ": ";
      if (len < 0 || static_cast<size_t>(len) > opt_.maxBody) {
        f.item.refused = true;
        f.item.error = where + "a message of " + std::to_string(len) +
                       " bytes, over the limit of " +
                       std::to_string(opt_.maxBody);
      } else {
        std::string reason;
        const std::string_view body(natsMsg_GetData(m),
                                    static_cast<size_t>(len));
        if (!ParseReplayLine(body, true, &f.item.record, &reason)) {
          f.item.refused = true;
          f.item.error = where + Escaped(reason, kMaxReason);
        }
      }
      got.push_back(std::move(f));
    }
    natsMsgList_Destroy(&list);
    if (!got.empty()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (Fetched& f : got) {
          if (f.delivered > 1) ++redelivered_;
          Take(*part, std::move(f.item), f.reply);
        }
      }
      readyCv_.notify_one();
    }
    if (!astray.empty()) {
      ++astray_;
      Failure(*part, astray);
      natsSubscription_Destroy(part->sub);
      part->sub = nullptr;
      continue;
    }
    if (failed) {
      Failure(*part, "fetch from consumer " + ConsumerName(part->p) +
                         " failed: " + StatusText(s, code));
      // A consumer that is gone is made again; anything else is waited
      // out.
      jsConsumerInfo* ci = nullptr;
      jsErrCode infoCode = static_cast<jsErrCode>(0);
      const natsStatus is =
          js_GetConsumerInfo(&ci, js_->context(), opt_.stream.c_str(),
                             ConsumerName(part->p).c_str(), nullptr, &infoCode);
      jsConsumerInfo_Destroy(ci);
      if (NotFound(is, infoCode)) {
        natsSubscription_Destroy(part->sub);
        part->sub = nullptr;
        continue;
      }
      sleep(pause);
      pause = std::min(pause * 2, kLastPause);
    }
  }
  natsSubscription_Destroy(part->sub);
  part->sub = nullptr;
  {
    // Under the lock, so that a waiter of fetchCv_ does not miss it.
    std::lock_guard<std::mutex> lk(mu_);
    part->finished = true;
  }
  fetchCv_.notify_all();
  ackCv_.notify_all();
}

void StreamIntake::Take(Part& part, Item&& item, const std::string& reply) {
  if (part.stop) return;  // fetched after the stop: for the next holder
  if (item.seq <= part.highest) {
    // Delivered again (by a consumer made again, or after AckWait).
    auto it = part.Find(item.seq);
    if (it != part.window.end()) {
      // An earlier consumer's acknowledgement would not count on this one.
      if (it->gen != part.gen) {
        it->gen = part.gen;
        it->reply = reply;
      }
      return;
    }
    // Acknowledged already. Sent again only when no message held waits for
    // an acknowledgement of this consumer that this one could overtake.
    const bool alone =
        std::none_of(part.window.begin(), part.window.end(),
                     [&](const Entry& e) { return e.gen == part.gen; });
    if (alone && (part.window.empty() || item.seq < part.window.front().seq))
      natsConnection_Publish(js_->connection(), reply.c_str(), kAck,
                             sizeof(kAck) - 1);
    return;
  }
  Entry e;
  e.seq = item.seq;
  e.gen = part.gen;
  e.reply = reply;
  e.done = item.refused;  // can never be stored: done at once
  part.window.push_back(std::move(e));
  part.highest = item.seq;
  part.AdvanceDone();
  ++received_;
  if (item.refused) ++refused_;
  queue_.push_back(std::move(item));
}

RecordSource::Status StreamIntake::Next(ReplayRecord* record, int64_t* dueUs,
                                        std::string* error) {
  std::unique_lock<std::mutex> lk(mu_);
  if (queue_.empty() && !stop_)
    readyCv_.wait_for(lk, idleWait_, [&] { return !queue_.empty() || stop_; });
  if (queue_.empty()) return stop_ ? kEnd : kIdle;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  *dueUs = 0;
  if (item.refused) {
    *error = std::move(item.error);
    return kRefused;
  }
  *record = std::move(item.record);
  lastOrigin_.conn = kIntakeConn + static_cast<uint64_t>(item.p);
  lastOrigin_.line = static_cast<long>(item.seq);
  lastOrigin_.stream = streamKey_;
  return kRecord;
}

void StreamIntake::Done(const std::vector<RecordOrigin>& done) {
  std::lock_guard<std::mutex> lk(mu_);
  bool drainWaits = false;
  Part* last = nullptr;
  for (const RecordOrigin& o : done) {
    if (o.conn < kIntakeConn ||
        o.conn >= kIntakeConn + static_cast<uint64_t>(partitions_))
      continue;
    const int p = static_cast<int>(o.conn - kIntakeConn);
    auto pit = parts_.find(p);
    if (pit == parts_.end()) continue;  // dropped: nothing is acknowledged
    Part& part = *pit->second;
    // Any copy of a sequence that is done (a message delivered twice) means
    // its row is in the table.
    auto it = part.Find(static_cast<uint64_t>(o.line));
    if (it == part.window.end()) continue;
    it->done = true;
    part.AdvanceDone();
    if (&part != last && last != nullptr) AckPrefix(*last, false);
    last = &part;
    drainWaits = drainWaits || part.draining;
  }
  if (last != nullptr) AckPrefix(*last, false);
  if (drainWaits) ackCv_.notify_all();
}

void StreamIntake::AckPrefix(Part& part, bool force) {
  if (part.doneHead == 0) return;
  const Clock::time_point now = Clock::now();
  if (!force && part.doneHead < kAckEvery && now - part.lastAck < kAckAfter)
    return;
  // The last record of the prefix delivered by the current consumer: its
  // acknowledgement covers every earlier one.
  size_t n = part.doneHead;
  while (n > 0 && part.window[n - 1].gen != part.gen) --n;
  if (n == 0) {
    // Only records of a consumer lost since wait, and nothing fetches them
    // again: the current consumer starts at the first of them, so they
    // need no acknowledgement of it (the next holder delivers them again).
    if (part.stop) {
      part.window.erase(
          part.window.begin(),
          part.window.begin() + static_cast<std::ptrdiff_t>(part.doneHead));
      part.doneHead = 0;
    }
    return;
  }
  const natsStatus s = natsConnection_Publish(js_->connection(),
                                              part.window[n - 1].reply.c_str(),
                                              kAck, sizeof(kAck) - 1);
  if (s != NATS_OK) {
    Failure(part,
            std::string("acknowledgement not sent: ") + natsStatus_GetText(s));
    return;
  }
  acknowledged_ += static_cast<long>(n);
  part.window.erase(part.window.begin(),
                    part.window.begin() + static_cast<std::ptrdiff_t>(n));
  part.doneHead -= n;
  part.lastAck = now;
  fetchCv_.notify_all();
}

void StreamIntake::AckLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!closing_) {
    ackCv_.wait_for(lk, kAckTick);
    if (closing_) break;
    std::vector<std::shared_ptr<Part>> drained;
    for (auto& [p, part] : parts_) {
      AckPrefix(*part, part->draining || stop_);
      if (part->draining && part->finished && part->window.empty())
        drained.push_back(part);
    }
    // The threads of retired partitions that have ended.
    std::vector<std::thread> ended;
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->finished) {
        ended.push_back(std::move((*it)->thread));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    if (drained.empty() && ended.empty()) continue;
    lk.unlock();
    for (std::thread& t : ended) t.join();
    const bool flushed =
        drained.empty() ||
        natsConnection_FlushTimeout(js_->connection(), kFlushMs) == NATS_OK;
    lk.lock();
    if (!flushed) {
      for (auto& part : drained) Failure(*part, "acknowledgements not flushed");
      continue;
    }
    for (auto& part : drained) {
      auto it = parts_.find(part->p);
      if (it == parts_.end() || it->second != part || !part->window.empty())
        continue;
      std::function<void()> callback = std::move(part->drained);
      Retire(part->p, false);
      lk.unlock();
      Event("partition " + std::to_string(part->p) + ": consumer " +
            ConsumerName(part->p) + " drained");
      if (callback) callback();
      lk.lock();
    }
  }
}

}  // namespace fmcorr
